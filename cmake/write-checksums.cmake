# Run by CPack after it made the packages, which it then copies to
# CPACK_OUTPUT_FILE_PREFIX: SHA256SUMS there, in the format that
# sha256sum -c reads.

# A .deb's ar members carry the modes their files got from the umask: the
# archive is made again in ar's deterministic mode (mode 644, owner and
# time 0), members in the same order.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$" AND CPACK_MKMUS_AR)
    set(members ${package}.members)
    file(REMOVE_RECURSE ${members})
    file(MAKE_DIRECTORY ${members})
    execute_process(COMMAND ${CPACK_MKMUS_AR} t ${package} OUTPUT_VARIABLE names
                    RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND ${CPACK_MKMUS_AR} x ${package} WORKING_DIRECTORY ${members}
                      RESULT_VARIABLE failed)
    endif()
    string(REPLACE "\n" ";" names "${names}")
    list(REMOVE_ITEM names "")
    if(NOT failed)
      file(REMOVE ${package})
      execute_process(COMMAND ${CPACK_MKMUS_AR} rcD ${package} ${names}
                      WORKING_DIRECTORY ${members} RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(FATAL_ERROR "could not make ${package} again with ${CPACK_MKMUS_AR}")
    endif()
    file(REMOVE_RECURSE ${members})
  endif()
endforeach()
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} hash)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(sums)
  file(WRITE ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS "${sums}")
endif()
