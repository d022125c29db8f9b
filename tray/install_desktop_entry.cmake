# Run by `cmake --install`: writes the tray's desktop entry naming the
# installed program by its full path under the prefix of this install (also
# one given with --prefix), so that it starts without the program on PATH.
# PLENDA_DESKTOP_TEMPLATE names the template.
set(PLENDA_TRAY_PATH "${CMAKE_INSTALL_PREFIX}/bin/plenda-tray")
# Quoted for the Exec key, as the tray quotes its autostart entry.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" escaped "${PLENDA_TRAY_PATH}")
set(PLENDA_TRAY_EXEC "\"${escaped}\"")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/plenda-tray.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${PLENDA_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
