# Writes the desktop entry at install time, when the prefix is final. Expects
# BRINDLE_INSTALLED_PROGRAM, BRINDLE_ENTRY_TEMPLATE and BRINDLE_ENTRY_OUTPUT.
#
# Exec names the program as one quoted argument, so a prefix with blanks
# works: inside the quotes '"', '`', '$' and '\' take a backslash, '%' is
# doubled, and every backslash is doubled once more for the entry's own
# string escapes.
set(program "${BRINDLE_INSTALLED_PROGRAM}")
string(REPLACE "\\" "\\\\\\\\" program "${program}")
foreach(reserved "\"" "`" "$")
  string(REPLACE "${reserved}" "\\\\${reserved}" program "${program}")
endforeach()
string(REPLACE "%" "%%" program "${program}")
set(BRINDLE_EXEC "\"${program}\" %u")
configure_file("${BRINDLE_ENTRY_TEMPLATE}" "${BRINDLE_ENTRY_OUTPUT}" @ONLY)
