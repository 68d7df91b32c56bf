# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread and
# std::mutex work). Programs run under wine, in a wine prefix of the build folder's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DRV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DRV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DRV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DRV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable and no DLLs beside it: the C++, GCC and thread runtimes linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest starts every test program through wine, quietly, in this build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix wine)
