# Shared by the package tests (sourced): check runs one named check and prints "ok   NAME" or
# "FAIL NAME" with the command's output; equals compares a command's output; counts are kept in
# passed and failed.
passed=0
failed=0

# check NAME COMMAND...
check() {
    local name="$1" output
    shift
    if output=$("$@" 2>&1); then
        echo "ok   $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        printf '%s\n' "$output" | sed 's/^/     /'
        failed=$((failed + 1))
    fi
}

# equals WANT COMMAND...: the command succeeds and prints exactly WANT.
equals() {
    local want="$1" got
    shift
    got=$("$@") || return 1
    if [ "$got" != "$want" ]; then
        echo "got:  $got"
        echo "want: $want"
        return 1
    fi
}

# count_results: passes ok/FAIL lines through (from a script run in the tests' sandbox) and counts
# them; the sandbox's own message (it could not be made, the script could not run) is a failure.
count_results() {
    local line
    while IFS= read -r line; do
        case "$line" in
        "ok   "*) passed=$((passed + 1)) ;;
        "FAIL "* | "qvsandbox: "*) failed=$((failed + 1)) ;;
        esac
        printf '%s\n' "$line"
    done
}
