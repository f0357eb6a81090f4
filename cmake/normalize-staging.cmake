# Run by CPack once a package's files are staged, before it packs them.

# The static tarball, unpacked anywhere, shows its README and LICENSE at its
# top, the docs beside them as in the sources (so the README's links hold).
cmake_policy(VERSION 3.25)
if(CPACK_MKMUS_STATIC AND CPACK_GENERATOR STREQUAL "TGZ" AND NOT CPACK_INSTALLED_DIRECTORIES)
  set(docs ${CPACK_TEMPORARY_DIRECTORY}/share/doc/mkmus)
  file(GLOB entries RELATIVE ${docs} ${docs}/*)
  foreach(entry IN LISTS entries)
    file(RENAME ${docs}/${entry} ${CPACK_TEMPORARY_DIRECTORY}/${entry})
  endforeach()
  file(REMOVE_RECURSE ${CPACK_TEMPORARY_DIRECTORY}/share/doc)
endif()

# The modes are those a checkout under umask 022 gives (folders and
# executables rwxr-xr-x, other files rw-r--r--), so that no umask, the
# checkout's or the build's, reaches a package.
if(CPACK_MKMUS_CHMOD AND IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  execute_process(COMMAND ${CPACK_MKMUS_CHMOD} -R u+rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not set the modes of ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
endif()
