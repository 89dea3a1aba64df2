# Shared part of the Debian cross toolchains: set ADDRSYNC_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR,
# ADDRSYNC_CROSS_EMULATOR and ADDRSYNC_CROSS_DEB_ARCH, then include this. The target's libraries
# are Debian's multiarch packages (libcurl4-openssl-dev:<arch> and so on, see
# scripts/install-cross-deps.sh), installed beside the machine's own under /usr/lib/<triplet>, so
# the root to search is / itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ADDRSYNC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ADDRSYNC_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ADDRSYNC_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER) # python3, openssl and the like run here
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and those of no architecture, never the machine's own:
# with the default search path, FindCURL would take the amd64 libcurl without a word.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ADDRSYNC_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test binaries run under qemu-user. Plain, without -L: the target's loader and libc are where
# its binaries look for them (/lib/ld-linux-*.so.*, /lib/<triplet>) once libstdc++6:<arch> is
# installed, while -L /usr/<triplet> would pair the cross toolchain's copies with the rest.
find_program(ADDRSYNC_CROSS_EMULATOR_PATH ${ADDRSYNC_CROSS_EMULATOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ADDRSYNC_CROSS_EMULATOR_PATH})
