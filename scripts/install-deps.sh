#!/usr/bin/env bash
# Installs everything the builds and tests need on Debian 12: host toolchain and libraries, the
# 32-bit ARM cross toolchain with qemu-user, an armel sysroot holding Boost, the packaging tools,
# and the clean Debian roots in which the packages are built and installed (scripts/debian-root.sh).
# Safe to re-run.
#   --run   only what a native build of the deliverables needs (scripts/run.sh)
set -euo pipefail

SYSROOT="${QV_ARMEL_SYSROOT:-/opt/qvkit/armel-sysroot}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# A native build of the deliverables (cmake -DQV_TESTS=OFF): compiler, lld (pulsorloc's x86-64
# link), CMake, Boost.
RUN_PACKAGES=(
  g++ make lld cmake
  libboost-program-options1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
)

# install_missing PACKAGE...: installs those that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# download_armel PACKAGE...: downloads the armel packages into a new folder and prints its path. As
# root, apt fetches as the user _apt, which must be able to write there (mktemp's 0700 folder would
# make apt warn and download unsandboxed).
download_armel() {
  local folder
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
  fi
  $SUDO apt-get update >&2
  folder=$(mktemp -d)
  if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
    chown _apt "$folder"
  fi
  (cd "$folder" && apt-get download "${@/%/:armel}" >&2)
  echo "$folder"
}

if [ "${1:-}" = "--run" ]; then
  install_missing "${RUN_PACKAGES[@]}"
  exit 0
fi

PACKAGES=(
  build-essential g++ cmake make pkg-config git ca-certificates
  libboost-program-options1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  g++-arm-linux-gnueabi qemu-user
  python3 jq util-linux iproute2 linuxptp locales procps
  valgrind hyperfine systemd clang-format clang-tidy lld
)
# qvtk's tests: its bash completion runs under the bash-completion framework.
QVTK_PACKAGES=(bash-completion)
PACKAGES+=("${QVTK_PACKAGES[@]}")
# Packages, manuals and completion: the source package and the clean roots (dpkg-dev, debootstrap),
# checking the .deb files (lintian, hardening-check from devscripts, gdb for the debug symbols,
# autopkgtest for debian/tests), groff and man for the manual check, bash-completion for the
# completion test.
PACKAGING_PACKAGES=(dpkg-dev debootstrap lintian devscripts gdb autopkgtest binutils-arm-linux-gnueabi groff-base
  man-db bash-completion)

# The fuzz targets (scripts/fuzz.sh, the fuzz stage of scripts/test.sh): clang with its fuzzer and
# sanitizer runtimes, and llvm's symbolizer and coverage tools.
FUZZ_PACKAGES=(clang libclang-rt-dev llvm)

install_missing "${RUN_PACKAGES[@]}" "${PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

# A comma-decimal locale for the reader's locale-independence test.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

# Boost for armel, for the ARM build of scripts/build.sh. The armel packages cannot be installed on
# this machine through multiarch: Debian's security suite carries no armel packages, so the amd64
# side of a package that both architectures share (linux-libc-dev, libssl3) is at a version that
# armel does not have. They are downloaded and unpacked into a sysroot of our own; the packages
# themselves are built in the build root below, which takes the release suites only and so can
# use multiarch.
ARMEL_DEBS=(
  libboost1.74-dev libboost-program-options1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libboost-program-options1.74.0 libboost-filesystem1.74.0 libboost-system1.74.0 libboost-atomic1.74.0
)
stamp="$SYSROOT/.complete"
if [ ! -f "$stamp" ]; then
  work=$(download_armel "${ARMEL_DEBS[@]}")
  $SUDO mkdir -p "$SYSROOT"
  for deb in "$work"/*.deb; do $SUDO dpkg -x "$deb" "$SYSROOT"; done
  rm -rf "$work"
  $SUDO touch "$stamp"
fi

# The clean Debian roots (in /var/cache/qvkit-deb, or $QV_DEB_CACHE): the base root, where the
# package tests install the packages with apt, and the build root with the source package's
# Build-Depends for amd64 and armel (multiarch), where scripts/package.sh builds them. Each is made
# again only when what it is made from changes.
# shellcheck source=scripts/debian-root.sh
source "$(dirname "$0")/debian-root.sh"
if [ "$(id -u)" -ne 0 ]; then
  $SUDO bash -c 'source "$1"; qv_root_make base "$2" && qv_root_make build "$2"' _ \
    "$QV_DEB_ROOT_SCRIPT" "$(cd "$(dirname "$0")/.." && pwd)"
else
  qv_root_make base "$(cd "$(dirname "$0")/.." && pwd)"
  qv_root_make build "$(cd "$(dirname "$0")/.." && pwd)"
fi
echo "dependencies ready (armel sysroot: $SYSROOT, Debian roots: $QV_DEB_CACHE)"
