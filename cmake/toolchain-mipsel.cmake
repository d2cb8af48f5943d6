# Cross build for the device: 32-bit MIPS, little-endian, with Debian's
# cross compiler (g++-mipsel-linux-gnu) and the multiarch libraries of the
# mipsel architecture (libasound2-dev:mipsel, libgsm1-dev:mipsel).
#
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
#
# CTest runs the test programs through qemu user emulation; binfmt_misc is
# not needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
# Debian's name of the architecture, for the packages (packaging/).
set(INTERCOM_DEB_ARCH mipsel)

set(INTERCOM_CROSS_TRIPLET mipsel-linux-gnu)
set(INTERCOM_CROSS_SYSROOT /usr/${INTERCOM_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${INTERCOM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${INTERCOM_CROSS_TRIPLET}-g++)

# Libraries and headers of the target only; programs (pkg-config, qemu) from
# the build machine. Multiarch keeps the mipsel libraries under
# /usr/lib/mipsel-linux-gnu, the cross C library under /usr/mipsel-linux-gnu.
set(CMAKE_FIND_ROOT_PATH ${INTERCOM_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never the build machine's own libraries.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config answers for mipsel: the triplet's wrapper when installed,
# otherwise the mipsel .pc files only.
find_program(INTERCOM_CROSS_PKG_CONFIG ${INTERCOM_CROSS_TRIPLET}-pkg-config)
if(INTERCOM_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${INTERCOM_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the target")
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${INTERCOM_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Target programs run under qemu user emulation with the cross C library's
# directory as the root of the dynamic loader (/lib/ld.so.1). The loader must
# be paired with the C library built with it: without LD_LIBRARY_PATH it
# would search the multiarch directories first and take libc.so.6 of the
# libc6:mipsel package, a different build, and threaded programs crash in
# pthread_create. The mipsel libasound and libgsm still come from
# /usr/lib/mipsel-linux-gnu.
find_program(INTERCOM_QEMU_MIPSEL qemu-mipsel)
if(NOT INTERCOM_QEMU_MIPSEL)
  set(INTERCOM_QEMU_MIPSEL qemu-mipsel)  # on PATH when the tests run
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${INTERCOM_QEMU_MIPSEL};-L;${INTERCOM_CROSS_SYSROOT};-E;LD_LIBRARY_PATH=${INTERCOM_CROSS_SYSROOT}/lib)
