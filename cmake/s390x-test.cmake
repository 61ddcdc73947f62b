# The big-endian test lane: zel and its whole suite for 64-bit IBM Z
# (s390x), cross-built with Debian's compiler and run under qemu-s390x, to
# show that the draw does not depend on byte order. It is tested, not
# released: Debian's s390x C library lags the other processors' by a
# security update, so it cannot be installed beside the host's by multiarch
# (cmake/debian-cross.cmake), and this lane links the cross compiler's own,
# older C library (libc6-dev-s390x-cross), which a release must not carry.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++-12)
# The compiler finds its own headers and libraries under
# /usr/s390x-linux-gnu. Every program is linked statically, the tests too,
# so that the emulator needs no path to the target's shared libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
