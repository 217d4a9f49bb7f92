# Cross-build for 64-bit Windows with Debian's mingw-w64 GCC (package g++-mingw-w64-x86-64).
# The posix flavour: GCC 12's win32-threads flavour has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvantis_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvantis_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvantis_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvantis_mingw}-windres)
set(CMAKE_AR ${_corvantis_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_corvantis_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_corvantis_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL to ship next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the executables built here under Wine, in a prefix of the build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wineprefix")
