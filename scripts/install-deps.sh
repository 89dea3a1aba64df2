#!/usr/bin/env bash
# Installs the Debian packages addrsync needs to build and test, skipping those already there.
# Uses sudo when not run as root.
set -euo pipefail

packages=(
  g++ cmake make           # build
  libcurl4-openssl-dev     # HTTPS client
  nlohmann-json3-dev       # JSON reader
  libgtest-dev             # unit tests
  clang libclang-rt-14-dev # fuzz targets: clang++ and its libFuzzer and sanitizer runtimes
  python3 openssl          # end-to-end tests and the demo: simulated services, throw-away CA
  ca-certificates          # the system trust store the program verifies against
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages ${missing[*]}, and no sudo to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
