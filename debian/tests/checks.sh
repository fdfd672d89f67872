# shellcheck shell=bash
# Shared by the tests (sourced): check NAME COMMAND... runs one check and prints "PASS NAME" or
# "FAIL NAME" with the command's output indented below; equals WANT COMMAND... compares a command's output;
# finish prints "N passed, M failed" and gives the exit status.
passed=0
failed=0
check() {
    local name="$1" output
    shift
    if output=$("$@" 2>&1); then
        echo "PASS $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        printf '%s\n' "$output" | sed 's/^/     /'
        failed=$((failed + 1))
    fi
}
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
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
# Runs a command without CAP_SYS_TIME: no check may step or slew the machine's clock.
no_clock() { setpriv --bounding-set -sys_time --inh-caps -sys_time -- "$@"; }
case "$(dpkg --print-architecture)" in
amd64) triplet=x86_64-linux-gnu ;;
armel) triplet=arm-linux-gnueabi ;;
*) triplet=$(dpkg --print-architecture)-unknown ;;
esac
# shellcheck disable=SC2034 # for the tests that source this file
keepers=/usr/lib/$triplet/qv-kronel/timekeepers
