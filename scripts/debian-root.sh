# shellcheck shell=bash
# Clean Debian roots for building and installing the packages (sourced by scripts/install-deps.sh,
# scripts/package.sh and tests/packages/run.sh). Two roots live in the cache folder
# ($QV_DEB_CACHE, default /var/cache/qvkit-deb), made by scripts/install-deps.sh:
#   base   debootstrap's minimal Debian of this machine's release, with the machine's suites: the
#          users' machine, where the packages are installed with apt;
#   build  base with build-essential, crossbuild-essential-armel and the source package's
#          Build-Depends for amd64 and, through multiarch, armel: the clean build chroot.
# A root is never changed once made: every use runs in a private mount namespace on an overlay
# whose upper layer is a tmpfs, so each run starts from the same tree and nothing reaches the host.
#
# The build root takes only the release suites (RELEASE, RELEASE-updates), without the security
# suite: that suite carries no armel packages, and multiarch needs both architectures of every
# shared package at one version.
#
# Runs in other clones on this machine may use the roots at the same time: the roots are made under
# an exclusive lock and used under a shared one (qv_roots_lock), and apt in a root keeps its
# downloads in a folder of its own (qv_root_archives), so no run waits for apt's lock of another.

QV_DEB_CACHE="${QV_DEB_CACHE:-/var/cache/qvkit-deb}"
QV_DEB_ROOT_SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/debian-root.sh"
# Raised whenever qv_root_make makes a root differently: the roots are then made anew.
QV_DEB_ROOT_FORMAT=1

# qv_release: the machine's release name (bookworm).
qv_release() { sed -n 's/^VERSION_CODENAME=//p' /etc/os-release; }

# qv_apt_suites: "URI SUITE SIGNED-BY COMPONENTS..." for each binary suite of the machine's apt
# sources, deb822 files first; SIGNED-BY is the keyring's path, or "-" when the source names none.
qv_apt_suites() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                    n = split(suites, s, " "); m = split(uris, u, " ")
                    for (i = 1; i <= m; i++) for (j = 1; j <= n; j++) print u[i], s[j], signed, components
                }
                types = uris = suites = components = ""; enabled = ""; signed = "-"
            }
            BEGIN { signed = "-" }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
            key == "types" { types = $0 } key == "uris" { uris = $0 } key == "suites" { suites = $0 }
            key == "components" { components = $0 } key == "enabled" { enabled = tolower($0) }
            key == "signed-by" && $1 != "" { signed = $1 }
            END { flush() }' "$f"
    done
    # One-line sources, where there are any (a machine may have only deb822 files):
    # "deb [OPTION=VALUE ...] URI SUITE COMPONENTS...".
    local list
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        awk '
            $1 == "deb" {
                signed = "-"; i = 2
                if ($2 ~ /^\[/) {
                    for (; i <= NF; i++) {
                        if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                        if ($i ~ /\]$/) { i++; break }
                    }
                }
                line = $i " " $(i + 1) " " signed
                for (j = i + 2; j <= NF; j++) line = line " " $j
                print line
            }' "$list"
    done
}

# qv_root_sources KIND: the sources.list of a root: the machine's suites of its release (for the
# build root, without the security suite).
qv_root_sources() {
    local kind="$1" release uri suite components
    release=$(qv_release)
    qv_apt_suites | while read -r uri suite _ components; do
        case "$suite" in
        "$release" | "$release-updates") ;;
        "$release-security") [ "$kind" = base ] || continue ;;
        *) continue ;;
        esac
        echo "deb $uri $suite ${components:-main}"
    done
}

# qv_root_enter ROOT [--bind SRC DST]... -- COMMAND...: runs COMMAND as root inside ROOT, on a
# throw-away overlay, in a private mount namespace (with /proc, the host's /dev and resolv.conf).
# The overlay's tmpfs covers a directory made here, outside the namespace, and removed again.
qv_root_enter() {
    local scratch status=0
    scratch=$(mktemp -d)
    QV_ROOT_SCRATCH="$scratch" unshare --mount --propagation private bash "$QV_DEB_ROOT_SCRIPT" --enter "$@" ||
        status=$?
    rmdir "$scratch"
    return "$status"
}

