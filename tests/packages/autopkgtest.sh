#!/usr/bin/env bash
# Runs in the tests' sandbox (tests/packages/run.sh starts it with qvsandbox): runs the
# autopkgtests of debian/tests with autopkgtest itself, its chroot runner on a throw-away overlay of
# the clean Debian root (scripts/debian-root.sh), against the amd64 upload. The NIC keeper's check
# runs on the tests' stand-in PTP hardware clock (the interface qvfake0 of the preloaded fake clock),
# so no test is skipped. Prints a PASS/FAIL line per test with the test's own lines, indented, and
# autopkgtest's log on a failure.
# Usage: autopkgtest.sh CHANGES FAKE_PHC
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/packages/checks.sh
source "$here/checks.sh"
# shellcheck source=scripts/debian-root.sh
source "$here/../../scripts/debian-root.sh"
changes="$1"
fake_phc="$2"

qv_root_mount "$QV_DEB_CACHE/base" || exit 1
qv_root_archives
trap qv_root_keep_archives EXIT
# In the sandbox's scratch directory, which goes with it.
output="$QVSANDBOX_SCRATCH/autopkgtest"
mkdir "$output"
log="$output/log"
(cd "$(dirname "$changes")" && autopkgtest --no-built-binaries --output-dir "$output/results" \
    --copy "$fake_phc:/tmp/fake_phc.so" --env QVKIT_PHC_INTERFACE=qvfake0 --env QVKIT_PHC_PRELOAD=/tmp/fake_phc.so \
    "$(basename "$changes")" -- chroot "$QV_ROOT") >"$log" 2>&1
status=$?
summary=$(cat "$output/results/summary" 2>/dev/null)
if [ -z "$summary" ]; then
    echo "FAIL autopkgtest ran no test (exit status $status)"
    sed 's/^/     /' "$log"
    exit 0
fi
while read -r test result detail; do
    if [ "$result" = PASS ]; then
        echo "PASS autopkgtest $test"
        sed 's/^/     /' "$output/results/$test-stdout" 2>/dev/null
    else
        echo "FAIL autopkgtest $test: $result $detail"
        sed 's/^/     /' "$output/results/$test-stdout" "$output/results/$test-stderr" 2>/dev/null
    fi
done <<<"$summary"
if [ "$status" -ne 0 ]; then
    echo "FAIL autopkgtest exits with $status"
    tail -n 40 "$log" | sed 's/^/     /'
fi
