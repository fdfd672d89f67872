#!/usr/bin/env bash
# House rules the compiler does not check: every C and C++ file is formatted by the root
# .clang-format, and every if/for/while/else body has braces (clang-format 14 cannot insert them,
# so clang-tidy's readability-braces-around-statements checks it). `--fix` applies both instead.
# And every shell file (by its extension, its shebang or a shell directive for shellcheck) passes
# without a single shellcheck finding.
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
# The tree's files, tracked or new (not ignored), that exist.
tree_files() {
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    if [ -f "$f" ]; then printf '%s\0' "$f"; fi
  done
}
# The shell files among them: by extension, by a shell's shebang, or by shellcheck's shell directive.
shell_files() {
  tree_files | xargs -0 awk 'FNR == 1 {
      if (FILENAME ~ /\.(sh|bash)$/ || /^#!.*[\/ ](ba|da|a)?sh([[:space:]]|$)/) print FILENAME
      nextfile
    }'
  tree_files | xargs -0 grep -l '^# shellcheck shell=' || true
}
mapfile -t shells < <(shell_files | sort -u)
if ! shellcheck --external-sources "${shells[@]}"; then
  echo "lint: shellcheck finds the above in the shell files" >&2
  status=1
fi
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
