# Cross-builds the Windows programs on Debian with mingw-w64 (64-bit, the
# posix threads flavour that std::thread and std::mutex need).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PLENDA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLENDA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLENDA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLENDA_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${PLENDA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in: the programs run without any
# DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
