# Takes the times of day out of a package, in favour of SOURCE_DATE_EPOCH
# (set by package-epoch.cmake). cpack runs this twice: before it archives
# the staged files, and after, on the archives (then CPACK_PACKAGE_FILES
# lists them).
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(NOT DEFINED CPACK_PACKAGE_FILES)
  # The staged files carry their build and checkout times, and the tar
  # format keeps them.
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
  execute_process(COMMAND touch --no-dereference --date=@${epoch} ${CPACK_TEMPORARY_DIRECTORY} ${staged}
                  COMMAND_ERROR_IS_FATAL ANY)
else()
  # The archive formats' own times (the gzip header, zip's extra fields)
  # and zip's member order are normalised by strip-nondeterminism.
  find_program(STRIP_NONDETERMINISM strip-nondeterminism REQUIRED)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND ${STRIP_NONDETERMINISM} --timestamp ${epoch} ${package}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
