#!/usr/bin/env bash
# Installs everything the builds and tests need on Debian 12: host toolchain and libraries, the
# 32-bit ARM cross toolchain with qemu-user, an armel sysroot holding Boost, the packaging tools,
# the clean Debian roots in which the packages are built and installed (scripts/debian-root.sh),
# and for the VM stage QEMU from backports with the Debian kernels and packages its guests boot.
# Safe to re-run.
#   --run   only what a native build of the deliverables needs (scripts/run.sh)
set -euo pipefail

SYSROOT="${QV_ARMEL_SYSROOT:-/opt/qvkit/armel-sysroot}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# One run at a time on this machine (a run in another clone may be under way): a second one waits,
# then finds everything in place.
lock=/run/lock/qvkit-install-deps.lock
# shellcheck disable=SC2016 # sh expands its own arguments
[ -e "$lock" ] || $SUDO sh -c 'mkdir -p /run/lock && touch "$1" && chmod 644 "$1"' _ "$lock"
exec {lock_fd}<"$lock"
if ! flock -n "$lock_fd"; then
  echo "install-deps: waiting for another run of install-deps on this machine" >&2
  flock "$lock_fd"
fi

# apt_get ARGUMENT...: apt-get (as root) that waits for another apt instead of failing: for the
# package database's lock up to 10 minutes (DPkg::Lock::Timeout), and for the other locks (the
# lists' of an update, the archives') by trying again every 5 s, as long.
apt_get() {
  local err status try
  err=$(mktemp)
  for try in $(seq 120); do
    status=0
    $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$err" || status=$?
    if [ "$status" -ne 0 ] && [ "$try" -lt 120 ] && grep -q 'Could not get lock' "$err"; then
      if [ "$try" -eq 1 ]; then echo "install-deps: waiting: $(grep -m 1 'Could not get lock' "$err")" >&2; fi
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$status"
  done
}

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
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    apt_get update
    apt_get install -y --no-install-recommends "${missing[@]}"
  fi
}

# download_armel PACKAGE...: downloads the armel packages into a new folder and prints its path. As
# root, apt fetches as the user _apt, which must be able to write there (mktemp's 0700 folder would
# make apt warn and download unsandboxed).
download_armel() {
  local folder
  if ! dpkg --print-foreign-architectures | grep -x armel >/dev/null; then
    $SUDO dpkg --add-architecture armel
  fi
  apt_get update >&2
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
# scripts/lint.sh checks every shell file with shellcheck.
PACKAGES+=(shellcheck)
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
# The VM stage's initramfs (tests/vm/image.sh): busybox for the x86-64 guest, cpio, depmod (kmod)
# for the kernel modules' order, xz for compressed modules. QEMU comes from backports (below).
VM_PACKAGES=(busybox-static cpio kmod xz-utils)

install_missing "${RUN_PACKAGES[@]}" "${PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
  "${VM_PACKAGES[@]}"

# A comma-decimal locale for the reader's locale-independence test.
if ! locale -a 2>/dev/null | grep -i '^de_DE\.utf8$' >/dev/null; then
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
  # shellcheck disable=SC2016 # bash expands its own arguments
  $SUDO bash -ec 'source "$1"; qv_root_make base "$2"; qv_root_make build "$2"' _ \
    "$QV_DEB_ROOT_SCRIPT" "$(cd "$(dirname "$0")/.." && pwd)"
else
  qv_root_make base "$(cd "$(dirname "$0")/.." && pwd)"
  qv_root_make build "$(cd "$(dirname "$0")/.." && pwd)"
fi

# The VM stage (tests/vm/): QEMU 8.0 or later (for -device igb) from the release's backports suite,
# the tools that build the guests' initramfs, and Debian packages that the guests boot or unpack,
# kept in a cache outside the tree: the kernels (amd64, and armhf's armmp for the ARM guest),
# linuxptp and busybox-static for armel. Each cached package is <role>.deb there; the manifest
# holds the package and version of each role, so a newer kernel is fetched when Debian has one.
VM_CACHE="${QV_VM_CACHE:-/var/cache/qvkit-vm}"
CODENAME=$(. /etc/os-release && echo "$VERSION_CODENAME")
BACKPORTS_SOURCE=/etc/apt/sources.list.d/qvkit-backports.sources

# debian_source: prints "URI SIGNED-BY" (SIGNED-BY may be empty) of each enabled apt source that
# serves the release's own suite, deb822 files first.
debian_source() {
  qv_apt_suites | awk -v suite="$CODENAME" '$2 == suite { print $1, ($3 == "-" ? "" : $3) }'
}

# The backports suite, on the same URI as the machine's own source, unless a source has it already.
# Backports' packages are never candidates by default (priority 100): only what is installed
# from there with -t comes from there.
vm_backports_source() {
  local uri signed text
  if grep -rqsE "^[^#]*[[:space:]]$CODENAME-backports([[:space:]]|$)" /etc/apt/sources.list /etc/apt/sources.list.d/ \
    --include='*.list' --include='*.sources' --exclude="$(basename "$BACKPORTS_SOURCE")"; then
    return 0
  fi
  read -r uri signed < <(debian_source | head -n 1) || true
  if [ -z "${uri:-}" ]; then
    echo "install-deps: no apt source of $CODENAME found, cannot add $CODENAME-backports" >&2
    return 1
  fi
  text="Types: deb
URIs: $uri
Suites: $CODENAME-backports
Components: main"
  if [ -n "${signed:-}" ]; then text+="
Signed-By: $signed"; fi
  if [ "$(cat "$BACKPORTS_SOURCE" 2>/dev/null)" != "$text" ]; then
    echo "$text" | $SUDO tee "$BACKPORTS_SOURCE" >/dev/null
    apt_get update
  fi
}

# qemu_recent PACKAGE: the package is installed in version 8.0 or later.
qemu_recent() {
  local version
  version=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) || return 1
  dpkg --compare-versions "$version" ge 1:8.0
}

