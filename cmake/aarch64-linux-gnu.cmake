# Cross-builds for Linux arm64 (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Libraries and headers are looked for under /usr/aarch64-linux-gnu (the
# cross C and C++ runtime) and under the sysroots given in
# CMAKE_FIND_ROOT_PATH (Debian's arm64 -dev packages unpacked by
# scripts/fetch-debian-sysroot; the static release build adds its own),
# never in the build machine's /usr. Programs of the build (tests, try_run)
# run under qemu's user-mode emulator when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VALMOR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VALMOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VALMOR_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${VALMOR_CROSS_TRIPLE}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VALMOR_CROSS_TRIPLE}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VALMOR_CROSS_TRIPLE}-strip CACHE FILEPATH "")
# Debian's multiarch layout: the sysroot's libraries are in lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${VALMOR_CROSS_TRIPLE})
# The libcurl that scripts/build-curl makes for the static release build.
set(VALMOR_CURL_TARGET linux-arm64)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VALMOR_CROSS_TRIPLE})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static qemu needs no arm64 loader or libraries on this machine; the
# binaries it runs here are static too.
find_program(VALMOR_QEMU NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(VALMOR_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VALMOR_QEMU})
endif()
