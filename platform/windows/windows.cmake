# The Windows platform layer (included from platform/CMakeLists.txt).

target_sources(plenda_platform_base PRIVATE windows/wide.cc windows/system_error.cc)
target_link_libraries(plenda_platform_base PRIVATE shell32)  # CommandLineToArgvW

# The registry store over the Win32 registry, and the desktop: the user's
# SID, Explorer, elevation through the shell.
add_library(plenda_shell_platform
  windows/registry_windows.cc
  windows/user_sid_windows.cc
  windows/desktop_windows.cc
  windows/elevation_windows.cc)
target_link_libraries(plenda_shell_platform PUBLIC plenda_base PRIVATE plenda_platform_base advapi32 shell32)

plenda_test(registry_test SOURCES windows/registry_windows_test.cc windows/desktop_windows_test.cc
            LIBS plenda_shell_platform plenda_platform_base)

# Cloud Files over cldapi.dll, resolved at run time; its stand-in for tests.
add_library(plenda_cloud_files windows/cloud_files_windows.cc windows/sync_root_survey_windows.cc)
target_link_libraries(plenda_cloud_files PUBLIC plenda_base PRIVATE plenda_platform_base Threads::Threads)
add_subdirectory(windows/testing)
