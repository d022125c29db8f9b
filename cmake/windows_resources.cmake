# plenda_windows_resources(<target> <description> <file name>): compiles the
# version resource and the Plenda icon (resource 1, tray/plenda.ico) into a
# Windows program.
function(plenda_windows_resources target description file_name)
  set(PLENDA_RC_DESCRIPTION ${description})
  set(PLENDA_RC_FILE_NAME ${file_name})
  set(PLENDA_RC_ICON ${PROJECT_SOURCE_DIR}/tray/plenda.ico)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${PLENDA_RC_ICON})
endfunction()
