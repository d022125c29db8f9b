# What the Windows cross build takes from the host: the headers of the two
# header-only libraries (RapidJSON, tl::expected), each through a folder of
# its own so that no other host header can be found, and GoogleTest built
# from Debian's source package with the cross compiler.

set(PLENDA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(library tl rapidjson)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${PLENDA_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${library} ${PLENDA_HOST_HEADERS}/${library} SYMBOLIC)
endforeach()

add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected SYSTEM INTERFACE ${PLENDA_HOST_HEADERS})
set(RAPIDJSON_INCLUDE ${PLENDA_HOST_HEADERS})

if(PLENDA_TESTS)
  set(PLENDA_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PLENDA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest is built with its own flags, not this project's warnings.
  set_property(TARGET gtest gtest_main PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET gtest gtest_main PROPERTY COMPILE_WARNING_AS_ERROR OFF)
endif()
