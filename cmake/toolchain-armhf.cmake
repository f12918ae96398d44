# Cross build for the board: 32-bit ARM, hard-float (Debian's armhf), with
# Debian's gcc-arm-linux-gnueabihf / g++-arm-linux-gnueabihf and a sysroot of
# the armhf -dev packages made by scripts/armhf/sysroot.
#
#   scripts/armhf/sysroot
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The sysroot is board/cache/armhf/sysroot unless UPDATE_ARMHF_SYSROOT (a CMake
# or environment variable) names another. Programs of the build (the unit
# tests, test discovery) run under qemu-arm-static with the sysroot's loader and
# libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(UPDATE_TARGET_ARCH armhf)

if(NOT UPDATE_ARMHF_SYSROOT)
  if(DEFINED ENV{UPDATE_ARMHF_SYSROOT})
    set(UPDATE_ARMHF_SYSROOT $ENV{UPDATE_ARMHF_SYSROOT})
  else()
    get_filename_component(UPDATE_ARMHF_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../board/cache/armhf/sysroot ABSOLUTE)
  endif()
endif()
if(NOT EXISTS ${UPDATE_ARMHF_SYSROOT}/.ready)
  message(FATAL_ERROR "no armhf sysroot at ${UPDATE_ARMHF_SYSROOT}: run scripts/armhf/sysroot")
endif()
# try_compile projects read this file again: hand them the sysroot.
set(ENV{UPDATE_ARMHF_SYSROOT} ${UPDATE_ARMHF_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATE_ARMHF_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT ${UPDATE_ARMHF_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${UPDATE_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: only the sysroot's .pc files, with paths inside the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${UPDATE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${UPDATE_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${UPDATE_ARMHF_SYSROOT})

find_program(UPDATE_QEMU_ARM qemu-arm-static qemu-arm)
if(UPDATE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -L ${UPDATE_ARMHF_SYSROOT})
endif()
