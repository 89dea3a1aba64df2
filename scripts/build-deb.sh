#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage (debian/), from a copy of the source in
# BUILD_DIR/src, so that the package, its .buildinfo and .changes land in BUILD_DIR and not
# beside the source tree.
#   scripts/build-deb.sh [BUILD_DIR]   (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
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
dpkg-buildpackage -b -us -uc
