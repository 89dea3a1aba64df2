# arm64 (Debian arm64, aarch64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(ADDRSYNC_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ADDRSYNC_CROSS_EMULATOR qemu-aarch64)
set(ADDRSYNC_CROSS_DEB_ARCH arm64) # the Debian architecture, of the package it builds
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
