# The hardening flags of every build, tests included, and of the release: those
# that Debian builds its own packages with (dpkg-buildflags, hardening=+all on
# Debian 12), and those that newer Debian and Ubuntu add, each where it takes
# effect. zel links its runtime statically, so a copy carries them for good.
#
#   -fstack-protector-strong       a canary in every function with an array or
#                                  an address taken: zel::run, the seed readers
#   -D_FORTIFY_SOURCE=2            the C library's checked calls (fprintf
#                                  becomes __fprintf_chk); only where the
#                                  compiler optimises, and not with the
#                                  sanitizers, which wrap the same calls
#   -Wformat -Werror=format-security
#   -fstack-clash-protection       probes each page of a large stack frame
#                                  (Windows does it itself)
#   -mbranch-protection=standard   64-bit Arm: return addresses signed (PAC);
#                                  it marks zel's objects for BTI as well, but
#                                  the program is not marked, as Debian 12's
#                                  libc.a and start-up files are not
#   -Wl,-z,relro -Wl,-z,now        the relocations done at start, then the
#                                  GOT, .got.plt with it, made read-only
#
# Not here: -fcf-protection (x86 CET). It marks zel's own objects, but a
# program is marked for CET only when every object linked in is, and Debian
# 12's static C library (libc.a) and start-up files are not; nor does its
# C library turn CET on. Carried, it would change nothing.
#
# mingw-w64 takes the stack protector and the checked calls through its own
# libssp, linked statically like the rest of its runtime; its linker has no
# RELRO, and Windows' own loader resolves every import at start.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(zel_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security)
# Windows probes every page of a large frame itself (___chkstk_ms), and
# mingw-w64's GCC 12 fails on -fstack-clash-protection with an internal
# error in its unwind tables.
set(zel_hardening_optional)
if(NOT WIN32)
  list(APPEND zel_hardening_optional -fstack-clash-protection)
endif()
# clang takes it on other processors too, and only warns that it is unused.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND zel_hardening_optional -mbranch-protection=standard)
endif()
foreach(flag IN LISTS zel_hardening_optional)
  string(MAKE_C_IDENTIFIER "ZEL_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND zel_hardening_compile ${flag})
  endif()
endforeach()
add_compile_options(${zel_hardening_compile})
if(MINGW)
  # At the link it brings in libssp.
  add_link_options(-fstack-protector-strong)
endif()

# _FORTIFY_SOURCE needs the optimiser; some compilers define it already.
if(NOT ZEL_SANITIZE)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

if(NOT WIN32 AND NOT APPLE)
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" ZEL_HAVE_RELRO_NOW)
  if(ZEL_HAVE_RELRO_NOW)
    add_link_options(LINKER:-z,relro,-z,now)
  endif()
endif()
