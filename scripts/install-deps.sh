#!/usr/bin/env bash
# Installs the Debian packages addrsync needs to build and test, skipping those already there.
# Uses sudo when not run as root. `install-deps.sh bench` adds what `make bench` needs,
# `install-deps.sh image` what `make image` and the image's tests need.
set -euo pipefail

packages=(
  g++ cmake make           # build
  libcurl4-openssl-dev     # HTTPS client
  libssl-dev               # OpenSSL, whose TLS contexts the client configures through libcurl
  nlohmann-json3-dev       # JSON reader
  libgtest-dev             # unit tests
  clang libclang-rt-14-dev # fuzz targets: clang++ and its libFuzzer and sanitizer runtimes
  python3 openssl          # end-to-end tests and the demo: simulated services, throw-away CA
  ca-certificates          # the system trust store the program verifies against
  clang-tidy clang-format  # make lint: static analysis and the formatting check
  build-essential          # make deb: dpkg-buildpackage refuses to build without it
  dpkg-dev debhelper       # make deb: dpkg-buildpackage and dh build the package from debian/
  lintian devscripts       # tests: lintian on the package, hardening-check on the binaries
  mmdebstrap               # the container image's Debian packages; tests: a Debian 12 tree for nspawn
  reprotest diffoscope-minimal disorderfs faketime # tests: the package built twice under varied conditions
  groff-base mandoc        # tests: the manual page must format without warnings (groff, mandoc)
  man-db                   # tests: man finds the installed page
  systemd                  # tests: systemd-analyze verify and security on the units (no PID 1 needed)
  squid nginx-light        # tests: the end-to-end lane through a real forward proxy and TLS front end
)
if [ "${1:-}" = bench ]; then
  packages+=(
    curl jq                # bench/curl-script.sh, the yardstick addrsync is measured against
    time                   # GNU time: peak RSS of one command
    valgrind               # callgrind: instructions of one command
  )
fi
if [ "${1:-}" = image ]; then
  packages+=(
    podman runc skopeo     # load and run the image; runc, as crun cannot run on every host
    catatonit              # the pause process of the pods `podman kube play` makes
    qemu-user              # the arm images' programs, run from their own trees
    python3-yaml           # tests: the CronJob manifest, played under podman
    tzdata                 # tests: the local times a named zone must give
    nodejs                 # tests: the schemas of scripts/install-npm-deps.sh, checked with node
    gpg gpg-agent          # tests: the image signed by skopeo with a throw-away key, SHA256SUMS signed
    docker-registry        # tests: publishing and sigstore signatures, on a registry on loopback
    python3-nacl python3-cryptography # scripts/sigstore-*.py: sigstore keys and signatures
    docker.io              # tests: the docker-archive loaded and run by Debian's Docker (own dockerd)
  )
  # Debian's npm, unless node came with an npm of its own (NodeSource's does, and conflicts
  # with Debian's package).
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

# Installed packages as name:architecture. A name alone means this machine's architecture (or
# "all"); with a second architecture added, the same name can also be listed, not installed, for
# the other one, which must not count. A package whose triggers are still to run (another dpkg
# at work, e.g. man-db's) is there all the same.
native=$(dpkg --print-architecture)
installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' 2>/dev/null |
  sed -n 's/^\(installed\|triggers-pending\|triggers-awaited\) //p')
missing=()
for package in "${packages[@]}"; do
  case $package in
    *:*) wanted=("$package") ;;
    *) wanted=("$package:$native" "$package:all") ;;
  esac
  found=no
  for name in "${wanted[@]}"; do
    grep -qxF -- "$name" <<<"$installed" && found=yes && break
  done
  [ $found = yes ] || missing+=("$package")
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
# Another apt or dpkg run on the machine holds the lock for a while: wait for it.
"${as_root[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
  "${missing[@]}"