# qv_roots_lock -s|-x: takes the lock of the roots, shared (to use them) or exclusive (to make
# them), for as long as the calling shell lives, or until qv_roots_unlock; waits for another run
# that holds it, saying so.
qv_roots_lock() {
    mkdir -p "$QV_DEB_CACHE"
    exec {QV_ROOTS_LOCK}>>"$QV_DEB_CACHE/roots.lock"
    if ! flock -n "$1" "$QV_ROOTS_LOCK"; then
        echo "--- waiting for another run that $([ "$1" = -x ] && echo uses || echo makes) the roots in $QV_DEB_CACHE" >&2
        flock "$1" "$QV_ROOTS_LOCK"
    fi
}
qv_roots_unlock() { exec {QV_ROOTS_LOCK}>&-; }

# qv_root_archives: gives the mounted root's apt the packages that earlier runs downloaded
# ($QV_DEB_CACHE/archives), copied onto the root's own overlay, so that apt's lock and its partial
# downloads are this run's alone; qv_root_keep_archives puts what apt downloaded there back,
# each file renamed into place whole.
qv_root_archives() {
    mkdir -p "$QV_DEB_CACHE/archives"
    find "$QV_DEB_CACHE/archives" -maxdepth 1 -name '*.deb' -exec cp -t "$QV_ROOT/var/cache/apt/archives" {} +
}
qv_root_keep_archives() {
    local deb name
    for deb in "$QV_ROOT"/var/cache/apt/archives/*.deb; do
        name=${deb##*/}
        if [ -f "$deb" ] && [ ! -e "$QV_DEB_CACHE/archives/$name" ]; then
            cp "$deb" "$QV_DEB_CACHE/archives/.$name.$$" && mv "$QV_DEB_CACHE/archives/.$name.$$" "$QV_DEB_CACHE/archives/$name"
        fi
    done
}

# qv_root_ready KIND: the root exists, complete.
qv_root_ready() { [ -f "$QV_DEB_CACHE/$1.stamp" ] && [ -d "$QV_DEB_CACHE/$1" ]; }

# qv_root_stamp KIND SOURCE_DIR: what the root was made from (the format, its apt sources and, for
# the build root, the base root and debian/control); a root whose stamp differs is made anew.
qv_root_stamp() {
    local kind="$1" source_dir="$2"
    {
        echo "format $QV_DEB_ROOT_FORMAT"
        qv_root_sources "$kind"
        if [ "$kind" = build ]; then
            cat "$QV_DEB_CACHE/base.stamp" 2>/dev/null
            sha256sum "$source_dir/debian/control" | cut -d' ' -f1
        fi
    } | sha256sum | cut -d' ' -f1
}

# qv_root_current KIND STAMP: the root is there and made from what STAMP says.
qv_root_current() { [ "$(cat "$QV_DEB_CACHE/$1.stamp" 2>/dev/null)" = "$2" ] && [ -d "$QV_DEB_CACHE/$1" ]; }

# qv_root_make KIND SOURCE_DIR: makes (or keeps, when its stamp is current) the base or build root,
# under the exclusive lock: it waits for the runs that use the roots. Call it under set -e, outside
# any && or || list (a failed step must end the script, which releases the lock).
qv_root_make() {
    local kind="$1" source_dir="$2" stamp
    stamp=$(qv_root_stamp "$kind" "$source_dir")
    if qv_root_current "$kind" "$stamp"; then
        return 0
    fi
    qv_roots_lock -x
    # Another run may have made it while this one waited.
    if ! qv_root_current "$kind" "$stamp"; then
        qv_root_make_locked "$kind" "$source_dir" "$stamp"
    fi
    qv_roots_unlock
}

