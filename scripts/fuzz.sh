#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang with ASan + UBSan) and runs them.
# Usage: scripts/fuzz.sh [TARGET] [SECONDS]
#   TARGET   a target of fuzz/CMakeLists.txt without its fuzz_ prefix (json_reader, ...), or all
#            (default all: every target at once, the cores shared among them)
#   SECONDS  how long each target runs (default 600)
# Environment:
#   QV_FUZZ_JOBS  cores to use (default: all of them)
#   QV_FUZZ_DIR   where corpora and findings are kept, outside the tree (default /var/tmp/qvkit-fuzz):
#                 DIR/TARGET/corpus grows from run to run; DIR/TARGET/findings holds crash-*, leak-*,
#                 timeout-* and oom-* inputs, DIR/TARGET/log the fuzzer's output.
# The committed seeds (fuzz/corpus/TARGET) are read, never written. Exits 1 when any target found
# something, after every target has finished.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-all}"
seconds="${2:-600}"
jobs="${QV_FUZZ_JOBS:-$(nproc)}"
work="${QV_FUZZ_DIR:-/var/tmp/qvkit-fuzz}"
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
source "$root/scripts/fuzz-targets.sh"
select_fuzz_targets "$target" "$build"
cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null

# Each target gets its share of the cores, one at least.
per_target=$(( jobs / ${#targets[@]} ))
if [ "$per_target" -lt 1 ]; then per_target=1; fi

run_target() {
  local name="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  # Any crash, leak, timeout or excess of memory ends the run as a finding.
  "$build/fuzz/fuzz_$name" "$dir/corpus" "$root/fuzz/corpus/$name" \
    -fork="$per_target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" >"$dir/log" 2>&1
}

pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  name="${targets[$i]}"
  dir="$work/$name"
  if wait "${pids[$i]}" && [ -z "$(ls -A "$dir/findings")" ]; then
    summary="$(grep -E '^#[0-9]+: cov:' "$dir/log" | tail -1 || true)"
    echo "PASS fuzz $name: no finding in $seconds s ($summary)"
  else
    status=1
    echo "FAIL fuzz $name: a finding (log: $dir/log, inputs: $dir/findings)" >&2
    grep -E 'ERROR|invariant broken|SUMMARY' "$dir/log" | head -20 >&2 || true
  fi
done
exit "$status"
