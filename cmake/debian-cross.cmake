# Cross-compiles zel for another Linux processor with Debian's cross compiler
# for it (g++-<triplet>), and runs what it builds, tests included, under its
# qemu-user emulator. The processor is a row of release/linux-targets, chosen
# by its Debian architecture:
#   cmake -B build-armhf --toolchain cmake/debian-cross.cmake -DZEL_DEBIAN_ARCH=armhf
#
# The C library and the C++ and GCC runtimes are Debian's packages for that
# architecture, installed beside the host's by multiarch (dpkg
# --add-architecture ARCH; libc6-dev:ARCH libstdc++-12-dev:ARCH), not the
# cross compiler's own -cross packages: those are built once per Debian
# release and lag the archive's point releases and security updates, while
# the multiarch ones are the current builds. They are linked into the
# program, so the release carries whichever is chosen here. The compiler is
# told to look for every header, library and start-up file where multiarch
# puts them, and nowhere else.
if(NOT ZEL_DEBIAN_ARCH)
  message(FATAL_ERROR "cmake/debian-cross.cmake needs ZEL_DEBIAN_ARCH, a Debian architecture in release/linux-targets")
endif()
# try_compile projects read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_DEBIAN_ARCH)

# The target's row, as the release reads it (release/targets): Debian
# architecture, uname -m, GNU triplet, emulator, preset, rpm architecture,
# pacman architecture.
execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/../release/targets ${ZEL_DEBIAN_ARCH}
                OUTPUT_VARIABLE zel_targets OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE " " ";" zel_target "${zel_targets}")
list(GET zel_target 1 zel_machine)
list(GET zel_target 2 zel_triplet)
list(GET zel_target 3 zel_emulator)

set(CMAKE_SYSTEM_NAME Linux)
# As uname -m names it there: it names the package.
set(CMAKE_SYSTEM_PROCESSOR ${zel_machine})

set(zel_gcc_major 12)
set(CMAKE_C_COMPILER ${zel_triplet}-gcc-${zel_gcc_major})
set(CMAKE_CXX_COMPILER ${zel_triplet}-g++-${zel_gcc_major})

# Where multiarch puts the architecture's files: i386's are under
# i386-linux-gnu, though its compiler is i686-linux-gnu's.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                OUTPUT_VARIABLE zel_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The headers in the order a native compiler for the architecture searches them.
set(zel_includes
    /usr/include/c++/${zel_gcc_major}
    /usr/include/${zel_multiarch}/c++/${zel_gcc_major}
    /usr/include/c++/${zel_gcc_major}/backward
    /usr/lib/gcc/${zel_triplet}/${zel_gcc_major}/include
    /usr/include/${zel_multiarch}
    /usr/include)
list(JOIN zel_includes " -isystem " zel_isystem)
set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem ${zel_isystem}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -nostdinc++ -isystem ${zel_isystem}")
# Start-up files (-B) and libraries (-L) first from the multiarch folders.
set(zel_libraries /usr/lib/gcc/${zel_triplet}/${zel_gcc_major} /usr/lib/${zel_multiarch})
foreach(dir IN LISTS zel_libraries)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${dir}/ -L${dir}")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Programs built here, the tests among them, run under the emulator; it
# finds the architecture's loader and libraries where multiarch put them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${zel_emulator})
