#!/usr/bin/env bash
# House rules the compiler does not check: every C and C++ file is formatted by the root
# .clang-format, and every if/for/while/else body has braces (clang-format 14 cannot insert them,
# so clang-tidy's readability-braces-around-statements checks it). `--fix` applies both instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
db="$root/build/lint"
cmake -S "$root" -B "$db" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQV_BENCHMARKS=ON >/dev/null
folders="$root/(common|plugins|tools|tests|bench|examples|fuzz)/"
tidy=(run-clang-tidy -p "$db" -quiet -j "${QV_JOBS:-$(nproc)}"
      -checks='-*,readability-braces-around-statements' -header-filter="$folders.*")

if [ "$fix" -eq 1 ]; then
  "${tidy[@]}" -fix "$folders" >/dev/null
  clang-format -i "${files[@]}"
  exit 0
fi

status=0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "lint: files differ from .clang-format (scripts/lint.sh --fix formats them)" >&2
  status=1
fi
"${tidy[@]}" "$folders" >"$db/tidy.log" 2>&1 || { cat "$db/tidy.log" >&2; exit 1; }
if grep -q '\[readability-braces-around-statements\]' "$db/tidy.log"; then
  grep -A2 '\[readability-braces-around-statements\]' "$db/tidy.log" >&2
  echo "lint: a control statement's body lacks braces (scripts/lint.sh --fix adds them)" >&2
  status=1
fi
exit "$status"
