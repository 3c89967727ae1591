# Writes OUTPUT with the PELMARK_VERSION definition, touching it only when the
# text changed so that an unchanged version rebuilds nothing. The text is
# FIXED when set, else the package version below (without the Debian
# revision), so that `pelmark version` and the package name the same thing.
#
# When PACKAGE_OUTPUT is given, it also writes there, for cmake/package.cmake,
# the Debian version of the revision and the date of its commit:
#   tag v1.2.0 (or 1.2.0)        1.2.0
#   3 commits after that tag     1.2.0+git3.<hash>
#   no tag yet                   <FALLBACK>~git<commits>.<hash>
#   uncommitted changes          the above followed by .dirty
#   FIXED                        FIXED without a leading v
# "~" sorts before the release it leads up to and the commit count grows
# along the history, so each new package upgrades the one before.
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

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT content STREQUAL old)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

function(git out)
  execute_process(
    COMMAND git ${ARGN}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE text
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed
    ERROR_QUIET)
  if(failed)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

git(date log -1 --format=%aD)
set(tagged "^v?([0-9]+[.][0-9A-Za-z.+~]*)")
if(FIXED)
  string(REGEX REPLACE "^v" "" debian "${FIXED}")
elseif(version MATCHES "${tagged}-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
  set(debian "${CMAKE_MATCH_1}+git${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
elseif(version MATCHES "${tagged}(-dirty)?$")
  set(debian "${CMAKE_MATCH_1}")
else()
  git(commits rev-list --count HEAD)
  git(hash rev-parse --short HEAD)
  if(commits STREQUAL "" OR hash STREQUAL "")
    set(debian "${FALLBACK}")
  else()
    set(debian "${FALLBACK}~git${commits}.${hash}")
  endif()
endif()
if(NOT FIXED AND version MATCHES "-dirty$")
  string(APPEND debian ".dirty")
endif()
if(FIXED)
  write_if_changed("${OUTPUT}" "#define PELMARK_VERSION \"${FIXED}\"\n")
else()
  write_if_changed("${OUTPUT}" "#define PELMARK_VERSION \"${debian}\"\n")
endif()

if(NOT PACKAGE_OUTPUT)
  return()
endif()
write_if_changed("${PACKAGE_OUTPUT}"
  "set(PELMARK_DEBIAN_VERSION \"${debian}\")\nset(PELMARK_COMMIT_DATE \"${date}\")\n")
