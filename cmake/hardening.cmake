# Hardened by default on Linux with GCC and Clang, as distributions build:
# PIE, a strong stack protector, stack clash protection, control-flow
# protection, fortified libc calls and full RELRO. A packager's own flags
# win: each family they name in CXXFLAGS or LDFLAGS is left to them.
if(NOT MKMUS_HARDENING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR
   NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

if(NOT MKMUS_STATIC AND NOT CMAKE_CXX_FLAGS MATCHES "(^| )-f(no-)?(pie|PIE)( |$)")
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

set(mkmus_hardening_checks
    "stack-protector|-fstack-protector-strong"
    "stack-clash-protection|-fstack-clash-protection"
    "cf-protection|-fcf-protection")
foreach(check IN LISTS mkmus_hardening_checks)
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 family)
  list(GET check 1 flag)
  if(NOT CMAKE_CXX_FLAGS MATCHES "${family}")
    add_compile_options(${flag})
    set(mkmus_added_${family} ON)
  endif()
endforeach()
# Every object compiled here, and GCC's own start files, carry the IBT and
# SHSTK properties, but glibc's (Scrt1.o, crti.o, crtn.o on Debian 12) carry
# none, so the linker would drop them from the binary: it is marked by hand.
# The loader enables neither unless every loaded object is marked, the C and
# C++ libraries included. The static build leaves it to the libraries.
if(mkmus_added_cf-protection AND NOT MKMUS_STATIC AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_link_options(LINKER:-z,ibt LINKER:-z,shstk)
endif()
# Fortify needs optimization; undefined first, in case the compiler has its
# own level.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "z,now|z now|bindnow")
  add_link_options(LINKER:-z,now)
endif()
