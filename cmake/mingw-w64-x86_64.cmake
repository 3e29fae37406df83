# Cross-builds for Windows x86-64 with Debian's MinGW-w64 (the posix thread
# flavour: std::thread and std::mutex come from winpthreads).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# Libraries built for Windows elsewhere (a prefix with include/ and lib/) are
# found when their prefix is given in CMAKE_FIND_ROOT_PATH or
# CMAKE_PREFIX_PATH; nothing is taken from the build machine's own /usr.
# Test programs run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VALMOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VALMOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VALMOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VALMOR_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VALMOR_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VALMOR_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VALMOR_MINGW_TRIPLE})
foreach(p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${p})
endforeach()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package installs the loader outside PATH.
find_program(VALMOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VALMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VALMOR_WINE})
endif()
