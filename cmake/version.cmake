# Writes OUTPUT with the PELMARK_VERSION definition, touching it only when the
# text changed so that an unchanged version rebuilds nothing. The text is
# FIXED when set, else `git describe --always --dirty` of SOURCE_DIR, else
# FALLBACK.
if(FIXED)
  set(version "${FIXED}")
else()
  execute_process(
    COMMAND git describe --always --dirty
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed
    ERROR_QUIET)
  if(failed OR version STREQUAL "")
    set(version "${FALLBACK}")
  endif()
endif()
set(content "#define PELMARK_VERSION \"${version}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT content STREQUAL old)
  file(WRITE "${OUTPUT}" "${content}")
endif()
