#!/usr/bin/env bash
# Builds the Debian package: an optimised build without tests or sanitizers, laid out as
# Debian expects (/usr, units in /lib/systemd/system), packed by CPack.
#   scripts/build-deb.sh [BUILD_DIR]   (default build-deb; the .deb lands in BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DADDRSYNC_SYSTEMD_UNIT_DIR=/lib/systemd/system
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB)
