# Read by CPack before it makes the package: the package takes the Debian
# version of the revision that was built (see cmake/version.cmake).
include("${CPACK_PELMARK_VERSION_FILE}" OPTIONAL RESULT_VARIABLE found)
if(NOT found)
  message(FATAL_ERROR "${CPACK_PELMARK_VERSION_FILE} is missing: build pelmark before packaging it")
endif()
# A Debian upstream version starts with a digit and holds only these
# characters; "-" would start the package revision.
if(NOT PELMARK_DEBIAN_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "\"${PELMARK_DEBIAN_VERSION}\" is not a Debian version: configure with -DPELMARK_VERSION set to one, such as 1.2.0")
endif()
set(CPACK_PACKAGE_VERSION "${PELMARK_DEBIAN_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PELMARK_DEBIAN_VERSION}")
if(PELMARK_COMMIT_DATE STREQUAL "")
  string(TIMESTAMP PELMARK_COMMIT_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(CPACK_PELMARK_CHANGELOG_DATE "${PELMARK_COMMIT_DATE}")
