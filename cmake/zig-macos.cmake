# Toolchain file: cross-compiles the program for macOS with `zig c++` (Zig 0.11.0
# and its bundled macOS libc and libc++ headers). scripts/macos-deps prepares the
# cache folder this file points at; `make macos` passes both variables:
#   -DSTELVANE_MACOS_ARCH=x86_64|arm64
#   -DSTELVANE_MACOS_CACHE=<cache folder> (default ~/.cache/stelvane-macos)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 11.0)

if(NOT STELVANE_MACOS_ARCH)
  set(STELVANE_MACOS_ARCH x86_64)
endif()
if(NOT STELVANE_MACOS_CACHE)
  set(STELVANE_MACOS_CACHE "$ENV{HOME}/.cache/stelvane-macos")
endif()
# try_compile projects read this file again and need the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STELVANE_MACOS_ARCH STELVANE_MACOS_CACHE)
set(CMAKE_SYSTEM_PROCESSOR ${STELVANE_MACOS_ARCH})

set(CMAKE_C_COMPILER "${STELVANE_MACOS_CACHE}/bin/${STELVANE_MACOS_ARCH}-macos-cc")
set(CMAKE_CXX_COMPILER "${STELVANE_MACOS_CACHE}/bin/${STELVANE_MACOS_ARCH}-macos-c++")
set(CMAKE_AR "${STELVANE_MACOS_CACHE}/bin/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${STELVANE_MACOS_CACHE}/bin/zig-ranlib" CACHE FILEPATH "")
# The target is fixed by the compiler wrapper; no Apple SDK or -arch flags.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Libraries for the target come from the cache folder only.
set(CMAKE_FIND_ROOT_PATH "${STELVANE_MACOS_CACHE}/openssl-${STELVANE_MACOS_ARCH}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
