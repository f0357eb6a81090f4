# Run by CPack once a package's files are staged, before it packs them. The
# modes are those a checkout under umask 022 gives (folders and executables
# rwxr-xr-x, other files rw-r--r--), so that no umask, the checkout's or the
# build's, reaches a package. The source release also leaves out any build
# tree inside the sources (a folder with a CMakeCache.txt), whatever its name.
if(CPACK_INSTALLED_DIRECTORIES)
  file(GLOB_RECURSE caches "${CPACK_TEMPORARY_DIRECTORY}/*/CMakeCache.txt")
  foreach(cache IN LISTS caches)
    get_filename_component(tree ${cache} DIRECTORY)
    file(REMOVE_RECURSE ${tree})
  endforeach()
endif()
if(CPACK_MKMUS_CHMOD AND IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  execute_process(COMMAND ${CPACK_MKMUS_CHMOD} -R u+rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not set the modes of ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
endif()
