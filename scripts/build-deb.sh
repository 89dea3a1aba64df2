#!/usr/bin/env bash
# Builds the Debian package as Debian's build daemons do: dpkg-buildpackage runs inside a clean
# Debian 12 root that holds build-essential and the Build-Depends of debian/control and nothing
# of this machine, so the bytes depend on Debian's archive and not on the host's packages.
#   scripts/build-deb.sh [--arch arm64|armhf] [--roots DIR] [--extra PKG,...] [BUILD_DIR]
# The source is copied to BUILD_DIR/src; the packages, their .buildinfo and .changes land in
# BUILD_DIR (default build-deb). With --arch, the package of that architecture, cross-built in a
# root with crossbuild-essential-<arch> and the target's Build-Depends (apt-get build-dep -a),
# as sbuild does.
#
# The root is made by mmdebstrap from the archive this machine's apt uses, and kept as a tarball
# in DIR (default BUILD_DIR/roots) under a name made of the package list and the dates of the
# archive's suites, so that it is made again only when either changes. It is made reproducibly
# (SOURCE_DATE_EPOCH is the newest suite's date). Each build unpacks a fresh copy in
# BUILD_DIR/root. --extra adds packages to the root, which must not change the package built.
#
# Needs root (mmdebstrap --mode=root, chroot) and mmdebstrap; the host needs no compiler.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$0" "$@"
  fi
  echo "build-deb: needs root, to make the build root and enter it, and there is no sudo" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
# make's own variables tell which target ran the build (`make image` passes ARCH= on), not how
# the package is built; dpkg-genbuildinfo would record them in the .buildinfo.
unset MAKEFLAGS MAKELEVEL MFLAGS MAKEOVERRIDES
usage() {
  echo "usage: build-deb.sh [--arch arm64|armhf] [--roots DIR] [--extra PKG,...] [BUILD_DIR]" >&2
  exit 2
}
arch=
roots=
extra=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      arch=${2:-}
      case "$arch" in arm64 | armhf) ;; *) usage ;; esac
      shift 2
      ;;
    --roots)
      roots=${2:-}
      [ -n "$roots" ] || usage
      shift 2
      ;;
    --extra)
      extra=${2:-}
      shift 2
      ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
out=$(realpath -m "${1:-build-deb}")
roots=$(realpath -m "${roots:-$out/roots}")

suite=bookworm
sources=/etc/apt/sources.list.d/debian.sources
native=$(dpkg --print-architecture)
host=${arch:-$native}
if [ -n "$arch" ]; then
  architectures=$native,$arch
  # As sbuild's cross builds: the target's libc and C++ library, whose symbols dpkg-shlibdeps
  # reads (the cross toolchain's own copies are not packages of the target).
  include=crossbuild-essential-$arch,libc6-dev:$arch,libstdc++-12-dev:$arch
else
  architectures=$native
  include=
fi
[ -z "$extra" ] || include=${include:+$include,}$extra

