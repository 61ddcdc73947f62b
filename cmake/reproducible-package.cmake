# Makes a package the same bytes whoever builds the same commit, wherever.
# cpack runs this twice: before it archives the staged files, and after, on
# the archives (then CPACK_PACKAGE_FILES lists them). Every time in a package
# becomes the commit's time, or SOURCE_DATE_EPOCH where that is set.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CPACK_ZEL_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Packaging outside a git checkout needs SOURCE_DATE_EPOCH, the source's time in seconds")
  endif()
endif()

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
