#!/usr/bin/env bash
# The VM stage: boots Debian's kernels in QEMU with the kit's packages installed (unpacked) in a
# busybox initramfs, and drives both keepers against real clocks there (the guests' clocks are
# the test's own):
#   x86-64: Debian's amd64 kernel on q35 with an emulated igb (82576) whose PTP clock is /dev/ptp0;
#   arm:    Debian's armhf armmp kernel on virt (Cortex-A15) with the armel userland.
# Both run side by side under TCG with -icount (the guest's clocks then follow the instructions
# executed: rates repeat to better than 1 ppb and an idle guest's sleep costs no wall time), each
# under a time limit. Every guest prints one PASS/FAIL line per figure (tests/vm/guest/); this
# script collects them from the console logs (kept in build/vm/), names every expected figure
# that has no line (tests/vm/expected/) and ends with "N passed, M failed"; it exits non-zero on
# any failure, a missing line or a time-out.
# Needs scripts/install-deps.sh (QEMU, the Debian packages in $QV_VM_CACHE) and the packages of
# scripts/package.sh. Usage: tests/vm/run.sh [PACKAGE_DIR]     (default build/packages)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
debs="${1:-$root/build/packages}"
out="$root/build/vm"
limit="${QV_VM_TIMEOUT:-180}"
append="panic=-1 loglevel=4"
guests=(x86_64 arm)
declare -A label=([x86_64]=x86-64 [arm]=arm)

# qemu_command GUEST: sets cmd to the guest's QEMU command line.
qemu_command() {
    local dir="$out/$1"
    local common=(-m 512 -nic none -icount "shift=0,sleep=off" -nographic -no-reboot
                  -kernel "$dir/kernel" -initrd "$dir/initrd.gz")
    case "$1" in
    x86_64) cmd=(qemu-system-x86_64 -accel tcg -machine q35 -cpu max -device igb "${common[@]}"
                 -append "console=ttyS0 $append") ;;
    arm) cmd=(qemu-system-arm -accel tcg -M virt -cpu cortex-a15 "${common[@]}"
              -append "console=ttyAMA0 $append") ;;
    esac
}

passed=0
failed=0
report() { # report PASS|FAIL LINE
    echo "$1 $2"
    if [ "$1" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

mkdir -p "$out"
declare -A pid started built
for guest in "${guests[@]}"; do
    rm -f "$out/$guest.console.log"
    if ! bash "$here/image.sh" "$guest" "$out/$guest" "$debs" >"$out/$guest.image.log" 2>&1; then
        cat "$out/$guest.image.log"
        report FAIL "${label[$guest]} image: tests/vm/image.sh $guest failed (log above)"
        built[$guest]=0
        continue
    fi
    built[$guest]=1
    started[$guest]=$(date +%s)
    qemu_command "$guest"
    timeout -k 10 "$limit" "${cmd[@]}" </dev/null >"$out/$guest.console.log" 2>&1 &
    pid[$guest]=$!
done

for guest in "${guests[@]}"; do
    name="${label[$guest]}"
    if [ "${built[$guest]}" -ne 1 ]; then
        continue
    fi
    wait "${pid[$guest]}"
    status=$?
    seconds=$(($(date +%s) - started[$guest]))
    log="$out/$guest.console.log"
    echo "=== $name guest: $seconds s of wall time, console log $log"
    tr -d '\r' <"$log" | grep -aE '^(PASS|FAIL) [^:]+: ' >"$out/$guest.results"
    while IFS= read -r line; do
        report "${line%% *}" "$name ${line#* }"
    done <"$out/$guest.results"
    sed -E 's/^(PASS|FAIL) ([^:]+): .*/\2/' "$out/$guest.results" >"$out/$guest.figures"
    while IFS= read -r figure; do
        if ! grep -qxF -- "$figure" "$out/$guest.figures"; then
            report FAIL "$name $figure: no result line in the console log"
        fi
    done <"$here/expected/$guest"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        report FAIL "$name QEMU: timed out after $limit s"
    elif [ "$status" -ne 0 ]; then
        report FAIL "$name QEMU: exited with status $status"
    elif ! tr -d '\r' <"$log" | grep -a "^=== guest $name done" >/dev/null; then
        report FAIL "$name guest: its checks did not run to the end"
    fi
    if [ "$status" -ne 0 ] || ! tr -d '\r' <"$log" | grep -a "^=== guest $name done" >/dev/null; then
        echo "--- last lines of $log"
        tr -d '\r' <"$log" | tail -n 40
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
