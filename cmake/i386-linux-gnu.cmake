# The native build for 32-bit x86 on an amd64 Debian (g++-multilib and the
# i386 libraries), with the 64-bit file offsets and time that Debian 13
# gives its 32-bit architectures: the C library's calls then have other
# names (openat64, __clock_gettime64, readdir64), and long is 32 bits.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
