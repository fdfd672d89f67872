#!/usr/bin/env bash
# Runs in the tests' sandbox (tests/packages/run.sh starts it with qvsandbox): installs
# the amd64 packages as a user does, `apt-get install ./*.deb`, on a throw-away overlay of the clean
# Debian root (scripts/debian-root.sh), so apt resolves their dependencies from the registry; checks
# that gdb finds an installed keeper's debug symbols through its build ID once the -dbgsym package is
# installed, and only then; purges everything and checks that no path is left behind. Prints PASS/FAIL
# lines.
# Usage: installed.sh DEB... -- DBGSYM_DEB...
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/packages/checks.sh
source "$here/checks.sh"
# shellcheck source=scripts/debian-root.sh
source "$here/../../scripts/debian-root.sh"
debs=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    debs+=("$1")
    shift
done
shift
dbgsyms=("$@")

qv_root_mount "$QV_DEB_CACHE/base" || exit 1
root="$QV_ROOT"
# apt starts from what earlier runs downloaded, and what it downloads is kept for later runs.
qv_root_archives
trap qv_root_keep_archives EXIT
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "${dbgsyms[@]}" "$root/tmp/debs/"
chmod -R a+rX "$root/tmp/debs"
in_root() { qv_root_run DEBIAN_FRONTEND=noninteractive "$@"; }
apt_quiet() { in_root apt-get -q -y --no-install-recommends "$@" >"$root/tmp/apt.log" 2>&1 || { cat "$root/tmp/apt.log"; return 1; }; }

names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
in_root_paths() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune \
        -o -print | sort)
}

check "apt-get update in the clean root" apt_quiet update
in_root_paths >"$root/tmp/before.txt"

local_debs=()
for deb in "${debs[@]}"; do local_debs+=("/tmp/debs/$(basename "$deb")"); done
check "apt-get install ./*.deb installs the amd64 packages with their dependencies (${names[*]})" \
    apt_quiet install "${local_debs[@]}"

# --- debug symbols: gdb (the host's) reads the installed tree, and finds the line of a keeper's
# function only from the debug file that the -dbgsym package puts under /usr/lib/debug/.build-id.
keeper="$root/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers/libsysclock.so"
line_of() {
    gdb -nx -batch -ex "set debug-file-directory $root/usr/lib/debug" -ex "file $keeper" \
        -ex "info line qvkrmtk_getTime" 2>&1
}
no_line() { ! line_of | grep 'sysclock\.cpp' >/dev/null; }
check "without its -dbgsym package the installed sysclock has no line information" no_line
local_dbgsyms=()
for deb in "${dbgsyms[@]}"; do local_dbgsyms+=("/tmp/debs/$(basename "$deb")"); done
check "apt installs the amd64 -dbgsym packages" apt_quiet install "${local_dbgsyms[@]}"
has_line() { line_of | grep 'Line [0-9]* of "[./]*plugins/sysclock/sysclock\.cpp"'; }
check "gdb finds the installed sysclock's debug symbols through its build ID" has_line

# --- purge: the packages, their -dbgsym packages and the dependencies they brought
dbgsym_names=()
for deb in "${dbgsyms[@]}"; do dbgsym_names+=("$(dpkg-deb -f "$deb" Package)"); done
check "apt-get purge --autoremove removes the packages and what they brought" \
    apt_quiet purge --autoremove "${names[@]}" "${dbgsym_names[@]}"
left_behind() {
    in_root_paths >"$root/tmp/after.txt"
    diff "$root/tmp/before.txt" "$root/tmp/after.txt"
}
check "the purge leaves no path behind" left_behind
# The mounts end with the namespace, when this script exits.
