# How native programs are built and linked: the tool, and the peers the
# benchmark times it against, which are linked as it is. The C library and
# the C++ run-time are shared, as Debian links C++ programs, so that their
# security fixes reach the tool without a rebuild. Nothing is stripped here:
# what is installed is stripped by its installer (dh_strip, cmake --install
# --strip), so that a distribution's build can keep the symbols.
#
# The flags of the environment come first, as a distribution's build gives
# them: CFLAGS, CXXFLAGS and LDFLAGS, which CMake reads itself at the first
# configure, and CPPFLAGS, read here the same way. The hardening below is
# added only where they do not already say it, so that what dpkg-buildflags
# chose stands.

# Every build but the sanitizer ones, which check more than it does and
# clash with _FORTIFY_SOURCE.
option(VARUNDO_HARDENING
       "Build with _FORTIFY_SOURCE, the stack protectors, control-flow protection and full RELRO" ON)
set(VARUNDO_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags (CPPFLAGS at the first configure)")
separate_arguments(cppflags UNIX_COMMAND "${VARUNDO_CPPFLAGS}")
# Not twice where CXXFLAGS holds them already, as debhelper's CMake build
# makes it.
separate_arguments(cxxflags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(cppflags AND cxxflags)
  list(REMOVE_ITEM cppflags ${cxxflags})
endif()
add_compile_options(${cppflags})

include(CheckPIESupported)
check_pie_supported()
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fstack-clash-protection VARUNDO_HAS_STACK_CLASH_PROTECTION)
check_cxx_compiler_flag(-fcf-protection VARUNDO_HAS_CF_PROTECTION)

function(varundo_harden target)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  if(NOT VARUNDO_HARDENING)
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(given " ${VARUNDO_CPPFLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ")
  set(linked " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}} ")
  if(NOT given MATCHES " -D_FORTIFY_SOURCE")
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  if(NOT given MATCHES " -f(no-)?stack-protector")
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  if(VARUNDO_HAS_STACK_CLASH_PROTECTION AND NOT given MATCHES " -f(no-)?stack-clash-protection")
    target_compile_options(${target} PRIVATE -fstack-clash-protection)
  endif()
  if(VARUNDO_HAS_CF_PROTECTION AND NOT given MATCHES " -fcf-protection")
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  if(NOT linked MATCHES "-z,relro")
    target_link_options(${target} PRIVATE -Wl,-z,relro)
  endif()
  if(NOT linked MATCHES "-z,now")
    target_link_options(${target} PRIVATE -Wl,-z,now)
  endif()
endfunction()

# A hardened position-independent program that needs only the libraries it
# uses.
function(varundo_link_natively target)
  varundo_harden(${target})
  target_link_options(${target} PRIVATE -Wl,--as-needed,--gc-sections)
endfunction()
