#!/usr/bin/env bash
# Writes tools/pulsorloc/startup_order.txt: the symbols of the functions that the benchmarked runs of
# pulsorloc (no arguments, --json, --location runtimeDir) execute, as callgrind sees them, with the
# program's entry code first. The x86-64 link places the sections holding them side by side, so that a
# run touches fewer 64 KB windows of the code. Rerun after a change of what start-up executes (new
# code in the start-up path, another Boost or libstdc++); stale names are skipped by the linker.
#
# Usage: tools/pulsorloc/startup_order.sh [PULSORLOC] (default: build/native/tools/pulsorloc/pulsorloc)
set -euo pipefail
export LC_ALL=C # one sorted order, whatever the caller's locale
root="$(cd "$(dirname "$0")/../.." && pwd)"
pulsorloc="$(realpath "${1:-$root/build/native/tools/pulsorloc/pulsorloc}")"
out="$root/tools/pulsorloc/startup_order.txt"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
runs=(0 1 2)
# shellcheck disable=SC2034 # each run's arguments, read through ${!argv} below
declare -a arguments_0=() arguments_1=(--json) arguments_2=(--location runtimeDir)
for i in "${runs[@]}"; do
  argv="arguments_${i}[@]"
  valgrind --tool=callgrind --callgrind-out-file="$work/run$i.out" --demangle=no --compress-strings=no \
    --compress-pos=no "$pulsorloc" "${!argv}" >/dev/null 2>&1
done

# Functions of the program's own object; callgrind names the ones without a symbol by address, which
# addr2line turns into the crt symbol that holds them.
functions() {
  awk -v binary="$pulsorloc" '/^ob=/ { ob = substr($0, 4) } /^fn=/ && ob == binary { print substr($0, 4) }' \
    "$work"/run*.out | sort -u | while read -r name; do
    case "$name" in
      "(below main)") ;;
      0x*) addr2line -f -e "$pulsorloc" "$name" | head -n 1 ;;
      *) echo "$name" ;;
    esac
  done
}
{
  echo _start
  functions | grep -v -x -e _start -e '??' | sort -u
} >"$out"
echo "wrote $(wc -l <"$out") symbols to $out"
