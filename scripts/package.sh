#!/usr/bin/env bash
# Builds the Debian packages from the source package, as a distribution would: the tree's files
# (with uncommitted changes) become the source package qvkit_VERSION.dsc, which dpkg-buildpackage
# builds in the clean build root of scripts/debian-root.sh (made by scripts/install-deps.sh), as an
# unprivileged user: once for amd64 (the source, the amd64 and the architecture-independent
# packages) and once cross for armel (-aarmel -Pcross,nocheck), both at once.
#
# VERSION is debian/changelog's version RELEASE for a build of the commit that made that entry
# (the release), else a snapshot RELEASE+gitN.YYYYMMDD.HASH of the checked-out commit: N commits
# since the release's, then the commit's date (UTC) and abbreviated hash. A descendant commit
# always has more of them, so every build from main sorts above the one before it and below the
# next release (dpkg --compare-versions); the snapshot's changelog entry goes into the source
# package only. Uncommitted changes do not change the version.
#
# Output: OUTDIR/dist/ holds both uploads (.dsc, .tar.xz, .changes, .buildinfo, every .deb with
# the -dbgsym packages) and the build logs; OUTDIR/ holds the binary packages of debian/control
# without the -dbgsym ones, each for the architectures its stanza names; OUTDIR/previous/ the amd64
# and all packages of the release before this build (RELEASE for a snapshot, else the changelog's
# entry before it; none before the first release), for the package tests' upgrade: built once from
# that release's commit in the same root, beside the other two builds, and kept in
# $QV_DEB_CACHE/releases/COMMIT for later runs.
#
# Usage: scripts/package.sh [OUTDIR]      (default: build/packages; needs root for the namespace)
#        scripts/package.sh --version [COMMIT]   the VERSION a build of COMMIT (default HEAD, with
#                                                the tree's debian/changelog) gets; nothing is built
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
changelog="$root/debian/changelog"
in_git() { git -C "$root" "$@"; }
if [ "$(in_git rev-parse --is-shallow-repository)" = true ]; then
    echo "package.sh: a shallow clone has no release commit to count from: git fetch --unshallow" >&2
    exit 1
fi

# changelog_at COMMIT: debian/changelog as COMMIT has it (HEAD: as the tree has it).
changelog_at() {
    if [ "$1" = HEAD ]; then cat "$changelog"; else in_git show "$1:debian/changelog"; fi
}

# release_commit VERSION: the first commit whose debian/changelog starts with VERSION's entry, or
# nothing (the entry is not committed yet).
release_commit() {
    local commits commit
    mapfile -t commits < <(in_git log --reverse --format=%H -- debian/changelog)
    for commit in "${commits[@]}"; do
        if [ "$(in_git show "$commit:debian/changelog" | dpkg-parsechangelog -l- -S Version)" = "$1" ]; then
            echo "$commit"
            return
        fi
    done
}

# version_of COMMIT: "VERSION RELEASE COUNT": the version of a build of COMMIT, the release it
# belongs to, and the commits since the release's (0: the build is the release).
version_of() {
    local release release_at count=0
    release=$(changelog_at "$1" 2>/dev/null | dpkg-parsechangelog -l- -S Version 2>/dev/null) || true
    if [ -z "$release" ]; then
        echo "package.sh: $1 has no debian/changelog to take a version from" >&2
        return 1
    fi
    release_at=$(release_commit "$release")
    if [ -n "$release_at" ]; then count=$(in_git rev-list --count "$release_at..$1"); fi
    if [ "$count" -eq 0 ]; then
        echo "$release $release 0"
    else
        echo "$release+git$count.$(TZ=UTC in_git log -1 --date=format-local:%Y%m%d --format=%cd "$1").$(
            in_git rev-parse --short "$1") $release $count"
    fi
}

if [ "${1:-}" = --version ]; then
    described=$(version_of "${2:-HEAD}")
    echo "${described%% *}"
    exit 0
fi

out="${1:-$root/build/packages}"
jobs="${QV_JOBS:-$(nproc)}"
# shellcheck source=scripts/debian-root.sh
source "$root/scripts/debian-root.sh"
qv_roots_lock -s
if ! qv_root_ready build; then
    echo "package.sh: no build root in $QV_DEB_CACHE/build: run scripts/install-deps.sh" >&2
    exit 1
fi

described=$(version_of HEAD)
read -r version release count <<<"$described"
commit=$(in_git rev-parse --short HEAD)
if [ "$count" -eq 0 ]; then
    previous=$(dpkg-parsechangelog -l "$changelog" --offset 1 --count 1 -S Version)
else
    previous=$release
