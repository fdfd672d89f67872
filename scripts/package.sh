#!/usr/bin/env bash
# Builds the Debian packages from the source package, as a distribution would: the tree's files
# (with uncommitted changes) become the source package qvkit_VERSION.dsc, which dpkg-buildpackage
# builds in the clean build root of scripts/debian-root.sh (made by scripts/install-deps.sh), as an
# unprivileged user: once for amd64 (the source, the amd64 and the architecture-independent
# packages) and once cross for armel (-aarmel -Pcross,nocheck), both at once.
#
# Output: OUTDIR/dist/ holds both uploads (.dsc, .tar.xz, .changes, .buildinfo, every .deb with
# the -dbgsym packages) and the build logs; OUTDIR/ holds the binary packages of debian/control
# without the -dbgsym ones, each for the architectures its stanza names.
#
# Usage: scripts/package.sh [OUTDIR]      (default: build/packages; needs root for the namespace)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/packages}"
jobs="${QV_JOBS:-$(nproc)}"
# shellcheck source=scripts/debian-root.sh
source "$root/scripts/debian-root.sh"
if ! qv_root_ready build; then
    echo "package.sh: no build root in $QV_DEB_CACHE/build: run scripts/install-deps.sh" >&2
    exit 1
fi

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "--- source package qvkit_$version.dsc"
mkdir "$work/qvkit-$version"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' _ |
    xargs -0 cp -P --parents -t "$work/qvkit-$version")
(cd "$work" && dpkg-source --build "qvkit-$version" >/dev/null)
rm -rf "$work/qvkit-$version"

# The builder's own folder inside the root; both builds unpack the source package there.
builder_id=$(chroot "$QV_DEB_CACHE/build" id -u builder)
chown -R "$builder_id" "$work"
echo "--- dpkg-buildpackage for amd64 and, cross, for armel (logs: $out/dist/*.log)"
status=0
qv_root_enter "$QV_DEB_CACHE/build" --bind "$work" /build -- runuser -u builder -- sh -c '
    cd /build
    build() {
        dpkg-source -x "qvkit_$1.dsc" "tree-$2" >/dev/null &&
            (cd "tree-$2" && shift 2 && DEB_BUILD_OPTIONS="nocheck parallel='"$jobs"'" dpkg-buildpackage -us -uc "$@")
    }
    build '"$version"' amd64 >amd64.log 2>&1 & amd64=$!
    CC=arm-linux-gnueabi-gcc CXX=arm-linux-gnueabi-g++ \
        build '"$version"' armel -B -aarmel -Pcross,nocheck >armel.log 2>&1 & armel=$!
    failed=0
    wait $amd64 || { echo "the amd64 build failed:"; tail -n 40 amd64.log; failed=1; }
    wait $armel || { echo "the armel build failed:"; tail -n 40 armel.log; failed=1; }
    exit $failed' || status=$?

rm -rf "$out/dist"
mkdir -p "$out/dist"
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
