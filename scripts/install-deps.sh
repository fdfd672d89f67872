#!/usr/bin/env bash
# Installs everything the builds and tests need on Debian 12: host toolchain and libraries, the
# 32-bit ARM cross toolchain with qemu-user, an armel sysroot holding Boost, and the packaging
# tools with Debian's armel runtime packages. Safe to re-run.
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
# qvbench compares the JSON reader with simdjson's too (left out of qvbench where it is missing).
PACKAGES+=(libsimdjson-dev)
# qvtk's tests: its bash completion runs under the bash-completion framework.
QVTK_PACKAGES=(bash-completion)
PACKAGES+=("${QVTK_PACKAGES[@]}")
# Packages, manuals and completion: building and checking the .deb files, groff and man for the
# manual check, bash-completion for the completion test.
PACKAGING_PACKAGES=(dpkg-dev fakeroot lintian binutils-arm-linux-gnueabi groff-base man-db bash-completion)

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

# Boost for armel. The armel packages cannot be installed through multiarch here (their versions lag
# the amd64 security updates), so they are downloaded and unpacked into a sysroot of our own.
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

# Debian's armel runtime packages that our armel files need, each unpacked with its control files
# into a folder of its own: dpkg-shlibdeps takes the armel packages' dependencies from them
# (scripts/package.sh), and together they make the plain armel root on which the package tests run
# the ARM programs. The stamp holds the list, so a changed list is fetched anew.
RUNTIME="${QV_ARMEL_RUNTIME:-/opt/qvkit/armel-runtime}"
ARMEL_RUNTIME_DEBS=(libc6 libstdc++6 libgcc-s1 libboost-filesystem1.74.0)
if [ "$(cat "$RUNTIME/.complete" 2>/dev/null)" != "${ARMEL_RUNTIME_DEBS[*]}" ]; then
  work=$(download_armel "${ARMEL_RUNTIME_DEBS[@]}")
  $SUDO rm -rf "$RUNTIME"
  for deb in "$work"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    $SUDO mkdir -p "$RUNTIME/$name"
    $SUDO dpkg-deb -R "$deb" "$RUNTIME/$name"
  done
  rm -rf "$work"
  echo "${ARMEL_RUNTIME_DEBS[*]}" | $SUDO tee "$RUNTIME/.complete" >/dev/null
fi
echo "dependencies ready (armel sysroot: $SYSROOT, armel runtime: $RUNTIME)"
