# The Debian package, made by `cpack -G DEB` in a Linux build folder:
# plenda-sync_<version>_amd64.deb with both programs, the desktop entry, the
# icon and the user service, installed under /usr. Its dependencies are read
# from the shared libraries the programs link (dpkg-shlibdeps).
set(debian_doc share/doc/plenda-sync)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${debian_doc} COMPONENT sync)
# Debian wants the changelog compressed, reproducibly (no name, no time).
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
install(CODE "execute_process(COMMAND gzip -9n -c \"${CMAKE_BINARY_DIR}/debian/changelog\"
                              OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${debian_doc}/changelog.gz\"
                              COMMAND_ERROR_IS_FATAL ANY)" COMPONENT sync)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plenda-sync)
set(CPACK_PACKAGE_VENDOR Plenda)
set(CPACK_PACKAGE_CONTACT "Plenda <sync@plenda.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plenda documents as on-demand files")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "plenda-sync shows the documents of a Plenda server as ordinary files in a
folder: a document is downloaded when a program reads it, and files saved
there go back to the server. plenda-tray keeps the service running from the
notification area; the systemd user unit plenda-sync.service does it
without a desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What is not linked: fusermount3 for the mount, Qt's platform plugins for
# the tray's icon; xdg-open and pkexec for the tray's actions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL sync tray)
include(CPack)