qv_root_make_locked() {
    local kind="$1" source_dir="$2" stamp="$3" new
    echo "--- making the $kind root in $QV_DEB_CACHE/$kind"
    mkdir -p "$QV_DEB_CACHE"
    new="$QV_DEB_CACHE/$kind.new"
    rm -rf "$new" "$QV_DEB_CACHE/$kind.stamp"
    if [ "$kind" = base ]; then
        local release mirror
        release=$(qv_release)
        mirror=$(qv_apt_suites | awk -v r="$release" '$2 == r && m == "" {m = $1} END {print m}')
        [ -n "$mirror" ] || { echo "no apt source for $release" >&2; return 1; }
        # debootstrap mounts /proc and /sys in the new root: in a namespace of its own they go with it.
        unshare --mount --propagation private debootstrap --variant=minbase "$release" "$new" "$mirror"
        qv_root_sources base >"$new/etc/apt/sources.list"
        rm -f "$new"/var/cache/apt/archives/*.deb
        # The user that builds the packages (Rules-Requires-Root: no).
        chroot "$new" useradd --create-home --shell /bin/bash builder
    else
        qv_root_ready base || { echo "the base root is missing" >&2; return 1; }
        cp -a "$QV_DEB_CACHE/base" "$new"
        qv_root_sources build >"$new/etc/apt/sources.list"
        mkdir -p "$new/tmp/source"
        cp "$source_dir/debian/control" "$new/tmp/source/"
        mkdir -p "$new/tmp/source/debian" && mv "$new/tmp/source/control" "$new/tmp/source/debian/"
        unshare --mount --propagation private bash "$QV_DEB_ROOT_SCRIPT" --enter-direct "$new" -- sh -ec '
            export DEBIAN_FRONTEND=noninteractive
            dpkg --add-architecture armel
            apt-get update
            apt-get install -y --no-install-recommends build-essential crossbuild-essential-armel
            apt-get build-dep -y --no-install-recommends /tmp/source
            apt-get build-dep -y --no-install-recommends -a armel -P cross,nocheck /tmp/source
            apt-get clean
            rm -rf /tmp/source'
    fi
    rm -rf "${QV_DEB_CACHE:?}/$kind"
    mv "$new" "$QV_DEB_CACHE/$kind"
    echo "$stamp" >"$QV_DEB_CACHE/$kind.stamp"
}

# qv_root_mount LOWER [overlay|direct]: inside a private mount namespace, makes LOWER usable as a
# root (an overlay on a tmpfs, or LOWER itself) with /proc, the host's /dev and resolv.conf; sets
# QV_ROOT to its path. The tmpfs covers the directory QV_ROOT_SCRATCH (qv_root_enter's) or one
# made in the scratch directory of the tests' sandbox (tests/fixtures/sandbox), so no directory is
# left behind in /tmp.
qv_root_mount() {
    local lower="$1" mode="${2:-overlay}" scratch
    if [ "$mode" = overlay ]; then
        scratch="${QV_ROOT_SCRATCH:-}"
        if [ -z "$scratch" ]; then
            scratch="${QVSANDBOX_SCRATCH:?qv_root_mount: run in qv_root_enter or in the tests sandbox}/root"
            mkdir "$scratch"
        fi
        mount -t tmpfs qvkit-root "$scratch"
        mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
        mount -t overlay overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
        QV_ROOT="$scratch/root"
    else
        QV_ROOT="$lower"
    fi
    mount -t proc proc "$QV_ROOT/proc"
    mount --rbind /dev "$QV_ROOT/dev"
    mount -t tmpfs tmpfs "$QV_ROOT/dev/shm"
    cp /etc/resolv.conf "$QV_ROOT/etc/resolv.conf" 2>/dev/null || true
}

# qv_root_bind SRC DST: binds the host's SRC onto DST inside the mounted root.
qv_root_bind() {
    mkdir -p "$QV_ROOT$2"
    mount --bind "$1" "$QV_ROOT$2"
}

# qv_root_run COMMAND...: runs COMMAND in the mounted root with a clean environment (VAR=VALUE
# words may come first, as with env).
qv_root_run() {
    chroot "$QV_ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

# The namespace side of qv_root_enter (and, without the overlay, of making a root).
if [ "${1:-}" = "--enter" ] || [ "${1:-}" = "--enter-direct" ]; then
    set -euo pipefail
    mode=overlay
    if [ "$1" = "--enter-direct" ]; then mode=direct; fi
    qv_root_mount "$2" "$mode"
    shift 2
    while [ "$1" = "--bind" ]; do
        qv_root_bind "$2" "$3"
        shift 3
    done
    [ "$1" = "--" ] && shift
    qv_root_run "$@"
fi
