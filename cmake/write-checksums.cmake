# Run by CPack after it made the packages, which it then copies to
# CPACK_OUTPUT_FILE_PREFIX: SHA256SUMS there, in the format that
# sha256sum -c reads.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} hash)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(sums)
  file(WRITE ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS "${sums}")
endif()
