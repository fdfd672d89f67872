#!/usr/bin/env bash
# Whole-process cost of pulsorloc: wall time of complete runs (fork, exec, loader, static
# initialisers, work, exit) of `pulsorloc`, `pulsorloc --json` and `pulsorloc --location runtimeDir`,
# side by side with two references and systemd-path, and instruction counts under callgrind.
# References: "floor", a static C program that prints the lines that pulsorloc prints on
# this machine; "dynamic", a dynamically linked C program that makes the same dlopen attempt for the
# relocation library and prints them. The script fails when a reference prints other bytes than
# pulsorloc (a relocation library or /etc/quovant/share/share.dir changes pulsorloc's lines, not
# theirs). Goals: at most 250k instructions for `pulsorloc`, and at most 1.15x the dynamic
# reference's time.
#
# Usage: bench/pulsorloc_bench.sh [PULSORLOC] (default: build/native/tools/pulsorloc/pulsorloc, the
# program of `scripts/build.sh native`)
# Environment: QV_BENCH_ROUNDS (default 10) rounds of QV_BENCH_RUNS (default 300) runs of every
# command. The commands take turns run by run, so a drifting machine load affects them alike; each
# turn gives one pair of runs of any two commands, and a ratio is the median over all pairs (the
# report says how many), which one slow run cannot move.
# Runs on the machine as it is (no sandbox): the layout found there is the one measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pulsorloc="$(realpath "${1:-$root/build/native/tools/pulsorloc/pulsorloc}")"
rounds="${QV_BENCH_ROUNDS:-10}"
runs="${QV_BENCH_RUNS:-300}"
python="$(command -v python3)"
helper="$root/bench/pulsorloc_bench.py"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -static -O2 -o "$work/floor" "$root/bench/pulsorloc_floor.c"
cc -O2 -o "$work/dynamic" "$root/bench/pulsorloc_dynamic.c"

# A reference is a floor only while it prints what pulsorloc prints here.
"$pulsorloc" >"$work/pulsorloc.out"
for reference in floor dynamic; do
  "$work/$reference" >"$work/$reference.out"
  if ! cmp -s "$work/pulsorloc.out" "$work/$reference.out"; then
    echo "pulsorloc_bench: the $reference reference prints other bytes than $pulsorloc:" >&2
    diff "$work/pulsorloc.out" "$work/$reference.out" >&2 || true
    echo "(the references print pulsorloc's built-in directories: no relocation library, no share.dir)" >&2
    exit 1
  fi
done

# Command i is the array command_i; names[i] is its name. The floor comes first.
names=()
add_command() {
  local -n argv="command_${#names[@]}"
  names+=("$1")
  shift
  # shellcheck disable=SC2034 # argv is the command's array (a name reference), read by the loops below
  argv=("$@")
}
add_command floor "$work/floor"
add_command dynamic "$work/dynamic"
add_command pulsorloc "$pulsorloc"
add_command "pulsorloc --json" "$pulsorloc" --json
add_command "pulsorloc --location runtimeDir" "$pulsorloc" --location runtimeDir
if command -v systemd-path >/dev/null; then
  add_command systemd-path "$(command -v systemd-path)"
fi

echo "== wall time per run: $rounds rounds x $runs runs of each command"
arguments=()
for i in "${!names[@]}"; do
  words="command_${i}[@]"
  arguments+=(-- "${!words}")
done
for ((round = 0; round < rounds; round++)); do
  # Spawn and wait, timed around each run; the commands take turns run by run, so that a busy
  # machine slows them alike (timing each command's runs in one block, as hyperfine does, lets a
  # change of load fall on one command only).
  "$python" "$helper" time "$runs" "$work/round$round.json" "${arguments[@]}"
done
"$python" "$helper" report "$work" "$rounds" "${names[@]}"

if command -v valgrind >/dev/null; then
  echo
  echo "== instructions per run (valgrind --tool=callgrind, whole process incl. loader)"
  for i in "${!names[@]}"; do
    words="command_${i}[@]"
    count="$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${!words}" 2>&1 >/dev/null |
             sed -n 's/.*Collected : \([0-9]*\).*/\1/p')"
    printf '%-34s %12s\n' "${names[$i]}" "$count"
  done
fi
