#!/usr/bin/env bash
# Runs the bash completion function of pulsorloc the way bash calls it (COMP_WORDS split at the
# default word breaks, which include "=") and compares COMPREPLY with the expected words; the
# location keys are taken from the output of the real program.
# Usage: completion_test.sh COMPLETION_FILE PULSORLOC
set -uo pipefail
completion="${1:?usage: completion_test.sh COMPLETION_FILE PULSORLOC}"
pulsorloc="${2:?usage: completion_test.sh COMPLETION_FILE PULSORLOC}"

# shellcheck source=/dev/null
source "$completion"
if [ "$(complete -p pulsorloc 2>/dev/null)" != "complete -F _pulsorloc pulsorloc" ]; then
    echo "FAIL the file does not register _pulsorloc for pulsorloc"
    exit 1
fi

# The program's own keys, in its order (sysConfigDir is not one of them).
mapfile -t keys < <("$pulsorloc" | cut -d= -f1)
if [ "${#keys[@]}" -ne 12 ]; then
    echo "FAIL pulsorloc printed ${#keys[@]} keys"
    exit 1
fi

passed=0
failed=0
# expect "WORDS..." -- EXPECTED...: the words of the line, the last one being completed.
expect() {
    local words=()
    while [ "$1" != "--" ]; do
        words+=("$1")
        shift
    done
    shift
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _pulsorloc pulsorloc "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
    local got="${COMPREPLY[*]}" want="$*"
    if [ "$got" == "$want" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL [${words[*]}]: got '$got', want '$want'"
        failed=$((failed + 1))
    fi
}

expect pulsorloc "" -- "${keys[@]}"
expect pulsorloc - -- --help --json --location
expect pulsorloc --j -- --json
expect pulsorloc --location "" -- "${keys[@]}"
expect pulsorloc --location time -- timeReferenceDir timeKeeperDir
expect pulsorloc --location = -- "${keys[@]}"
expect pulsorloc --location = run -- runtimeDir runtimeKrmJson
expect pulsorloc --location=serv -- --location=servoDir
expect pulsorloc --json daemon -- daemonBinary daemonPidFile
expect pulsorloc sysConfig --
expect pulsorloc --location kronel -- kronelDir

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