mkdir -p "$out" "$roots"
scratch=$(mktemp -d "$out/.scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The archive's state: the Date of each suite's InRelease, from the mirrors apt uses here (or
# Debian's own). mmdebstrap checks the signatures of what it downloads.
if [ -f "$sources" ]; then
  mirrors=("$sources")
  mapfile -t lists < <(python3 - "$sources" <<'EOF'
import sys
for stanza in open(sys.argv[1]).read().split("\n\n"):
    fields = {}
    for line in stanza.splitlines():
        if line and not line.startswith(("#", " ")) and ":" in line:
            key, value = line.split(":", 1)
            fields[key.strip()] = value.split()
    for uri in fields.get("URIs", []):
        for suite in fields.get("Suites", []):
            print(f"{uri.rstrip('/')}/dists/{suite}/InRelease")
EOF
  )
else
  mirrors=()
  lists=("http://deb.debian.org/debian/dists/$suite/InRelease"
    "http://deb.debian.org/debian/dists/$suite-updates/InRelease"
    "http://deb.debian.org/debian-security/dists/$suite-security/InRelease")
fi
dates=()
for list in "${lists[@]}"; do
  if /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$list" \
    "$scratch/InRelease" >/dev/null; then
    dates+=("$(sed -n 's/^Date: //p' "$scratch/InRelease" | head -n 1)")
  fi
  rm -f "$scratch/InRelease"
done
epoch=0
for date in "${dates[@]}"; do
  seconds=$(date -u -d "$date" +%s)
  [ "$seconds" -le "$epoch" ] || epoch=$seconds
done

# The root's name: what goes into it, then the archive's state.
build_depends=$(sed -n '/^Build-Depends:/,/^[^ ]/p' debian/control | sed '$d')
contents=$(printf '%s\n' "$suite" "$architectures" "$host" "$include" "$build_depends" \
  "$(mmdebstrap --version)" "${lists[@]}" | sha256sum | cut -c1-12)
prefix=$roots/$suite-$host-${extra:+extra-}$contents
state=$(printf '%s\n' "${dates[@]}" | sha256sum | cut -c1-12)
tarball=$prefix-$state.tar
if [ ${#dates[@]} -ne ${#lists[@]} ]; then
  # Without the archive (offline), the root made last time, if there is one.
  tarball=$(ls -t "$prefix"-*.tar 2>/dev/null | head -n 1 || true)
  if [ -z "$tarball" ]; then
    echo "build-deb: cannot reach Debian's archive (${lists[*]}) to make a build root" >&2
    exit 1
  fi
  echo "build-deb: Debian's archive is out of reach; the build root made last time"
fi
if [ -f "$tarball" ]; then
  echo "build-deb: build root $tarball"
else
  echo "build-deb: making build root $tarball (archive of $(date -u -d "@$epoch" +%F))"
  mkdir -p "$scratch/control/debian"
  cp debian/control "$scratch/control/debian/"
  build_dep=(apt-get build-dep --yes --no-install-recommends)
  [ -z "$arch" ] || build_dep+=(--host-architecture "$arch")
  SOURCE_DATE_EPOCH=$epoch mmdebstrap --quiet --mode=root --variant=buildd \
    --architectures="$architectures" ${include:+--include="$include"} \
    --customize-hook="copy-in $scratch/control /tmp" \
    --customize-hook="chroot \"\$1\" ${build_dep[*]} /tmp/control" \
    --customize-hook='rm -rf "$1/tmp/control"' \
    "$suite" "$scratch/root.tar" "${mirrors[@]}" </dev/null
  # Roots of an older archive are never used again.
  rm -f "$prefix"-*.tar
  mv "$scratch/root.tar" "$tarball"
fi

rm -rf "$out/src" "$out/root"
mkdir -p "$out/src" "$out/root"
# The files of the source tree (tracked, and new ones not ignored), without the build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$out/src"
fi
# Owned by whoever builds: in a user namespace (reprotest's host name variation) only root is
# there. The device nodes are this machine's, bound over /dev.
tar -xf "$tarball" -C "$out/root" --no-same-owner --exclude='./dev/*'

# The package build runs no tests in a cross build (BUILD_TESTING=OFF): the suite runs under
# qemu-user in the cross build tree of `make cross`. nocheck says so to debhelper, which otherwise
# warns that tests cannot run in a cross build. CC and CXX name the cross compilers, as
# dpkg-architecture expects. parallel= is what the build may use (taskset sets it for reprotest).
options="parallel=$(nproc)${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
build=(dpkg-buildpackage -b -us -uc)
cross=()
if [ -n "$arch" ]; then
  # Debian's GNU triplets of the two (no chroot here: under reprotest's faketime and user
  # namespace one would fail before the build's own mounts).
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
  esac
  options="nocheck $options"
  cross=(CC="$triplet-gcc" CXX="$triplet-g++")
  build+=(-a "$arch")
fi
# In a mount namespace of its own, so that the mounts go when the build ends, however it ends.
# BUILD_DIR is bound at its own path, so the build path is this machine's (reprotest varies it).
# The environment passes through (reprotest varies it too); PATH finds the root's tools first.
unshare --mount --propagation private -- sh -ec '
  root=$1 out=$2
  shift 2
  for dir in dev proc; do mount --rbind "/$dir" "$root/$dir"; done
  mkdir -p "$root$out"
  mount --bind "$out" "$root$out"
  exec chroot "$root" "$@"' sh "$out/root" "$out" \
  env PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH" DEB_BUILD_OPTIONS="$options" "${cross[@]}" \
  sh -c 'cd "$1" && shift && exec "$@"' sh "$out/src" "${build[@]}"
rm -rf "$out/root"
echo "build-deb: $(cd "$out" && echo *.deb)"
