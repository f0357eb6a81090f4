# Run by CPack before it packs the source release. CPack itself stages
# nothing (its ignore pattern matches every path, so no file that stays out
# is ever opened: a FIFO, a file the builder may not read); stage-sources
# stages exactly the files Git tracks, or those an unpacked release came
# with, and records them in .source-release with the time and commit, for
# builds of the release to carry the same time and for it to be made again
# byte for byte.
cmake_policy(VERSION 3.25)
if(NOT CPACK_INSTALLED_DIRECTORIES)
  return()
endif()
find_program(mkmus_bash bash REQUIRED)
execute_process(
  COMMAND ${mkmus_bash} ${CPACK_MKMUS_SOURCE_DIR}/cmake/stage-sources ${CPACK_MKMUS_SOURCE_DIR}
          ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_PACKAGE_VERSION} "$ENV{SOURCE_DATE_EPOCH}" "${CPACK_MKMUS_GIT}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not stage the source release")
endif()
