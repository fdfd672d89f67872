#!/usr/bin/env bash
# Runs in the tests' sandbox (tests/packages/run.sh starts it with qvsandbox): on a throw-away
# overlay of the clean Debian root (scripts/debian-root.sh), installs the previous release's amd64
# packages with apt, upgrades them with apt to this build's (`apt-get install ./*.deb`, as a user
# does), checks that apt upgraded each, that every package is at the new version and works, and
# purges everything: no path is left behind. Prints PASS/FAIL lines.
# Usage: upgrade.sh PREVIOUS_DEB... -- DEB...
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/packages/checks.sh
source "$here/checks.sh"
# shellcheck source=scripts/debian-root.sh
source "$here/../../scripts/debian-root.sh"
previous_debs=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    previous_debs+=("$1")
    shift
done
shift
debs=("$@")

qv_root_mount "$QV_DEB_CACHE/base" || exit 1
root="$QV_ROOT"
qv_root_archives
trap qv_root_keep_archives EXIT
mkdir -p "$root/tmp/previous" "$root/tmp/new"
cp "${previous_debs[@]}" "$root/tmp/previous/"
cp "${debs[@]}" "$root/tmp/new/"
chmod -R a+rX "$root/tmp/previous" "$root/tmp/new"
in_root() { qv_root_run DEBIAN_FRONTEND=noninteractive "$@"; }
apt_quiet() { in_root apt-get -q -y --no-install-recommends "$@" >"$root/tmp/apt.log" 2>&1 || { cat "$root/tmp/apt.log"; return 1; }; }
in_root_paths() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune \
        -o -print | sort)
}
field() { dpkg-deb -f "$1" "$2"; }
old_version=$(field "${previous_debs[0]}" Version)
new_version=$(field "${debs[0]}" Version)
names=()
for deb in "${debs[@]}"; do names+=("$(field "$deb" Package)"); done
old_names=()
for deb in "${previous_debs[@]}"; do old_names+=("$(field "$deb" Package)"); done

check "the new version $new_version sorts above the previous release's $old_version" \
    dpkg --compare-versions "$new_version" gt "$old_version"
check "apt-get update in the clean root" apt_quiet update
in_root_paths >"$root/tmp/before.txt"

# installed_at VERSION NAME...: each package is installed at VERSION.
installed_at() {
    local version="$1" name got bad=0
    shift
    for name in "$@"; do
        # shellcheck disable=SC2016 # dpkg-query's own fields
        got=$(in_root dpkg-query -W -f '${Status} ${Version}' "$name" 2>&1)
        if [ "$got" != "install ok installed $version" ]; then
            echo "$name: $got"
            bad=1
        fi
    done
    return $bad
}
check "apt-get install ./*.deb installs the previous release $old_version (${old_names[*]})" \
    apt_quiet install "${previous_debs[@]/#*\//\/tmp\/previous\/}"
check "the previous release's packages are installed at $old_version" installed_at "$old_version" "${old_names[@]}"

# --- the upgrade: apt takes each package from the previous release up to this build's
check "apt-get install ./*.deb upgrades them to $new_version" apt_quiet install "${debs[@]/#*\//\/tmp\/new\/}"
upgraded_each() {
    local name bad=0
    for name in "${old_names[@]}"; do
        if ! grep -qF "Unpacking $name ($new_version) over ($old_version)" "$root/tmp/apt.log"; then
            echo "apt did not upgrade $name from $old_version:"
            grep -F "$name" "$root/tmp/apt.log"
            bad=1
        fi
    done
    return $bad
}
check "apt unpacked each package of the previous release over its old version" upgraded_each
check "every package is installed at $new_version" installed_at "$new_version" "${names[@]}"
check "dpkg reports no package half installed or half configured" equals "" in_root dpkg --audit
check "the upgraded pulsorloc prints the new layout's time keepers directory" \
    equals /usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers in_root pulsorloc timeKeeperDir
name_of_sysclock() { in_root qvtk --json info sysclock | sed -n 's/.*"name":"\([^"]*\)".*/\1/p'; }
check "the upgraded qvtk loads the upgraded system clock keeper by its bare name" equals sysClock name_of_sysclock

# --- purge: the packages and the dependencies they brought
check "apt-get purge --autoremove removes the upgraded packages and what they brought" \
    apt_quiet purge --autoremove "${names[@]}"
left_behind() {
    in_root_paths >"$root/tmp/after.txt"
    diff "$root/tmp/before.txt" "$root/tmp/after.txt"
}
check "the purge after the upgrade leaves no path behind" left_behind
# The mounts end with the namespace, when this script exits.
