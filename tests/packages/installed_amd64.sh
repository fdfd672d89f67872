#!/usr/bin/env bash
# Runs in a private mount namespace (tests/packages/run.sh starts it with unshare --mount): /usr,
# /etc and /var become overlays whose upper layers live on a tmpfs of the namespace, so dpkg's
# database and everything dpkg -i writes stay inside it. Installs the given packages, checks them
# as installed, purges them and checks that nothing is left. Prints ok/FAIL lines.
# Usage: installed_amd64.sh KEEPER_PROBE DEB...
set -uo pipefail
# shellcheck source=tests/packages/checks.sh
source "$(dirname "$0")/checks.sh"
probe="$1"
shift
debs=("$@")

scratch=$(mktemp -d)
mount -t tmpfs qvkit-packages "$scratch" || exit 1
for dir in /usr /etc /var; do
    mkdir -p "$scratch/upper$dir" "$scratch/work$dir"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/upper$dir,workdir=$scratch/work$dir" "$dir" ||
        exit 1
done

names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
keepers=/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers

# Everything the packages hold, as absolute paths (directories too), and which of those directories
# existed before (shared ones such as /usr/bin stay after the purge).
mapfile -t contents < <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{print $6}' |
    sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
existing_dirs=$(for p in "${contents[@]}"; do if [ -d "$p" ]; then echo "$p"; fi; done)

check "dpkg -i installs the amd64 packages (${names[*]})" dpkg -i "${debs[@]}"
check "installed pulsorloc is on the PATH" equals /usr/bin/pulsorloc command -v pulsorloc
check "installed pulsorloc prints the new layout's installation directory" \
    equals /usr/lib/x86_64-linux-gnu/qv-kronel pulsorloc kronelDir
check "installed pulsorloc prints the new layout's time keepers directory" equals "$keepers" pulsorloc timeKeeperDir
check "installed pulsorloc prints the new layout's time references directory" \
    equals /usr/lib/x86_64-linux-gnu/qv-kronel/timereferences pulsorloc --location=timeReferenceDir
check "installed pulsorloc prints the new layout's run-state directory" equals /var/run/qv-kronel pulsorloc runtimeDir
check "installed libsysclock.so loads from the time keepers directory, version 3" \
    equals "3 sysClock" "$probe" "$keepers/libsysclock.so"
check "installed libnicclock.so loads from the time keepers directory, version 3" \
    equals "3 NIC Clock" "$probe" "$keepers/libnicclock.so"
linuxptp_phc2sys() { dpkg -L linuxptp | grep '/phc2sys$' | xargs -r readlink -f | sort -u; }
check "the installed phc2sys link resolves to linuxptp's program" \
    equals "$(linuxptp_phc2sys)" readlink -f "$keepers/phc2sys"
check "the phc2sys link runs linuxptp's program" "$keepers/phc2sys" -v
check "no EtherCAT.json is installed" test ! -e /usr/lib/x86_64-linux-gnu/qv-kronel/timereferences/EtherCAT.json
check "man finds the installed manuals" man -w pulsorloc libsysclock libnicclock
completion_loaded() {
    # _completion_loader returns 124 after loading, to make bash retry the completion.
    bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader pulsorloc; complete -p pulsorloc'
}
check "bash-completion loads the installed pulsorloc completion" \
    equals "complete -F _pulsorloc pulsorloc" completion_loaded

if [[ " ${names[*]} " == *" qvtk "* ]]; then
    check "installed qvtk is on the PATH" equals /usr/bin/qvtk command -v qvtk
    check "man finds the installed qvtk manual" man -w qvtk
    qvtk_completion() {
        bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader qvtk; complete -p qvtk'
    }
    check "bash-completion loads the installed qvtk completion" qvtk_completion
fi

check "dpkg --purge removes the packages" dpkg --purge "${names[@]}"
left_behind() {
    local p bad=0
    for p in "${contents[@]}"; do
        if [ -L "$p" ] || [ -f "$p" ]; then
            echo "left: $p"
            bad=1
        elif [ -d "$p" ] && ! grep -qxF "$p" <<<"$existing_dirs"; then
            echo "left: $p/"
            bad=1
        fi
    done
    # Nothing but directories in the upper layers of /usr and /etc; in /var only dpkg's records,
    # its log and caches.
    (cd "$scratch/upper" && find usr etc var ! -type d) |
        grep -v -E '^var/(lib/dpkg|log|cache)/' && bad=1
    return $bad
}
check "dpkg --purge leaves no file behind" left_behind
# The mounts end with the namespace, when this script exits.
