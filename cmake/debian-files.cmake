# Run by CPack on the staged files before it makes the Debian package:
# strips the binary as Debian does (symbols, and the compiler's .comment and
# .note sections), puts in the copyright file and changelog that Debian
# requires of every package, and compresses both the changelog and the man
# page with gzip -9n (no name or time stamp, so the same sources give the
# same bytes).
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
execute_process(
  COMMAND "${CPACK_PELMARK_STRIP}" --remove-section=.comment
          --remove-section=.note "${root}/bin/pelmark"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${CPACK_PELMARK_STRIP} ${root}/bin/pelmark failed")
endif()
set(doc "${root}/share/doc/pelmark")
set(man "${root}/share/man/man1/pelmark.1")
if(NOT EXISTS "${man}")
  message(FATAL_ERROR "no man page staged at ${man}")
endif()

file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${root}/share/doc" "${doc}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${CPACK_PELMARK_SOURCE_DIR}/packaging/copyright"
     "${doc}/copyright")
file(WRITE "${doc}/changelog.Debian" "\
pelmark (${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Built from the pelmark sources at this revision; the project's history
    is its git log.

 -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_PELMARK_CHANGELOG_DATE}
")
foreach(file "${doc}/changelog.Debian" "${man}")
  file(REMOVE "${file}.gz")
  execute_process(COMMAND gzip -9n "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endforeach()
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz" "${man}.gz"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
