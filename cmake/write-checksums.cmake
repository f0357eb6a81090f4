# Run by CPack after it made the packages, which it then copies to
# CPACK_OUTPUT_FILE_PREFIX: SHA256SUMS there, in the format that
# sha256sum -c reads.

# A .deb's ar members carry the modes their files got from the umask: the
# archive is made again in ar's deterministic mode (mode 644, owner and
# time 0), members in the same order.
cmake_policy(VERSION 3.25)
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
# CPack's tarballs record the builder as owner and have no entry for the
# top folder, so what unpacks, and the bytes, depended on who built them and
# their umask: they are made again with GNU tar, owner and group 0 by
# number, every folder with its entry and mode, sorted by name, every time
# SOURCE_DATE_EPOCH, and gzip without name or time.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    if(NOT CPACK_MKMUS_TAR OR NOT CPACK_MKMUS_GZIP OR NOT CPACK_MKMUS_CHMOD)
      message(FATAL_ERROR "making ${package} again needs GNU tar, gzip and chmod")
    endif()
    set(contents ${package}.contents)
    file(REMOVE_RECURSE ${contents})
    file(MAKE_DIRECTORY ${contents})
    execute_process(COMMAND ${CPACK_MKMUS_TAR} -xpzf ${package} -C ${contents} RESULT_VARIABLE failed)
    if(NOT failed)
      # Folders that had no entry were made with the builder's umask.
      execute_process(COMMAND ${CPACK_MKMUS_CHMOD} -R u+rwX,go=rX ${contents} RESULT_VARIABLE failed)
    endif()
    if(NOT failed)
      file(GLOB entries RELATIVE ${contents} ${contents}/* ${contents}/.*)
      list(SORT entries)
      set(times "")
      if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        set(times --mtime=@$ENV{SOURCE_DATE_EPOCH})
      endif()
      execute_process(
        COMMAND ${CPACK_MKMUS_TAR} --create --file=- --format=gnu --sort=name --owner=0 --group=0
                --numeric-owner ${times} -C ${contents} ${entries}
        COMMAND ${CPACK_MKMUS_GZIP} -9n
        OUTPUT_FILE ${package} RESULTS_VARIABLE results)
      if(NOT results STREQUAL "0;0")
        set(failed 1)
      endif()
    endif()
    if(failed)
      message(FATAL_ERROR "could not make ${package} again with ${CPACK_MKMUS_TAR}")
    endif()
    file(REMOVE_RECURSE ${contents})
  elseif(package MATCHES "\\.zip$")
    # The zip's Unix extra field holds the builder's uid and gid.
    if(NOT CPACK_MKMUS_PYTHON)
      message(FATAL_ERROR "setting the owner fields of ${package} needs Python 3")
    endif()
    execute_process(COMMAND ${CPACK_MKMUS_PYTHON} ${CPACK_MKMUS_ZIP_OWNER} ${package}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not set the owner fields of ${package}")
    endif()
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
