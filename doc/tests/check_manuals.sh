#!/usr/bin/env bash
# Every manual in the given folder formats with groff and man without a single warning.
# Usage: check_manuals.sh DIR
set -uo pipefail
dir="${1:?usage: check_manuals.sh DIR}"
failed=0
checked=0
for page in "$dir"/*.[1-9]; do
    [ -e "$page" ] || continue
    checked=$((checked + 1))
    out=$(
        groff -man -ww -z "$page" 2>&1
        MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null
    )
    if [ -n "$out" ]; then
        echo "FAIL $page: groff or man warns"
        printf '%s\n' "$out" | sed 's/^/     /'
        failed=$((failed + 1))
    else
        echo "PASS $page"
    fi
done
if [ "$checked" -eq 0 ]; then
    echo "no manual found in $dir"
    exit 1
fi
echo "$((checked - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
