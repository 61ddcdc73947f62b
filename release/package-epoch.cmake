# Run by cpack before it stages the install: every time that goes into a
# package is the commit's time, so the same commit gives the same bytes.
# Exported as SOURCE_DATE_EPOCH for all that cpack then runs; binutils' strip
# writes it into zel.exe's header in place of the time of day. A
# SOURCE_DATE_EPOCH already set is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_ZEL_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Packaging outside a git checkout needs SOURCE_DATE_EPOCH, the source's time in seconds")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