# kernel_of META: the kernel package that the meta-package META (NAME or NAME:ARCH) depends on now.
kernel_of() {
  apt-cache depends "$1" 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { sub(/:.*/, "", $2); print $2; exit }'
}

# vm_roles: prints "ROLE PACKAGE:ARCH" for every package of the cache.
vm_roles() {
  local amd64 armhf
  amd64=$(kernel_of linux-image-amd64)
  armhf=$(kernel_of linux-image-armmp:armhf)
  if [ -z "$amd64" ] || [ -z "$armhf" ]; then
    echo "install-deps: no kernel found for linux-image-amd64 or linux-image-armmp:armhf" >&2
    return 1
  fi
  echo "kernel-amd64 $amd64:amd64"
  echo "kernel-armhf $armhf:armhf"
  echo "linuxptp-amd64 linuxptp:amd64"
  echo "busybox-armel busybox-static:armel"
}

# vm_wanted: the manifest the cache should have: "ROLE PACKAGE VERSION ARCH" lines.
vm_wanted() {
  local role spec version
  vm_roles | while read -r role spec; do
    version=$(apt-cache show --no-all-versions "$spec" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    echo "$role ${spec%:*} ${version:-none} ${spec#*:}"
  done
}

# The armhf lists give the ARM guest's kernel; nothing is installed from armhf, so apt's installs of
# the host's own packages are not affected.
vm_cache() {
  local wanted role name version arch folder updated=0
  if ! dpkg --print-foreign-architectures | grep -x armhf >/dev/null; then
    $SUDO dpkg --add-architecture armhf
    apt_get update
    updated=1
  fi
  wanted=$(vm_wanted)
  if [ "$(cat "$VM_CACHE/manifest" 2>/dev/null)" = "$wanted" ] && ! grep -q ' none ' <<<"$wanted"; then
    return 0
  fi
  if [ "$updated" -eq 0 ]; then
    apt_get update
    wanted=$(vm_wanted)
  fi
  $SUDO mkdir -p "$VM_CACHE"
  while read -r role name version arch; do
    if [ "$version" = none ]; then
      echo "install-deps: $name:$arch is not available" >&2
      return 1
    fi
    if grep -qx "$role $name $version $arch" "$VM_CACHE/manifest" 2>/dev/null && [ -f "$VM_CACHE/$role.deb" ]; then
      continue
    fi
    folder=$(mktemp -d)
    if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then chown _apt "$folder"; fi
    (cd "$folder" && apt-get download "$name:$arch=$version")
    $SUDO mv "$folder"/*.deb "$VM_CACHE/$role.deb"
    rm -rf "$folder"
  done <<<"$wanted"
  echo "$wanted" | $SUDO tee "$VM_CACHE/manifest" >/dev/null
}

# Debian's armel runtime packages that the kit's armel files need, each unpacked with its control
# files into a folder of its own: the ARM guest of the VM stage is made of them (tests/vm/image.sh
# checks that they hold every package the armel packages' Depends name). The stamp holds the list,
# so a changed list is fetched anew.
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

vm_backports_source
if ! qemu_recent qemu-system-x86 || ! qemu_recent qemu-system-arm; then
  apt_get update
  apt_get install -y --no-install-recommends -t "$CODENAME-backports" qemu-system-x86 qemu-system-arm
fi
vm_cache

echo "dependencies ready (armel sysroot: $SYSROOT, Debian roots: $QV_DEB_CACHE, armel runtime: $RUNTIME, VM cache: $VM_CACHE)"
