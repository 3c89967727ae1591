# Runs cmake/version.cmake against a scratch git history and checks the
# version text the binary gets (version.h) and the package version, byte for
# byte, in each state of the history. Run as
#   cmake -DVERSION_SCRIPT=<cmake/version.cmake> -DWORK=<scratch folder> -P
set(repo "${WORK}/repo")
# The scratch folder may lie inside a checkout (the build folder's); git
# must not find that one.
get_filename_component(outside "${WORK}" DIRECTORY)
set(ENV{GIT_CEILING_DIRECTORIES} "${outside}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${repo}")

function(git)
  execute_process(
    COMMAND git -c user.name=t -c user.email=t@example.invalid
            -c commit.gpgsign=false -c tag.gpgsign=false ${ARGN}
    WORKING_DIRECTORY "${repo}"
    OUTPUT_VARIABLE out
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed
    ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

function(commit name)
  file(WRITE "${repo}/file" "${name}\n")
  git(add file)
  git(commit -q -m "${name}")
  git(rev-parse --short HEAD)
  set(hash "${git_out}" PARENT_SCOPE)
endfunction()

# Checks that the script, run with `fixed` as FIXED (and `source` as the
# source folder), gives `binary` in version.h and `package` as the package
# version.
function(expect label source fixed binary package)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${source}
            -DOUTPUT=${WORK}/version.h
            -DPACKAGE_OUTPUT=${WORK}/package-version.cmake
            -DFIXED=${fixed} -DFALLBACK=0.1.0 -P "${VERSION_SCRIPT}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${label}: version.cmake failed")
  endif()
  file(READ "${WORK}/version.h" got)
  set(want "#define PELMARK_VERSION \"${binary}\"\n")
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${label}: version.h is\n${got}\nwant\n${want}")
  endif()
  set(PELMARK_DEBIAN_VERSION "")
  include("${WORK}/package-version.cmake")
  if(NOT PELMARK_DEBIAN_VERSION STREQUAL package)
    message(SEND_ERROR
      "${label}: package version is \"${PELMARK_DEBIAN_VERSION}\", want \"${package}\"")
  endif()
endfunction()

expect("no git" "${WORK}" "" "0.1.0" "0.1.0")
git(init -q)
commit(one)
commit(two)
expect("no tag" "${repo}" "" "0.1.0~git2.${hash}" "0.1.0~git2.${hash}")
file(WRITE "${repo}/file" "changed\n")
expect("no tag, changed" "${repo}" "" "0.1.0~git2.${hash}.dirty"
       "0.1.0~git2.${hash}.dirty")
git(checkout -q -- file)
git(tag -a v1.2.0 -m release)
expect("tagged" "${repo}" "" "1.2.0" "1.2.0")
commit(three)
commit(four)
expect("after the tag" "${repo}" "" "1.2.0+git2.${hash}" "1.2.0+git2.${hash}")
expect("fixed" "${repo}" "v2.0.0" "v2.0.0" "2.0.0")
