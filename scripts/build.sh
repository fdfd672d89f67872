#!/usr/bin/env bash
# Configures and builds one of the three builds: native (Release), asan (ASan + UBSan), arm (cross).
# Usage: scripts/build.sh native|asan|arm [build-dir]
set -euo pipefail
kind="${1:?usage: build.sh native|asan|arm [build-dir]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${2:-$root/build/$kind}"
jobs="${QV_JOBS:-$(nproc)}"

case "$kind" in
  native) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON) ;;
  arm)    args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabi.cmake") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
