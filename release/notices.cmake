# Writes the notices file for the parts of the toolchain's runtime that are
# linked into zel: the written summary in notices/ beside this file, then the
# copyright file that each Debian package of those parts installs, then the
# texts of the licences that apply to those parts. Built from the installed
# packages, so the notices follow the toolchain that built the program.
function(zel_write_notices out)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "ZEL_NOTICES describes GCC's runtime; build with g++ or mingw-w64")
  endif()
  if(WIN32)
    set(summary windows.txt)
    # The runtime and winpthreads; libstdc++; libgcc.
    set(packages mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix)
    set(licences GPL-3)
  else()
    set(summary linux.txt)
    string(REGEX MATCH "^[0-9]+" ZEL_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
    # A cross build (cmake/debian-cross.cmake) links another architecture's
    # packages, installed by multiarch: named with it, as dpkg names them.
    set(ZEL_PACKAGE_ARCH "")
    if(CMAKE_CROSSCOMPILING AND ZEL_DEBIAN_ARCH)
      set(ZEL_PACKAGE_ARCH ":${ZEL_DEBIAN_ARCH}")
    endif()
    set(packages libc6-dev${ZEL_PACKAGE_ARCH} libstdc++-${ZEL_GCC_MAJOR}-dev${ZEL_PACKAGE_ARCH})
    set(licences LGPL-2.1 GPL-3)
  endif()

  set(rule "========================================================================")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/notices/${summary} ${out} @ONLY)
  # Packages built from one source may install one copyright file: it is
  # carried once, and the later packages point to it.
  set(carried "")
  foreach(source IN LISTS packages licences)
    if(source IN_LIST packages)
      string(REGEX REPLACE ":.*" "" name ${source})
      set(path /usr/share/doc/${name}/copyright)
      set(title "Debian package ${source}: its copyright file")
    else()
      set(path /usr/share/common-licenses/${source})
      set(title "The licence text ${source}")
    endif()
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "ZEL_NOTICES needs ${path}: install the package, or build without notices")
    endif()
    file(REAL_PATH ${path} real)
    list(FIND carried "${real}" index)
    if(index EQUAL -1)
      file(READ ${path} text)
      list(APPEND carried "${real}")
      set("carried_by_${real}" "${source}")
    else()
      set(text "The same file as that of Debian package ${carried_by_${real}}, above.\n")
    endif()
    file(APPEND ${out} "\n\n${rule}\n${title}\n${rule}\n\n${text}")
  endforeach()
endfunction()
