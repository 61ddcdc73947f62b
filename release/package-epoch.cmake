# Run by cpack before it stages the install: every time that goes into a
# package is the commit's time, so the same commit gives the same bytes.
# Exported as SOURCE_DATE_EPOCH for all that cpack then runs; binutils' strip
# writes it into zel.exe's header in place of the time of day. A
# SOURCE_DATE_EPOCH already set is kept. The time is that of the last commit
# that holds the source folder, as CMakeLists.txt dates the manual page: a
# source tarball unpacked inside another repository has none, and does not
# take that repository's.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct -- .
                  WORKING_DIRECTORY ${CPACK_ZEL_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "Packaging outside a git checkout of zel needs SOURCE_DATE_EPOCH, the source's time in seconds")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
