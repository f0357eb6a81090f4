# Read by CPack before it makes each package. A zip stores its times in the
# local time of whoever packs it: in UTC, the same bytes come out in every
# time zone.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(ENV{TZ} "UTC")
endif()

# The source release unpacks into one folder, mkmus-VERSION, and is made in
# a folder of its own, so that its SHA256SUMS is not the build's.
if(CPACK_INSTALLED_DIRECTORIES)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_OUTPUT_FILE_PREFIX}/source")
endif()
