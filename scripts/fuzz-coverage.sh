#!/usr/bin/env bash
# Line and region coverage of the code each fuzz target aims at, from its grown corpus: builds the
# targets with clang's source coverage (build/fuzz-cov), replays $QV_FUZZ_DIR/TARGET/corpus and the
# committed seeds once, and prints llvm-cov's report for the target's source files.
# Usage: scripts/fuzz-coverage.sh [TARGET|all]     (QV_FUZZ_DIR as for scripts/fuzz.sh)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-all}"
work="${QV_FUZZ_DIR:-/var/tmp/qvkit-fuzz}"
build="$root/build/fuzz-cov"
jobs="${QV_FUZZ_JOBS:-$(nproc)}"
coverage="-fprofile-instr-generate -fcoverage-mapping"


CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DCMAKE_C_FLAGS="$coverage" -DCMAKE_CXX_FLAGS="$coverage" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
# The targets, with the files each aims at and the keeper it loads, as the build lists them.
source "$root/scripts/fuzz-targets.sh"
select_fuzz_targets "$target" "$build"
cmake --build "$build" -j "$jobs" --target fuzz_all >/dev/null

for name in "${targets[@]}"; do
  profiles="$(mktemp -d)"
  mkdir -p "$work/$name/corpus"
  # A replay that stops early (an input that fails here) would understate the coverage. Leaks are
  # not looked for: the profile runtime of each instrumented library keeps its file name for good.
  if ! ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$profiles/%m-%p.profraw" "$build/fuzz/fuzz_$name" -runs=0 \
    -artifact_prefix="$profiles/" "$work/$name/corpus" "$root/fuzz/corpus/$name" >"$profiles/log" 2>&1; then
    echo "replay of $name stopped early:" >&2
    tail -20 "$profiles/log" >&2
    exit 1
  fi
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  objects=("$build/fuzz/fuzz_$name")
  if [ "${fuzz_plugins[$name]}" != - ]; then objects+=(-object "${fuzz_plugins[$name]}"); fi
  paths=()
  for s in ${fuzz_covers[$name]}; do paths+=("$root/$s"); done
  echo "=== $name"
  llvm-cov report "${objects[@]}" -instr-profile="$profiles/merged.profdata" "${paths[@]}" |
    sed "s|$root/||"
  rm -rf "$profiles"
done
