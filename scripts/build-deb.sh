#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage (debian/), from a copy of the source in
# BUILD_DIR/src, so that the package, its .buildinfo and .changes land in BUILD_DIR and not
# beside the source tree.
#   scripts/build-deb.sh [--arch arm64|armhf] [BUILD_DIR]   (default build-deb)
# With --arch, the package of that architecture, cross-built with Debian's cross toolchain
# (dpkg-buildpackage -a; scripts/install-cross-deps.sh installs what it needs).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=
if [ "${1:-}" = --arch ]; then
  arch=${2:-}
  shift 2 || true
  case "$arch" in
    arm64 | armhf) ;;
    *)
      echo "usage: build-deb.sh [--arch arm64|armhf] [BUILD_DIR]" >&2
      exit 2
      ;;
  esac
fi
out=$(realpath -m "${1:-build-deb}")
rm -rf "$out/src"
mkdir -p "$out/src"
# The files of the source tree (tracked, and new ones not ignored), without the build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$out/src"
fi
cd "$out/src"
if [ -z "$arch" ]; then
  exec dpkg-buildpackage -b -us -uc
fi
# The package build runs no tests (BUILD_TESTING=OFF): the suite runs under qemu-user in the
# cross build tree of `make cross`. nocheck says so to debhelper, which otherwise warns that tests
# cannot run in a cross build. CC and CXX name the cross compilers, as dpkg-architecture expects.
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
export DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
export CC="$triplet-gcc" CXX="$triplet-g++"
exec dpkg-buildpackage -a "$arch" -b -us -uc
