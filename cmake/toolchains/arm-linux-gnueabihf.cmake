# armhf (Debian armhf: ARMv7, hard float): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(ADDRSYNC_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ADDRSYNC_CROSS_EMULATOR qemu-arm)
set(ADDRSYNC_CROSS_DEB_ARCH armhf) # the Debian architecture, of the package it builds
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
