# shellcheck shell=bash
# Shared by the package tests (sourced): the installed-package checks' own helpers (check, equals,
# finish, no_clock; see debian/tests/checks.sh), and count_results for scripts run in the sandbox.
# shellcheck source=debian/tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../debian/tests/checks.sh"

# count_results: passes PASS/FAIL lines through (from a script run in the tests' sandbox) and counts
# them; the sandbox's own message (it could not be made, the script could not run) is a failure.
count_results() {
    local line
    while IFS= read -r line; do
        case "$line" in
        "PASS "*) passed=$((passed + 1)) ;;
        "FAIL "* | "qvsandbox: "*) failed=$((failed + 1)) ;;
        esac
        printf '%s\n' "$line"
    done
}
