# Writes the desktop entry at install time, when the prefix is final. Expects
# BRINDLE_INSTALLED_PROGRAM, BRINDLE_ENTRY_TEMPLATE and BRINDLE_ENTRY_OUTPUT.
#
# Exec names the program as one argument. A path with a character the
# Desktop Entry specification reserves (a blank, a quote, '$' and the like) is
# quoted: inside the quotes '"', '`', '$' and '\' take a backslash, and every
# backslash is doubled once more for the entry's own string escapes. Any other
# path stands bare, as openers that do not parse quotes (xdg-open without a
# desktop environment) take a quote for part of the program's name. '%' is
# doubled either way.
set(program "${BRINDLE_INSTALLED_PROGRAM}")
string(REGEX MATCH "[ \t\n\"'\\<>~|&;$*?#()`]" reserved_found "${program}")
string(REPLACE "%" "%%" program "${program}")
if(reserved_found STREQUAL "")
  set(BRINDLE_EXEC "${program} %u")
else()
  string(REPLACE "\\" "\\\\\\\\" program "${program}")
  foreach(reserved "\"" "`" "$")
    string(REPLACE "${reserved}" "\\\\${reserved}" program "${program}")
  endforeach()
  set(BRINDLE_EXEC "\"${program}\" %u")
endif()
configure_file("${BRINDLE_ENTRY_TEMPLATE}" "${BRINDLE_ENTRY_OUTPUT}" @ONLY)
