# Sets the variable named by result to true when the sources are a Git
# checkout of their own, not a folder inside another repository (a release
# unpacked in a packaging repository, say). For CPack's scripts.
function(mkmus_is_checkout result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT CPACK_MKMUS_GIT)
    return()
  endif()
  execute_process(COMMAND ${CPACK_MKMUS_GIT} -C ${CPACK_MKMUS_SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  file(REAL_PATH "${CPACK_MKMUS_SOURCE_DIR}" sources)
  if(NOT failed AND top STREQUAL sources)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Runs Git in the sources and sets the variable named by result to what it
# printed, or fails.
function(mkmus_git result)
  execute_process(COMMAND ${CPACK_MKMUS_GIT} -C ${CPACK_MKMUS_SOURCE_DIR} ${ARGN}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git ${ARGN} failed in ${CPACK_MKMUS_SOURCE_DIR}")
  endif()
  set(${result} "${out}" PARENT_SCOPE)
endfunction()
