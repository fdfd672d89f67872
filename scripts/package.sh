#!/usr/bin/env bash
# Builds the Debian packages: one per install component (pulsorloc, qvtk, sysclock, nicclock) and
# architecture (amd64 from build/native, armel from build/arm), plus the architecture-independent
# development package (dev). The native and ARM builds are brought up to date first.
#
# Each package holds what `cmake --install --strip --prefix /usr --component C` installs, with its
# manuals compressed, a copyright file and a changelog. Binaries are stripped and no debug
# information is kept (the Release builds compile none, and no -dbgsym packages are made). The
# shared-library dependencies come from dpkg-shlibdeps: on amd64 from the installed libraries, on
# armel from Debian's armel runtime packages that scripts/install-deps.sh unpacks with their
# control files.
#
# Usage: scripts/package.sh [OUTDIR]      (default: build/packages)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/packages}"
runtime="${QV_ARMEL_RUNTIME:-/opt/qvkit/armel-runtime}"
maintainer="qvkit maintainers <qvkit@quovant.invalid>"

for kind in native arm; do
    echo "--- bringing build/$kind up to date"
    bash "$root/scripts/build.sh" "$kind" >/dev/null
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/native/CMakeCache.txt")
# Reproducible: every time stamp is the last commit's.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps reads the package names from debian/control and expects the files under debian/PKG.
mkdir -p "$work/debian"
{
    echo "Source: qvkit"
    for control in "$root"/packaging/control/*; do
        printf '\nPackage: %s\nArchitecture: any\n' "$(sed -n 's/^Package: //p' "$control")"
    done
} >"$work/debian/control"
mkdir -p "$out"
rm -f "$out"/*.deb

# The shared-library dependencies of the ELF files under DIR for ARCH (amd64 or armel), or nothing.
shlib_depends() {
    local arch="$1" dir="$2" elves=() file
    while IFS= read -r -d '' file; do
        if head -c 4 "$file" | cmp -s - <(printf '\177ELF'); then
            elves+=("${file#"$work"/}")
        fi
    done < <(find "$dir" -type f ! -path "$dir/DEBIAN/*" -print0)
    [ "${#elves[@]}" -gt 0 ] || return 0
    local args=(-O -e"${elves[0]}")
    for file in "${elves[@]:1}"; do args+=(-e"$file"); done
    if [ "$arch" = armel ]; then
        local pkg
        for pkg in "$runtime"/*/; do args+=(-S"$pkg"); done
        (cd "$work" && DEB_HOST_ARCH=armel dpkg-shlibdeps "${args[@]}") | sed -n 's/^shlibs:Depends=//p'
    else
        (cd "$work" && dpkg-shlibdeps "${args[@]}") | sed -n 's/^shlibs:Depends=//p'
    fi
}

# package KIND ARCH COMPONENT: builds the component's package from build/KIND, if it installs anything.
package() {
    local kind="$1" arch="$2" component="$3"
    local control="$root/packaging/control/$component"
    local name
    name=$(sed -n 's/^Package: //p' "$control")
    local dir="$work/debian/$name"
    rm -rf "$dir"
    DESTDIR="$dir" cmake --install "$root/build/$kind" --prefix /usr --strip --component "$component" >/dev/null
    if [ -z "$(find "$dir" \( -type f -o -type l \) -print -quit 2>/dev/null)" ]; then
        return 0 # the component has no files in this build (nicclock on ARM, qvtk before it exists)
    fi

    local doc="$dir/usr/share/doc/$name"
    install -D -m 0644 "$root/packaging/copyright" "$doc/copyright"
    {
        printf 'qvkit (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * Built from the qvkit source tree.\n\n'
        printf ' -- %s  %s\n' "$maintainer" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")"
    } | gzip -9n >"$doc/changelog.gz"
    if [ -d "$dir/usr/share/man" ]; then
        find "$dir/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
    fi

    mkdir -p "$dir/DEBIAN" # also marks the package's root for dpkg-shlibdeps
    local depends static
    depends=$(shlib_depends "$arch" "$dir")
    static=$(sed -n 's/^Depends: //p' "$control")
    if [ -n "$static" ]; then
        depends="$static${depends:+, $depends}"
    fi

    {
        echo "Package: $name"
        echo "Version: $version"
        echo "Architecture: $arch"
        echo "Maintainer: $maintainer"
        echo "Installed-Size: $(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
        if [ -n "$depends" ]; then echo "Depends: $depends"; fi
        grep -v -e '^Package: ' -e '^Depends: ' "$control"
    } >"$dir/DEBIAN/control"
    (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum) \
        >"$dir/DEBIAN/md5sums"
    find "$dir" -type d -exec chmod 0755 {} +
    chmod 0644 "$dir/DEBIAN/control" "$dir/DEBIAN/md5sums"
    find "$dir" -newermt "@$SOURCE_DATE_EPOCH" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

    local deb="$out/${name}_${version}_${arch}.deb"
    dpkg-deb --root-owner-group -Zxz --build "$dir" "$deb" >/dev/null
    echo "--- $(basename "$deb")"
}

for component in pulsorloc qvtk sysclock nicclock; do
    package native amd64 "$component"
    package arm armel "$component"
done
package native all dev
