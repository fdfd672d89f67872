#!/usr/bin/env bash
# Whole-process cost of pulsorloc: wall time of complete runs (fork, exec, loader, static
# initialisers, work, exit) of `pulsorloc`, `pulsorloc --json` and `pulsorloc --location runtimeDir`,
# side by side with systemd-path and a static C program that prints twelve lines (the floor), and
# instruction counts under callgrind. Goal: pulsorloc within 2x the floor's wall time.
#
# Usage: bench/pulsorloc_bench.sh [PULSORLOC] (default: build-loc/tools/pulsorloc/pulsorloc)
# Environment: QV_BENCH_RUNS (default 3000), QV_BENCH_WARMUP (default 300).
# Runs on the machine as it is (no sandbox): the layout found there is the one measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pulsorloc="$(realpath "${1:-$root/build-loc/tools/pulsorloc/pulsorloc}")"
runs="${QV_BENCH_RUNS:-3000}"
warmup="${QV_BENCH_WARMUP:-300}"
python="$(command -v python3)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -static -O2 -o "$work/floor" "$root/bench/pulsorloc_floor.c"

names=(floor pulsorloc "pulsorloc --json" "pulsorloc --location runtimeDir" systemd-path)
commands=("$work/floor" "$pulsorloc" "$pulsorloc --json" "$pulsorloc --location runtimeDir")
if command -v systemd-path >/dev/null; then
  commands+=("$(command -v systemd-path)")
else
  names=("${names[@]:0:4}")
fi

echo "== wall time per run ($runs runs each after $warmup warm-up runs; ratio to the floor)"
if command -v hyperfine >/dev/null; then
  # Its outlier warnings are expected on a busy machine; its errors are shown.
  hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$work/times.json" \
    "${commands[@]}" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
else
  # Paired loop: the commands take turns, so drift of the machine affects all alike.
  "$python" - "$runs" "$warmup" "$work/times.json" "${commands[@]}" <<'PY'
import json, subprocess, sys, time
runs, warmup, out, commands = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
times = {c: [] for c in commands}
for i in range(warmup + runs):
    for c in commands:
        start = time.perf_counter()
        subprocess.run(c.split(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if i >= warmup:
            times[c].append(time.perf_counter() - start)
results = [{"command": c, "times": t, "mean": sum(t) / len(t), "median": sorted(t)[len(t) // 2]}
           for c, t in times.items()]
json.dump({"results": results}, open(out, "w"))
PY
fi
"$python" - "$work/times.json" "${names[@]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
names = sys.argv[2:]
floor = results[0]
print("%-34s %10s %10s %8s %8s" % ("program", "mean us", "median us", "mean x", "median x"))
for name, r in zip(names, results):
    median = r.get("median", statistics.median(r["times"]))
    print("%-34s %10.1f %10.1f %8.2f %8.2f" % (name, r["mean"] * 1e6, median * 1e6, r["mean"] / floor["mean"],
                                              median / floor.get("median", statistics.median(floor["times"]))))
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
