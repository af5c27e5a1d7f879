# cmake --install: the program (its launcher and the application program) in
# the application folder (beside the service program that the stand-in or the
# release puts there), a link to the launcher in bin/ so that a terminal
# starts it by name, the desktop entry that makes brindlecove: links start
# the launcher, and the icons the entry names.
#
# The entry's file name is the application identifier, which is also the name
# the launcher-entry badge is sent for ("application://brindlecove.desktop").
include(GNUInstallDirs)
if(NOT DEFINED BRINDLE_INSTALL_APP_DIR)
  set(BRINDLE_INSTALL_APP_DIR "${CMAKE_INSTALL_LIBDIR}/brindlecove-desktop")
endif()

# The application program opens libcurl, libarchive, libcrypto,
# libdbusmenu-glib, libnotify and libkeybinder on first use
# (support/lazy_library.h): its NEEDED entries do not name them, so a package
# must list them as dependencies itself.
install(TARGETS brindlecove-launcher brindlecove-desktop RUNTIME DESTINATION "${BRINDLE_INSTALL_APP_DIR}")
install(TARGETS brindlecove-frame-guard LIBRARY DESTINATION "${BRINDLE_INSTALL_APP_DIR}/web-process")

# The entry names the installed program, so it is written at install time,
# when the prefix is final (cmake --install --prefix may change it).
if(IS_ABSOLUTE "${BRINDLE_INSTALL_APP_DIR}")
  set(installed_program "${BRINDLE_INSTALL_APP_DIR}/brindlecove-desktop")
else()
  set(installed_program "\${CMAKE_INSTALL_PREFIX}/${BRINDLE_INSTALL_APP_DIR}/brindlecove-desktop")
endif()
# The link is relative, so the installed tree can be moved as a whole (and a
# DESTDIR staging tree links within itself).
install(CODE "
  set(bin_dir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bin_dir}\")
    set(bin_dir \"\${CMAKE_INSTALL_PREFIX}/\${bin_dir}\")
  endif()
  file(RELATIVE_PATH target \"\${bin_dir}\" \"${installed_program}\")
  set(link \"\$ENV{DESTDIR}\${bin_dir}/brindlecove-desktop\")
  message(STATUS \"Installing: \${link} -> \${target}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bin_dir}\")
  file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
")
install(CODE "
  set(BRINDLE_INSTALLED_PROGRAM \"${installed_program}\")
  set(BRINDLE_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/config/linux/brindlecove.desktop.in\")
  set(BRINDLE_ENTRY_OUTPUT \"${CMAKE_BINARY_DIR}/packaging/brindlecove.desktop\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake\")
")
install(FILES "${CMAKE_BINARY_DIR}/packaging/brindlecove.desktop"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

# Every size menus, docks, task switchers and the window list ask the theme for.
foreach(size 16 22 24 32 48 64 128)
  install(FILES config/icons/${size}x${size}.png
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME brindlecove.png)
endforeach()
install(FILES config/icons/128x128@2x.png DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps"
  RENAME brindlecove.png)
install(FILES config/icons/icon.svg DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
  RENAME brindlecove.svg)

# A direct install on this machine refreshes the scheme-handler cache, so the
# first brindlecove: link already finds the program; packages leave that to
# their own triggers (DESTDIR set).
install(CODE [[
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database AND "$ENV{DESTDIR}" STREQUAL "")
    execute_process(COMMAND "${update_desktop_database}" -q "${CMAKE_INSTALL_PREFIX}/share/applications"
      RESULT_VARIABLE ignored)
  endif()
]])
