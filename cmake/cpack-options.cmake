# Read by CPack before it makes each package. A zip stores its times in the
# local time of whoever packs it: in UTC, the same bytes come out in every
# time zone.
cmake_policy(VERSION 3.25)
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(ENV{TZ} "UTC")
endif()

# The time every packaged file carries, where SOURCE_DATE_EPOCH does not
# say: that of the last commit in a Git checkout, or the one an unpacked
# source release recorded. Two builds of one commit are then byte-identical.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\": it must be a number of "
                      "seconds since 1970-01-01 00:00 UTC")
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  include(${CPACK_MKMUS_SOURCE_DIR}/cmake/git-checkout.cmake)
  set(mkmus_epoch "")
  mkmus_is_checkout(mkmus_checkout)
  if(mkmus_checkout)
    # A checkout with no commit yet has no time: the record's, if any.
    execute_process(COMMAND ${CPACK_MKMUS_GIT} -C ${CPACK_MKMUS_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE mkmus_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(mkmus_epoch STREQUAL "" AND EXISTS ${CPACK_MKMUS_SOURCE_DIR}/.source-release)
    file(STRINGS ${CPACK_MKMUS_SOURCE_DIR}/.source-release mkmus_epoch REGEX "^source-date-epoch ")
    string(REGEX REPLACE "^source-date-epoch " "" mkmus_epoch "${mkmus_epoch}")
  endif()
  if(mkmus_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${mkmus_epoch})
  else()
    message(WARNING "No Git checkout and no .source-release: the packages carry the files' own "
                    "times. Set SOURCE_DATE_EPOCH to make them reproducible.")
  endif()
endif()

# The source release unpacks into one folder, mkmus-VERSION, and is made in
# a folder of its own, so that its SHA256SUMS is not the build's.
if(CPACK_INSTALLED_DIRECTORIES)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_OUTPUT_FILE_PREFIX}/source")
endif()
