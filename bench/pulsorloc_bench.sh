#!/usr/bin/env bash
# Whole-process cost of pulsorloc: wall time of complete runs (fork, exec, loader, static
# initialisers, work, exit) of `pulsorloc`, `pulsorloc --json` and `pulsorloc --location runtimeDir`,
# side by side with systemd-path and a static C program that prints twelve lines (the floor), and
# instruction counts under callgrind. Goal: pulsorloc within 2x the floor's wall time.
#
# Usage: bench/pulsorloc_bench.sh [PULSORLOC] (default: build/native/tools/pulsorloc/pulsorloc, the
# program of `scripts/build.sh native`)
# Environment: QV_BENCH_ROUNDS (default 10) rounds of QV_BENCH_RUNS (default 300) runs of every
# command. The commands take turns round by round, so a drifting machine load affects them alike;
# the ratio to the floor is taken per round and reported as the median over the rounds.
# Runs on the machine as it is (no sandbox): the layout found there is the one measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pulsorloc="$(realpath "${1:-$root/build/native/tools/pulsorloc/pulsorloc}")"
rounds="${QV_BENCH_ROUNDS:-10}"
runs="${QV_BENCH_RUNS:-300}"
python="$(command -v python3)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -static -O2 -o "$work/floor" "$root/bench/pulsorloc_floor.c"

names=(floor pulsorloc "pulsorloc --json" "pulsorloc --location runtimeDir")
commands=("$work/floor" "$pulsorloc" "$pulsorloc --json" "$pulsorloc --location runtimeDir")
if command -v systemd-path >/dev/null; then
  names+=(systemd-path)
  commands+=("$(command -v systemd-path)")
fi

echo "== wall time per run: $rounds rounds x $runs runs of each command"
for ((round = 0; round < rounds; round++)); do
  if command -v hyperfine >/dev/null; then
    # Its outlier warnings are expected on a busy machine; its errors are shown.
    hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$work/round$round.json" \
      "${commands[@]}" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
  else
    # Without hyperfine: spawn and wait, timed around each run.
    "$python" - "$runs" "$work/round$round.json" "${commands[@]}" <<'PY'
import json, os, sys, time
runs, out, commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
null = os.open(os.devnull, os.O_WRONLY)
results = []
for command in commands:
    argv = command.split()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        os.waitpid(pid, 0)
        times.append(time.perf_counter() - start)
    results.append({"command": command, "times": times, "mean": sum(times) / len(times)})
json.dump({"results": results}, open(out, "w"))
PY
  fi
done
"$python" - "$work" "$rounds" "${names[@]}" <<'PY'
import json, statistics, sys
work, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
per_round = [json.load(open("%s/round%d.json" % (work, r)))["results"] for r in range(rounds)]
print("%-34s %10s %10s %14s" % ("program", "mean us", "median us", "x floor (median of rounds)"))
for i, name in enumerate(names):
    times = [t for results in per_round for t in results[i]["times"]]
    ratios = [results[i]["mean"] / results[0]["mean"] for results in per_round]
    print("%-34s %10.1f %10.1f %14.2f   (rounds: %.2f .. %.2f)" % (
        name, statistics.mean(times) * 1e6, statistics.median(times) * 1e6, statistics.median(ratios),
        min(ratios), max(ratios)))
PY

if command -v valgrind >/dev/null; then
  echo
  echo "== instructions per run (valgrind --tool=callgrind, whole process incl. loader)"
  for i in "${!commands[@]}"; do
    read -r -a argv <<<"${commands[$i]}"
    count="$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${argv[@]}" 2>&1 >/dev/null |
             sed -n 's/.*Collected : \([0-9]*\).*/\1/p')"
    printf '%-34s %12s\n' "${names[$i]}" "$count"
  done
fi
