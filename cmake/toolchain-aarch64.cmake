# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain and the arm64
# multiarch -dev packages; test programs run under qemu-user.
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAV_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${TAV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAV_CROSS_TRIPLE}-g++)
# Debian's cross gcc reports its multiarch name; naming it here keeps the library and
# package lookups below /usr/lib/aarch64-linux-gnu even before the compiler is probed.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAV_CROSS_TRIPLE})

# Target libraries and CMake package files come from the cross C library's tree and from
# the multiarch directories of the arm64 packages (/usr/lib/aarch64-linux-gnu, below "/");
# programs such as protoc and the nanopb generator are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TAV_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the arm64 .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAV_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Built programs (tests, gtest_discover_tests, generators run at build time) go through
# the user-mode emulator. Its default CPU model implements the ARMv8 crypto extensions,
# so code paths chosen by HWCAP bits run there too. The programs load with the arm64
# multiarch C library (libc6:arm64, /lib/ld-linux-aarch64.so.1), which the arm64 -dev
# packages bring along and the multiarch libraries were built against. No "-L
# /usr/aarch64-linux-gnu": that would pair the cross tree's dynamic loader with the
# multiarch libc.so.6 found through ld.so.cache, two builds of glibc whose private
# interface differs, and the first pthread_create then hangs.
find_program(TAV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAV_QEMU_AARCH64})