fi
previous_at=""
if [ -n "$previous" ]; then previous_at=$(release_commit "$previous"); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# snapshot_entry: the changelog entry of the snapshot, dated with its commit (after the entry before).
snapshot_entry() {
    local when before
    when=$(in_git log -1 --format=%ct HEAD)
    before=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
    if [ "$when" -le "$before" ]; then when=$((before + 1)); fi
    printf 'qvkit (%s) unstable; urgency=medium\n\n  * Snapshot of commit %s, %s commits after %s.\n\n -- %s  %s\n\n' \
        "$version" "$commit" "$count" "$release" "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
        "$(date -u -R -d "@$when")"
}

echo "--- source package qvkit_$version.dsc"
mkdir "$work/qvkit-$version"
# shellcheck disable=SC2016 # sh expands its own arguments
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' _ |
    xargs -0 cp -P --parents -t "$work/qvkit-$version")
if [ "$version" != "$release" ]; then
    { snapshot_entry; cat "$changelog"; } >"$work/qvkit-$version/debian/changelog"
fi
(cd "$work" && dpkg-source --build "qvkit-$version" >/dev/null)
rm -rf "$work/qvkit-$version"

# The previous release's source package, from its commit, unless its packages are kept already.
kept=""
if [ -n "$previous_at" ]; then
    kept="$QV_DEB_CACHE/releases/$previous_at"
    if [ ! -f "$kept/complete" ]; then
        echo "--- source package qvkit_$previous.dsc of the previous release (commit ${previous_at:0:12})"
        mkdir -p "$work/release/qvkit-$previous"
        in_git archive "$previous_at" | tar -x -C "$work/release/qvkit-$previous"
        (cd "$work/release" && dpkg-source --build "qvkit-$previous" >/dev/null)
        rm -rf "$work/release/qvkit-$previous"
    fi
fi

# The builder's own folder inside the root; the builds unpack the source packages there.
builder_id=$(chroot "$QV_DEB_CACHE/build" id -u builder)
chown -R "$builder_id" "$work"
echo "--- dpkg-buildpackage for amd64 and, cross, for armel (logs: $out/dist/*.log)"
status=0
# shellcheck disable=SC2016 # the builder's shell expands its own variables; jobs and versions come from here
qv_root_enter "$QV_DEB_CACHE/build" --bind "$work" /build -- runuser -u builder -- sh -c '
    cd /build
    build() {
        dpkg-source -x "qvkit_$1.dsc" "tree-$2" >/dev/null &&
            (cd "tree-$2" && shift 2 && DEB_BUILD_OPTIONS="nocheck parallel='"$jobs"'" dpkg-buildpackage -us -uc "$@")
    }
    build '"$version"' amd64 >amd64.log 2>&1 & amd64=$!
    CC=arm-linux-gnueabi-gcc CXX=arm-linux-gnueabi-g++ \
        build '"$version"' armel -B -aarmel -Pcross,nocheck >armel.log 2>&1 & armel=$!
    # The previous release: its amd64 and all binary packages, in a folder of their own.
    release=""
    if [ -d release ]; then
        (cd release && build '"$previous"' amd64 -b) >release.log 2>&1 & release=$!
    fi
    failed=0
    wait $amd64 || { echo "the amd64 build failed:"; tail -n 40 amd64.log; failed=1; }
    wait $armel || { echo "the armel build failed:"; tail -n 40 armel.log; failed=1; }
    if [ -n "$release" ] && ! wait $release; then
        echo "the build of the previous release failed:"; tail -n 40 release.log; failed=1
    fi
    exit $failed' || status=$?

rm -rf "$out/dist" "$out/previous"
mkdir -p "$out/dist" "$out/previous"
rm -f "$out"/*.deb
cp "$work"/*.log "$out/dist/"
[ "$status" -eq 0 ] || exit "$status"
cp "$work"/*.dsc "$work"/*.tar.* "$work"/*.changes "$work"/*.buildinfo "$work"/*.deb "$out/dist/"
for deb in "$out"/dist/*.deb; do
    case "$deb" in
    *-dbgsym_*) ;;
    *) ln "$deb" "$out/" ;;
    esac
    echo "--- $(basename "$deb")"
done

# Keeps the previous release's packages for later runs (whole, or not at all: a run at once in
# another clone may keep them first), then copies them into previous/.
if [ -d "$work/release" ]; then
    mkdir -p "$QV_DEB_CACHE/releases"
    fresh=$(mktemp -d "$QV_DEB_CACHE/releases/.new.XXXXXX")
    for deb in "$work"/release/*.deb; do
        case "$deb" in
        *-dbgsym_*) ;;
        *) cp "$deb" "$fresh/" ;;
        esac
    done
    touch "$fresh/complete"
    chmod 755 "$fresh"
    mv -T "$fresh" "$kept" 2>/dev/null || rm -rf "$fresh"
fi
if [ -n "$kept" ]; then
    cp "$kept"/*.deb "$out/previous/"
    echo "--- previous release $previous: $(cd "$out/previous" && echo *.deb)"
elif [ -z "$previous" ]; then
    echo "$version is the first release" >"$out/previous/none"
else
    echo "no commit holds the changelog entry of the previous release $previous" >"$out/previous/none"
fi
