# Run by cpack on the packages it has made (CPACK_PACKAGE_FILES): takes out
# of them all that depends on who builds them, where and when, so the same
# commit gives the same bytes. Every time becomes SOURCE_DATE_EPOCH (set by
# package-epoch.cmake).
set(epoch $ENV{SOURCE_DATE_EPOCH})

# cpack's tarball lists each folder in the order the file system gives, and
# records the builder's user, umask and file times. It is written again by
# GNU tar, which sets each of those: members sorted by name, owned by root,
# folders and programs 0755, other files 0644, every time the epoch. gzip
# adds no name or time of its own.
function(normalise_tarball package)
  find_program(TAR tar REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(unpacked ${CPACK_TOPLEVEL_DIRECTORY}/normalise)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${TAR} --extract --file=${package} --directory=${unpacked}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
  execute_process(COMMAND ${TAR} --create --file=- --directory=${unpacked} --format=gnu --sort=name
                          --owner=root:0 --group=root:0 --mode=a=rX,u+w --mtime=@${epoch} ${top}
                  COMMAND ${GZIP} --best --no-name
                  OUTPUT_FILE ${package}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    normalise_tarball(${package})
  else()
    # The zip's times, extra fields, member order and modes.
    find_program(STRIP_NONDETERMINISM strip-nondeterminism REQUIRED)
    execute_process(COMMAND ${STRIP_NONDETERMINISM} --timestamp ${epoch} ${package}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
