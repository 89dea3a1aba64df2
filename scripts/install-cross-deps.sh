#!/usr/bin/env bash
# Installs what `make cross ARCH=...` and `make deb ARCH=...` need on top of install-deps.sh:
# Debian's cross toolchain, the target's libraries, and qemu-user to run the target's binaries
# here. Skips what is there.
#
#   install-cross-deps.sh arm64|armhf
#
# The target's libraries come from the same archive as the machine's own (multiarch): a
# Multi-Arch: same package such as libcurl4 must be at one version in every architecture, so
# installing libcurl4-openssl-dev:<arch> may upgrade the native libcurl and OpenSSL to the point
# release the target's copies are at. apt does that; nothing is ever removed for it (--no-remove).
#
# The list covers debian/control's Build-Depends as dpkg-buildpackage -a checks them: the
# libraries (Multi-Arch: same) for the target, debhelper, cmake and nlohmann-json3-dev
# (Multi-Arch: foreign, or all) for this machine, which install-deps.sh installs. Should it ever
# fall short, apt-get build-dep installs the rest for the target, from debian/control itself.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  arm64 | armhf) ;;
  *)
    echo "usage: install-cross-deps.sh arm64|armhf" >&2
    exit 2
    ;;
esac

packages=(
  "crossbuild-essential-$arch"   # the cross g++ and the target's libc
  "libstdc++6:$arch"             # the target's C++ runtime, which the test binaries load
  "libcurl4-openssl-dev:$arch"   # HTTPS client, headers and library of the target
  "libssl-dev:$arch"             # OpenSSL, whose TLS contexts the client configures
  "libgtest-dev:$arch"           # unit tests, built for the target
  nlohmann-json3-dev             # JSON reader (headers only, any architecture)
  qemu-user                      # runs the target's binaries: qemu-aarch64, qemu-arm
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  as_root=(false)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
build_depends=met
dpkg-checkbuilddeps -a "$arch" debian/control 2>/dev/null || build_depends=unmet
[ ${#missing[@]} -eq 0 ] && [ $build_depends = met ] && exit 0

if [ "${as_root[0]:-}" = false ]; then
  echo "install-cross-deps: missing packages ${missing[*]}, and no sudo to install them" >&2
  exit 1
fi

echo "install-cross-deps: installing ${missing[*]:-the Build-Depends of debian/control}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx "$arch" \
  && [ "$(dpkg --print-architecture)" != "$arch" ]; then
  "${as_root[@]}" dpkg --add-architecture "$arch"
fi
# Another apt or dpkg run on the machine holds the lock for a while: wait for it, as
# install-deps.sh does.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
# Always after adding the architecture: without it apt knows no package of the target.
"${as_root[@]}" apt-get update -qq "${wait_for_lock[@]}"
if [ ${#missing[@]} -gt 0 ]; then
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends --no-remove "${wait_for_lock[@]}" \
    "${missing[@]}"
fi
if ! dpkg-checkbuilddeps -a "$arch" debian/control 2>/dev/null; then
  "${as_root[@]}" apt-get build-dep -y -qq --no-install-recommends --no-remove \
    "${wait_for_lock[@]}" --host-architecture "$arch" ./
fi
