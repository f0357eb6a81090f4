# Hardened by default on Linux with GCC and Clang, as distributions build:
# PIE, a strong stack protector, stack clash protection, control-flow
# protection, fortified libc calls and full RELRO. A packager's own flags
# win: each family they name in CXXFLAGS or LDFLAGS is left to them.
if(NOT MKMUS_HARDENING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR
   NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

# A position-independent executable; the static build is a static PIE where
# the toolchain can link one. A packager's -fPIE, -fno-pie, -pie, -no-pie or
# -static-pie decides instead.
if(NOT CMAKE_CXX_FLAGS MATCHES "(^| )-f(no-)?(pie|PIE)( |$)" AND
   NOT CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-(no-|static-)?pie( |$)")
  if(NOT MKMUS_STATIC)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  else()
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-fPIE")
    set(CMAKE_REQUIRED_LINK_OPTIONS "-static-pie")
    check_cxx_source_compiles("#include <cstdio>\nint main() { std::puts(\"\"); }"
                              MKMUS_HAVE_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(MKMUS_HAVE_STATIC_PIE)
      add_compile_options(-fPIE)
      set(MKMUS_STATIC_LINK -static-pie)
    endif()
  endif()
endif()

set(mkmus_hardening_checks
    "stack-protector|-fstack-protector-strong"
    "stack-clash-protection|-fstack-clash-protection")
# Control-flow protection: Intel's CET on x86, pointer authentication and
# branch target marks on 64-bit ARM (hint instructions, no-ops where the
# processor has neither).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  list(APPEND mkmus_hardening_checks "cf-protection|-fcf-protection")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND mkmus_hardening_checks "branch-protection|-mbranch-protection=standard")
endif()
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
# own level. Level 3 checks sizes known only at run time too, where the
# compiler can tell them (GCC 12, Clang 9 and later).
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles(
    "#if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
     #error no dynamic object sizes
     #endif
     int main() {}" MKMUS_HAVE_FORTIFY_3)
  if(MKMUS_HAVE_FORTIFY_3)
    set(mkmus_fortify 3)
  else()
    set(mkmus_fortify 2)
  endif()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${mkmus_fortify}>")
endif()
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "z,now|z now|bindnow|z,lazy|z lazy")
  add_link_options(LINKER:-z,now)
endif()
