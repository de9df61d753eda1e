# How native programs are built and linked: the tool, and the peers the
# benchmark times it against, which must be linked as it is.

# Debian's usual hardening, in every build but the sanitizer ones (which
# check more than it does, and clash with _FORTIFY_SOURCE).
option(VARUNDO_HARDENING "Build with _FORTIFY_SOURCE, the stack protector and full RELRO" ON)
# The C library is shared, so that its security fixes reach the tool without
# a rebuild; GCC's C++ run-time is linked in, which saves the loader more
# work at each start than anything else the tool does.
option(VARUNDO_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc into the native tool" ON)

include(CheckPIESupported)
check_pie_supported()

function(varundo_harden target)
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
  if(VARUNDO_HARDENING)
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
  endif()
endfunction()

# A position-independent program, stripped, that needs no library but the
# C library. (Packed relative relocations would need a C library newer than
# the one dpkg-shlibdeps can tell from the symbols, so they are left out.)
function(varundo_link_natively target)
  varundo_harden(${target})
  target_link_options(${target} PRIVATE -s -Wl,--as-needed,--gc-sections)
  if(VARUNDO_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
