# The Windows platform layer (included from platform/CMakeLists.txt).

target_sources(plenda_platform_base PRIVATE windows/wide.cc)
