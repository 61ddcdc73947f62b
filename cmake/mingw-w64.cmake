# Cross-compiles zel for 64-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix) and runs what it builds, tests included, under wine:
#   cmake -B build-windows --toolchain cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program links the compiler's runtime (libstdc++, libgcc, winpthread)
# statically, so it runs on a Windows machine, or under wine, with nothing
# installed beside it: it imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs built here, the tests among them, run under wine through a script
# that keeps wine's noise off their output.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
