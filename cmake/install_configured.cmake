# Run by `cmake --install`: writes a file that names an installed program by
# its full path under the prefix of this install (also one given with
# --prefix), so that it starts without the program on PATH. Set beforehand:
# PLENDA_TEMPLATE (the template), PLENDA_INSTALLED (the file, relative to the
# prefix) and PLENDA_PROGRAM (the program's name in bin/). The template may
# use @PLENDA_PROGRAM_PATH@, and the path quoted for a desktop entry's Exec
# key (@PLENDA_DESKTOP_EXEC@) or for a systemd unit's ExecStart
# (@PLENDA_UNIT_EXEC@).
set(PLENDA_PROGRAM_PATH "${CMAKE_INSTALL_PREFIX}/bin/${PLENDA_PROGRAM}")
# Desktop entries: \ before " ` $ and \, as the tray quotes its autostart entry.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" escaped "${PLENDA_PROGRAM_PATH}")
set(PLENDA_DESKTOP_EXEC "\"${escaped}\"")
# systemd: C escapes for " and \, and % and $ doubled (specifiers, variables).
string(REGEX REPLACE "([\"\\\\])" "\\\\\\1" escaped "${PLENDA_PROGRAM_PATH}")
string(REPLACE "%" "%%" escaped "${escaped}")
string(REPLACE "$" "$$" escaped "${escaped}")
set(PLENDA_UNIT_EXEC "\"${escaped}\"")
set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PLENDA_INSTALLED}")
message(STATUS "Installing: ${installed}")
configure_file("${PLENDA_TEMPLATE}" "${installed}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
