# What is installed, and the packages: a .deb (dynamically linked, as Debian
# wants) from the default build, a .tar.gz with one top-level folder from a
# static build of its own, and a zip for Windows; a SHA256SUMS file beside
# the packages of each build.

# Folders made by an install or a package are rwxr-xr-x whatever the umask,
# so that the packages' bytes do not depend on it. CMake makes them through
# the umask all the same: the install sets the modes of those it made
# (cmake/folder-modes.cmake), and the packages' staged files are set before
# they are packed (cmake/normalize-staging.cmake).
set(mkmus_folder_modes OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                       WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${mkmus_folder_modes})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${mkmus_folder_modes})

# Files made from the sources for the packages, at configure time; editing a
# source reconfigures.
set(mkmus_doc_build ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${mkmus_doc_build})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
             ${PROJECT_SOURCE_DIR}/man/mkmus.1 ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt)
set(mkmus_contact "The mkmus developers <mkmus-developers@example.org>")

# gzip -9n: no name and no time in the header, so the bytes depend on the
# text alone.
function(mkmus_gzip input output)
  find_program(MKMUS_GZIP gzip REQUIRED)
  execute_process(COMMAND ${MKMUS_GZIP} -9n INPUT_FILE ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${input}")
  endif()
endfunction()

# The text with CR LF line ends, for Windows users' editors.
function(mkmus_crlf input output)
  file(READ ${input} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${output} "${text}")
endfunction()

# CHANGELOG.md as a Debian change log: each "## VERSION - YYYY-MM-DD" entry
# with its "- " items.
function(mkmus_debian_changelog input output)
  file(STRINGS ${input} lines)
  set(text "")
  set(entry "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9.]+) - ([0-9]+)-([0-9]+)-([0-9]+)$")
      if(entry)
        string(APPEND text "${entry}")
      endif()
      set(version ${CMAKE_MATCH_1})
      set(y ${CMAKE_MATCH_2})
      math(EXPR m "${CMAKE_MATCH_3}")
      math(EXPR d "${CMAKE_MATCH_4}")
      # The weekday, by Sakamoto's method.
      math(EXPR month_index "${m} - 1")
      set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
      set(weekdays Sun Mon Tue Wed Thu Fri Sat)
      set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
      list(GET offsets ${month_index} t)
      if(m LESS 3)
        math(EXPR y "${y} - 1")
      endif()
      math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${d}) % 7")
      list(GET weekdays ${w} weekday)
      list(GET months ${month_index} month)
      string(APPEND text "mkmus (${version}) unstable; urgency=medium\n\n")
      set(entry "\n -- ${mkmus_contact}  ${weekday}, ${CMAKE_MATCH_4} ${month} ${CMAKE_MATCH_2} 00:00:00 +0000\n\n")
    elseif(line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.+)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(APPEND text "${entry}")
  string(STRIP "${text}" text)
  file(WRITE ${output} "${text}\n")
endfunction()

# The license as a machine-readable Debian copyright file.
function(mkmus_debian_copyright input output)
  file(STRINGS ${input} lines)
  list(GET lines 2 holder) # "Copyright (c) YEAR NAME"
  string(REGEX REPLACE "^Copyright \\(c\\) " "" holder "${holder}")
  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  string(APPEND text "Upstream-Name: mkmus\nUpstream-Contact: ${mkmus_contact}\n\n")
  string(APPEND text "Files: *\nCopyright: ${holder}\nLicense: Expat\n")
  list(SUBLIST lines 4 -1 body)
  foreach(line IN LISTS body)
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endforeach()
  file(WRITE ${output} "${text}")
endfunction()

if(WIN32)
  # A flat folder: the exe, a README for Windows users and the license.
  set(MKMUS_VERSION ${PROJECT_VERSION})
  configure_file(packaging/README-windows.txt ${mkmus_doc_build}/README.unix.txt @ONLY)
  mkmus_crlf(${mkmus_doc_build}/README.unix.txt ${mkmus_doc_build}/README.txt)
  mkmus_crlf(${PROJECT_SOURCE_DIR}/LICENSE ${mkmus_doc_build}/LICENSE.txt)
  install(TARGETS mkmus RUNTIME DESTINATION .)
  install(FILES ${mkmus_doc_build}/README.txt ${mkmus_doc_build}/LICENSE.txt DESTINATION .)
