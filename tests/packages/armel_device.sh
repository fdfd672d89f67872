#!/usr/bin/env bash
# Runs in the tests' sandbox (tests/packages/run.sh starts it with qvsandbox, an overlay on /usr and
# DEVICE/usr/lib/arm-linux-gnueabi bound onto /usr/lib/arm-linux-gnueabi): the armel device root
# DEVICE (Debian's armel runtime packages and our armel packages, unpacked) is the only library
# prefix of qemu-arm, and its library directory is also bound to the real path, because qemu-arm
# does not apply the prefix to every file-system call a program makes (the layout test of pulsorloc
# uses statx). Prints PASS/FAIL lines.
# Usage: armel_device.sh DEVICE
set -uo pipefail
# shellcheck source=tests/packages/checks.sh
source "$(dirname "$0")/checks.sh"
device="$1"

on_device() { env -u LD_LIBRARY_PATH QEMU_LD_PREFIX="$device" qemu-arm "$device$1" "${@:2}"; }
line_count() { "$@" | wc -l; }
keepers=/usr/lib/arm-linux-gnueabi/qv-kronel/timekeepers

check "armel pulsorloc prints the new layout's time keepers directory on the device" \
    equals "$keepers" on_device /usr/bin/pulsorloc timeKeeperDir
check "armel pulsorloc prints every location, one a line, on the device" equals 12 line_count on_device /usr/bin/pulsorloc
check "armel libsysclock.so loads on the device and reports version 3" \
    equals "3 sysClock" on_device /usr/bin/keeper_probe "$keepers/libsysclock.so"
