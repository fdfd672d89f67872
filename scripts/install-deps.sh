#!/usr/bin/env bash
# Installs everything the builds and tests need on Debian 12: host toolchain and libraries, the
# 32-bit ARM cross toolchain with qemu-user, and an armel sysroot holding Boost. Safe to re-run.
set -euo pipefail

SYSROOT="${QV_ARMEL_SYSROOT:-/opt/qvkit/armel-sysroot}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential g++ cmake make pkg-config git ca-certificates
  libboost-program-options1.74-dev libboost-filesystem1.74-dev libboost-system1.74-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  g++-arm-linux-gnueabi qemu-user
  python3 jq util-linux iproute2 linuxptp locales procps
  valgrind hyperfine systemd clang-format lld
)
# qvtk's tests: its bash completion runs under the bash-completion framework.
QVTK_PACKAGES=(bash-completion)
PACKAGES+=("${QVTK_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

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
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
  fi
  $SUDO apt-get update
  work=$(mktemp -d)
  (cd "$work" && apt-get download "${ARMEL_DEBS[@]/%/:armel}")
  $SUDO mkdir -p "$SYSROOT"
  for deb in "$work"/*.deb; do $SUDO dpkg -x "$deb" "$SYSROOT"; done
  rm -rf "$work"
  $SUDO touch "$stamp"
fi
echo "dependencies ready (armel sysroot: $SYSROOT)"