else()
  include(GNUInstallDirs)
  mkmus_gzip(${PROJECT_SOURCE_DIR}/man/mkmus.1 ${mkmus_doc_build}/mkmus.1.gz)
  mkmus_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${mkmus_doc_build}/changelog)
  mkmus_gzip(${mkmus_doc_build}/changelog ${mkmus_doc_build}/changelog.gz)
  mkmus_debian_copyright(${PROJECT_SOURCE_DIR}/LICENSE ${mkmus_doc_build}/copyright)
  # Folders this install makes are rwxr-xr-x, whatever the umask (the
  # setting above does not reach past it): cmake/folder-modes.cmake.
  set(mkmus_install_folders ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR}/docs)
  install(CODE "set(mkmus_install_folders \"${mkmus_install_folders}\")
                set(mkmus_folders_step before)
                include(\"${PROJECT_SOURCE_DIR}/cmake/folder-modes.cmake\")")
  install(TARGETS mkmus RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${mkmus_doc_build}/mkmus.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  file(GLOB mkmus_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                                                                 ${mkmus_doc_pages})
  # The docs as they are, to read anywhere, the license beside. The .deb
  # gets Debian's layout from them (cmake/debian-layout.cmake), and the
  # static tarball has them at its top (cmake/normalize-staging.cmake).
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${mkmus_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(CODE "set(mkmus_folders_step after)
                include(\"${PROJECT_SOURCE_DIR}/cmake/folder-modes.cmake\")")
endif()

set(CPACK_PACKAGE_VENDOR "The mkmus developers")
set(CPACK_PACKAGE_CONTACT "${mkmus_contact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "mkmus copies every ASF file named in a list, unchanged and in list order,
into one MUS file, each at an offset that is a multiple of 4, with zero
bytes in the gaps, and reports every file and every 4096-byte chunk on
standard output.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
elseif(MKMUS_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  find_program(MKMUS_DPKG_DEB dpkg-deb)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  if(MKMUS_DPKG_DEB)
    # mkmus_<version>_<arch>.deb, its dependencies computed from the binary.
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # CPack writes no Multi-Arch field of its own: it follows the section's
    # line. foreign: a tool, which any architecture's packages may use.
    set(CPACK_DEBIAN_PACKAGE_SECTION "utils\nMulti-Arch: foreign")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    if(NOT CMAKE_CROSSCOMPILING)
      set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
      # Debian's name for the target's architecture: dpkg would give this
      # machine's.
      execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
      if(failed OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for "
                            "'${CMAKE_LIBRARY_ARCHITECTURE}'")
      endif()
      # dpkg-shlibdeps knows the cross libraries only by their -cross
      # packages, which give libc6:arm64 the cross libc's own version and
      # libstdc++6 none. The binary needs what the native one does (up to
      # GLIBC_2.34, GCC_3.0 and GLIBCXX_3.4.30, GCC 12's): the native
      # build's Depends. tests/check-packages holds the binary to it.
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
    endif()
    # For the archive's deterministic remake (cmake/write-checksums.cmake).
    set(CPACK_MKMUS_AR ${CMAKE_AR})
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
endif()
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
# The packages land in the build tree, and SHA256SUMS beside them.
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/write-checksums.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)

# The source release, mkmus-VERSION.tar.gz (cpack --preset source): exactly
# the files Git tracks, staged by cmake/source-files.cmake. CPack's own copy
# of the tree is told to skip every path, so that nothing else is opened.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/")
# Before packing: the source release keeps the files Git tracks (or, from
# an unpacked release, the files it came with) and records them; the .deb
# gets Debian's layout of the docs; staged files get the modes of a checkout
# under umask 022.
set(CPACK_PRE_BUILD_SCRIPTS
    ${PROJECT_SOURCE_DIR}/cmake/source-files.cmake ${PROJECT_SOURCE_DIR}/cmake/debian-layout.cmake
    ${PROJECT_SOURCE_DIR}/cmake/normalize-staging.cmake)
set(CPACK_MKMUS_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MKMUS_STATIC ${MKMUS_STATIC})
set(CPACK_MKMUS_DOC_BUILD ${mkmus_doc_build})
set(CPACK_MKMUS_DOCDIR ${CMAKE_INSTALL_DOCDIR})
find_package(Git QUIET)
set(CPACK_MKMUS_GIT ${GIT_EXECUTABLE})
find_program(MKMUS_CHMOD chmod)
set(CPACK_MKMUS_CHMOD ${MKMUS_CHMOD})
find_program(MKMUS_GZIP gzip)
set(CPACK_MKMUS_GZIP ${MKMUS_GZIP})
# After packing: the tarballs are made again with GNU tar (owner and group 0,
# an entry for every folder, sorted), the zip's owner fields set to 0.
find_program(MKMUS_TAR NAMES gtar tar)
set(CPACK_MKMUS_TAR ${MKMUS_TAR})
if(WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  set(CPACK_MKMUS_PYTHON ${Python3_EXECUTABLE})
  set(CPACK_MKMUS_ZIP_OWNER ${PROJECT_SOURCE_DIR}/cmake/zip-owner.py)
endif()
include(CPack)
