#!/usr/bin/env bash
# Installs the Debian packages addrsync needs to build and test, skipping those already there.
# Uses sudo when not run as root. `install-deps.sh bench` adds what `make bench` needs.
set -euo pipefail

packages=(
  g++ cmake make           # build
  libcurl4-openssl-dev     # HTTPS client
  libssl-dev               # OpenSSL, whose TLS contexts the client configures
  nlohmann-json3-dev       # JSON reader
  libgtest-dev             # unit tests
  clang libclang-rt-14-dev # fuzz targets: clang++ and its libFuzzer and sanitizer runtimes
  python3 openssl          # end-to-end tests and the demo: simulated services, throw-away CA
  ca-certificates          # the system trust store the program verifies against
  clang-tidy clang-format  # make lint: static analysis and the formatting check
  dpkg-dev                 # make deb: dpkg-shlibdeps finds the package's library dependencies
  groff-base mandoc        # tests: the manual page must format without warnings (groff, mandoc)
  man-db                   # tests: man finds the installed page
  systemd                  # tests: systemd-analyze verify and security on the units (no PID 1 needed)
  adduser passwd           # tests: the package's postinst creates the service user; userdel cleans up
)
if [ "${1:-}" = bench ]; then
  packages+=(
    curl jq                # bench/curl-script.sh, the yardstick addrsync is measured against
    time                   # GNU time: peak RSS of one command
  )
fi

# The machine's own architecture counts: with `make cross`, a library such as libcurl4-openssl-dev
# may be installed for other architectures too, one line each. A package whose triggers are still
# to run (another dpkg at work, e.g. man-db's) is there all the same.
native=$(dpkg --print-architecture)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$package" 2>/dev/null || true)
  grep -Eqx "($native|all) (installed|triggers-pending|triggers-awaited)" <<<"$status" \
    || missing+=("$package")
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
