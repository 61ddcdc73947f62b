# Cross-compiles zel for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and runs what it builds, tests included, under
# qemu-aarch64 (qemu-user):
#   cmake -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# The C library and the C++ and GCC runtimes are Debian's arm64 packages,
# installed beside the host's by multiarch (dpkg --add-architecture arm64;
# libc6-dev:arm64 libstdc++-12-dev:arm64), not the cross compiler's own
# -cross packages: those are built once per Debian release and lag the
# archive's point releases and security updates, while the multiarch ones
# are the current builds. They are linked into the program, so the release
# carries whichever is chosen here. The compiler is told to look for every
# header, library and start-up file where multiarch puts them, and nowhere
# else.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(zel_gcc_major 12)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-${zel_gcc_major})
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-${zel_gcc_major})

# The headers in the order a native arm64 compiler searches them.
set(zel_arm64_includes
    /usr/include/c++/${zel_gcc_major}
    /usr/include/aarch64-linux-gnu/c++/${zel_gcc_major}
    /usr/include/c++/${zel_gcc_major}/backward
    /usr/lib/gcc/aarch64-linux-gnu/${zel_gcc_major}/include
    /usr/include/aarch64-linux-gnu
    /usr/include)
list(JOIN zel_arm64_includes " -isystem " zel_isystem)
set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem ${zel_isystem}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -nostdinc++ -isystem ${zel_isystem}")
# Start-up files (-B) and libraries (-L) first from the multiarch folders.
set(zel_arm64_libraries /usr/lib/gcc/aarch64-linux-gnu/${zel_gcc_major} /usr/lib/aarch64-linux-gnu)
foreach(dir IN LISTS zel_arm64_libraries)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${dir}/ -L${dir}")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs built here, the tests among them, run under the emulator; it
# finds the arm64 loader and libraries where multiarch installed them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
