# Sets the variable named by result to true when the sources are a Git
# checkout of their own, not a folder inside another repository (a release
# unpacked in a packaging repository, say). Where Git refuses a checkout
# (one owned by another user, say), it says why. For CPack's scripts.
function(mkmus_is_checkout result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT CPACK_MKMUS_GIT OR NOT EXISTS ${CPACK_MKMUS_SOURCE_DIR}/.git)
    return()
  endif()
  execute_process(COMMAND ${CPACK_MKMUS_GIT} -C ${CPACK_MKMUS_SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE refusal
                  RESULT_VARIABLE failed)
  if(failed)
    message(WARNING "Git cannot read the checkout ${CPACK_MKMUS_SOURCE_DIR}: ${refusal}"
                    "(see git config safe.directory)")
    return()
  endif()
  file(REAL_PATH "${CPACK_MKMUS_SOURCE_DIR}" sources)
  if(top STREQUAL sources)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()
