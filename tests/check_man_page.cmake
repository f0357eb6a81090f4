# Every text the tool prints appears in the man page, so the two cannot drift
# apart: the literals that src/main.cpp says or keeps in its table of
# failure messages and that src/assembly.cpp puts into progress lines,
# looked for in the page with its roff escapes undone.
# Usage: cmake -DSOURCE_DIR=<repository> -P check_man_page.cmake
file(READ ${SOURCE_DIR}/man/mkmus.1 page)
string(REPLACE "\\-" "-" page "${page}")
string(REPLACE "\\(aq" "'" page "${page}")
string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}")
# Macro lines such as .BI "Usage: " name: their quoted words run together.
string(REGEX REPLACE "\"([^\"\n]*)\" ?" "\\1" page "${page}")

file(READ ${SOURCE_DIR}/src/main.cpp driver)
file(READ ${SOURCE_DIR}/src/assembly.cpp assembly)
string(REGEX MATCHALL "say\\(\"[^\"]*\"\\)" said "${driver}")
# The table of failure messages: its lines that hold nothing but a literal.
string(REGEX MATCHALL "\n *\"[^\"\n]* - exiting[.]\\\\n\"," listed "${driver}")
string(REGEX MATCHALL "(line \\+?= |std::string line = )\"[^\"]*\"" progress "${assembly}")
set(texts)
foreach(literal IN LISTS said listed progress)
  string(REGEX REPLACE "^[^\"]*\"(.*)\"[),]?$" "\\1" text "${literal}")
  string(REPLACE "\\n" "" text "${text}")
  string(STRIP "${text}" text)
  if(NOT text STREQUAL "")
    list(APPEND texts "${text}")
  endif()
endforeach()
list(LENGTH texts count)
if(count LESS 20)
  message(FATAL_ERROR "found only ${count} texts in the sources: ${texts}")
endif()
set(missing)
foreach(text IN LISTS texts)
  string(FIND "${page}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND missing "${text}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not in man/mkmus.1: ${missing}")
endif()
# And the page names the version that project() sets.
file(READ ${SOURCE_DIR}/CMakeLists.txt lists)
string(REGEX MATCH "project\\(mkmus VERSION ([0-9.]+)" ignored "${lists}")
string(FIND "${page}" "mkmus ${CMAKE_MATCH_1}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "man/mkmus.1 does not name version ${CMAKE_MATCH_1}")
endif()
message(STATUS "all ${count} texts the tool prints, and version ${CMAKE_MATCH_1}, are in man/mkmus.1")
