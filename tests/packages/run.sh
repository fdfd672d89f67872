#!/usr/bin/env bash
# Tests of what is installed and packaged, after scripts/package.sh:
#   - reconfiguring the native build relinks neither keeper;
#   - scripts/run.sh builds and runs pulsorloc without the tests, one line per step;
#   - `cmake --install` with --prefix alone and with DESTDIR, from the native and the ARM build:
#     the files land in the layout's directories, stripped, with no RUNPATH or RPATH;
#   - the examples configure and build from the installed tree (CMake package and pkg-config), the
#     example keeper loads and the example relocation library moves pulsorloc's run-state paths;
#   - lintian --pedantic on both uploads (.dsc, .changes, every .deb): no tag at any level that
#     debian/*lintian-overrides does not override with its reason;
#   - hardening-check passes on every shipped ELF file of both architectures;
#   - every install component of both builds is a package, and every file that a whole
#     `cmake --install` writes lies in a package of its architecture;
#   - every ELF file has a build ID, and its -dbgsym package holds the debug file of that ID;
#   - every library a package's binaries need comes from a package its Depends names;
#   - the amd64 packages installed with apt into a clean Debian root (installed.sh): the debug
#     symbols through the build ID, a purge without trace;
#   - the upgrade with apt from the previous release's packages to these, then a purge without
#     trace (upgrade.sh);
#   - the autopkgtests of debian/tests, run by autopkgtest in another clean root (autopkgtest.sh);
#   - the armel packages, unpacked onto a root holding only Debian's armel runtime packages, run
#     under qemu-arm with that root as the only library prefix;
#   - beside all this, a second clone of the tree under /tmp (beside.sh): built there, the tests
#     that read the machine's paths run with the packages installed at /usr, and its own
#     installed.sh at the same time as this run's apt.
# Needs root: the scripts that mount run in the tests' sandbox (tests/fixtures/sandbox, the native
# build's qvsandbox). Usage: tests/packages/run.sh [PACKAGE_DIR]   (default build/packages)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
here="$root/tests/packages"
debs="${1:-$root/build/packages}"
dist="$debs/dist"
native="$root/build/native"
arm="$root/build/arm"
sandbox="$native/tests/fixtures/sandbox/qvsandbox"
[ -x "$sandbox" ] || { echo "run.sh: no $sandbox: build the native build first (scripts/build.sh native)" >&2; exit 1; }
# Says at once what is missing (root, / a mount point) instead of failing check by check.
"$sandbox" --check || exit

# shellcheck source=tests/packages/checks.sh
source "$here/checks.sh"
# shellcheck source=scripts/debian-root.sh
source "$root/scripts/debian-root.sh"
qv_roots_lock -s
# The clean build root, whose dpkg knows which Debian package holds each armel library.
build_root="$QV_DEB_CACHE/build"
work=$(mktemp -d)
# --- the suite in a second clone under /tmp, beside this run (beside.sh): it builds now, and runs
# its tests and its apt once this run's own apt starts (go)
bash "$here/beside.sh" "$work/go" "$debs" >"$work/beside.log" 2>&1 &
beside=$!
trap 'kill "$beside" 2>/dev/null; wait "$beside"; rm -rf "$work"' EXIT
# lintian leaves its mldbm-* files in TMPDIR: they go with the work folder.
mkdir "$work/tmp"

# The ELF files of a tree.
elves() {
    find "$1" -type f -print0 | while IFS= read -r -d '' f; do
        if head -c 4 "$f" | cmp -s - <(printf '\177ELF'); then echo "$f"; fi
    done
}

# no_run_path TREE: no installed ELF file names a RUNPATH or RPATH.
no_run_path() {
    local f files bad=0
    mapfile -t files < <(elves "$1")
    for f in "${files[@]}"; do
        if readelf -d "$f" | grep -E 'RUNPATH|RPATH'; then
            echo "$f has a run path"
            bad=1
        fi
    done
    return $bad
}

# stripped TREE: no installed ELF file keeps its symbol table or debug sections.
stripped() {
    local f files bad=0
    mapfile -t files < <(elves "$1")
    for f in "${files[@]}"; do
        if readelf -S --wide "$f" | grep -E '\.symtab|\.debug_'; then
            echo "$f is not stripped"
            bad=1
        fi
    done
    return $bad
}

# has_files TREE PATH...: each path exists in the tree (a link counts as it stands).
has_files() {
    local tree="$1" p bad=0
    shift
    for p in "$@"; do
        if [ ! -e "$tree/$p" ] && [ ! -L "$tree/$p" ]; then
            echo "missing: $p"
            bad=1
        fi
    done
    return $bad
}

# keepers_of BUILD: the keepers the build registered (BUILD/keepers.list: "NAME PACKAGE" a line).
keepers_of() { cut -d' ' -f1 "$1/keepers.list"; }

# keeper_files BUILD TRIPLET: what each keeper of the build installs, relative to the prefix.
keeper_files() {
    local keeper
    while read -r keeper _; do
        printf '%s\n' "lib/$2/qv-kronel/timekeepers/lib$keeper.so" "share/man/man7/lib$keeper.7"
    done <"$1/keepers.list"
}

# --- the build itself: a configure of an up-to-date build relinks no keeper
keepers_relinked() {
    local before after keepers
    mapfile -t keepers < <(keepers_of "$native")
    cmake --build "$native" --target "${keepers[@]}" >/dev/null || return 1
    before=$(stat -c '%n %Y' "$native"/plugins/*/lib*.so)
    sleep 1
    cmake "$native" >/dev/null && cmake --build "$native" --target "${keepers[@]}" >/dev/null || return 1
    after=$(stat -c '%n %Y' "$native"/plugins/*/lib*.so)
    [ "$before" = "$after" ] || { echo "before: $before"; echo "after:  $after"; return 1; }
}
check "a new configure of an up-to-date build relinks no keeper" keepers_relinked

# --- scripts/run.sh: its own build without the tests, one line per step on standard error
run_sh_steps() {
    local steps
    steps=$(bash "$root/scripts/run.sh" --location servoDir 2>&1 >/dev/null | cut -c1-6 | paste -sd' ')
    [ "$steps" = "[1/4]  [2/4]  [3/4]  [4/4] " ] || { echo "steps: $steps"; return 1; }
    grep -qx 'QV_TESTS:BOOL=OFF' "$root/build/run/CMakeCache.txt" || { echo "build/run has the tests"; return 1; }
}
check "scripts/run.sh builds pulsorloc without the tests, one line per step" run_sh_steps
check "scripts/run.sh prints pulsorloc's output alone" \
    equals "$("$native/tools/pulsorloc/pulsorloc" servoDir)" bash "$root/scripts/run.sh" servoDir 2>/dev/null

# --- cmake --install, with --prefix and with DESTDIR
mapfile -t amd64_keeper_files < <(keeper_files "$native" x86_64-linux-gnu)
mapfile -t armel_keeper_files < <(keeper_files "$arm" arm-linux-gnueabi)
amd64_files=(bin/pulsorloc
    "${amd64_keeper_files[@]}"
    lib/x86_64-linux-gnu/qv-kronel/timekeepers/phc2sys
    lib/x86_64-linux-gnu/qv-kronel/timekeepers/phc2sys-guard
    lib/x86_64-linux-gnu/qv-kronel/timereferences
    include/qvkrmtk.h include/qvrelocations.h
    share/pkgconfig/qvkrmtk.pc share/cmake/qvkrmtk/qvkrmtkConfig.cmake
    share/man/man1/pulsorloc.1
    share/man/man7/qv-kronel-timekeepers.7
    share/bash-completion/completions/pulsorloc
    share/doc/qv-kronel-dev/examples/CMakeLists.txt)
armel_files=(bin/pulsorloc
    "${armel_keeper_files[@]}"
    lib/arm-linux-gnueabi/qv-kronel/timereferences
    share/man/man1/pulsorloc.1)

cmake --install "$native" --prefix "$work/prefix" --strip >/dev/null
check "install --prefix puts every amd64 file in place" has_files "$work/prefix" "${amd64_files[@]}"
check "install --prefix writes the pkg-config file with the plain prefix" \
    equals "$work/prefix/include" env PKG_CONFIG_PATH="$work/prefix/share/pkgconfig" \
    pkg-config --variable=includedir qvkrmtk
check "install --prefix outside /usr links phc2sys by its full path" \
    equals /usr/sbin/phc2sys readlink "$work/prefix/lib/x86_64-linux-gnu/qv-kronel/timekeepers/phc2sys"
DESTDIR="$work/destdir" cmake --install "$native" --prefix /usr --strip >/dev/null
check "install with DESTDIR puts every amd64 file in place" has_files "$work/destdir/usr" "${amd64_files[@]}"
check "the phc2sys link under /usr is relative" \
    equals ../../../../sbin/phc2sys readlink "$work/destdir/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers/phc2sys"
check "the amd64 files have no run path" no_run_path "$work/destdir"
check "the amd64 binaries are stripped" stripped "$work/destdir"
DESTDIR="$work/armel-destdir" cmake --install "$arm" --prefix /usr --strip >/dev/null
check "install with DESTDIR puts every armel file in place" has_files "$work/armel-destdir/usr" "${armel_files[@]}"
check "the armel files have no run path (no sysroot)" no_run_path "$work/armel-destdir"
check "the armel binaries are stripped" stripped "$work/armel-destdir"

# --- the examples, against the installed tree only
installed="$work/destdir/usr"
cc -std=c99 -Wall -Wextra -Werror -o "$work/keeper_probe" "$here/keeper_probe.c" -ldl
examples_build() {
    cmake -S "$installed/share/doc/qv-kronel-dev/examples" -B "$work/examples" \
        -DCMAKE_PREFIX_PATH="$installed" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null &&
        cmake --build "$work/examples" >/dev/null
}
check "the examples configure and build from the installed CMake package" examples_build
check "the example keeper loads and reports version 3" \
    equals "3 example" "$work/keeper_probe" "$work/examples/libexamplekeeper.so"
examples_install() {
    DESTDIR="$work/examples-destdir" cmake --install "$work/examples" --prefix /usr >/dev/null &&
        has_files "$work/examples-destdir/usr" lib/x86_64-linux-gnu/qv-kronel/timekeepers/libexamplekeeper.so \
            lib/x86_64-linux-gnu/libqvrelocations.so.0
}
check "the examples install the keeper into the time keepers directory" examples_install
exports_of() { nm -D --defined-only "$1" | awk '{print $3}' | sort | paste -sd' '; }
check "the example relocation library exports get_relocated_dir alone" \
    equals get_relocated_dir exports_of "$work/examples/libqvrelocations.so.0"
check "the example relocation library moves the installed pulsorloc's run-state paths" \
    equals /run/qvkrmd.pid env LD_LIBRARY_PATH="$work/examples" "$installed/bin/pulsorloc" daemonPidFile
pkg_config_build() {
    local flags
    flags=$(PKG_CONFIG_PATH="$installed/share/pkgconfig" pkg-config --define-prefix --cflags qvkrmtk) || return 1
    # shellcheck disable=SC2086 # the flags are words
    cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -fvisibility=hidden -fPIC -shared $flags \
        -o "$work/pc_keeper.so" "$installed/share/doc/qv-kronel-dev/examples/timekeeper/example_keeper.c" &&
        cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -fvisibility=hidden -fPIC -shared $flags \
            -o "$work/pc_relocations.so" \
            "$installed/share/doc/qv-kronel-dev/examples/relocation/example_relocations.c"
}
check "the examples compile as strict C99 with the installed pkg-config file" pkg_config_build

# --- the version: each build sorts above the builds of the commits before it
version_grows() {
    local version parent before deb
    version=$(bash "$root/scripts/package.sh" --version) || return 1
    for deb in "$debs"/*.deb; do
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "$deb is not version $version"; return 1; }
    done
    for parent in $(git -C "$root" rev-parse 'HEAD^@'); do
        before=$(bash "$root/scripts/package.sh" --version "$parent" 2>/dev/null) || continue
        dpkg --compare-versions "$version" gt "$before" || { echo "$version does not sort above $before"; return 1; }
        echo "$version > $before (of $parent)"
    done
}
check "every package is version $(bash "$root/scripts/package.sh" --version), above the build of each parent commit" \
    version_grows

# --- lintian --pedantic on both uploads: no tag at any level (error, warning, info, pedantic,
# experimental) that the overrides in debian/ do not override
lintian_clean() {
    local report
    report=$(TMPDIR="$work/tmp" lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
        "$dist"/*.changes 2>&1 | grep -v '^running with root privileges')
    if [ -n "$report" ]; then
        echo "$report"
        return 1
    fi
}
check "lintian --pedantic: no tag on the .dsc, the .changes and every .deb" lintian_clean

# --- hardening: every shipped ELF file of both architectures (bookworm's dpkg-buildflags has no
# control-flow protection feature, so hardening-check is told not to require it)
shipped="$work/shipped"
for deb in "$debs"/*.deb; do
    mkdir -p "$shipped/$(basename "$deb" .deb)" && dpkg-deb -x "$deb" "$shipped/$(basename "$deb" .deb)"
done
hardened() {
    local arch="$1" files
    mapfile -t files < <(elves "$shipped"/*_"$arch")
    [ "${#files[@]}" -gt 0 ] || { echo "no $arch ELF file"; return 1; }
    hardening-check --nocfprotection --quiet "${files[@]}"
}
check "hardening-check passes on every amd64 ELF file" hardened amd64
check "hardening-check passes on every armel ELF file" hardened armel

# --- membership: every install component of a build is a package built for its architecture (the
# package of a component is qv-kronel-COMPONENT or COMPONENT, debian/rules), and every file and
# empty folder that the whole install of the build wrote above lies in one of those packages, as it
# is or compressed by dh_compress (the manuals)
components_packaged() {
    local build="$1" arch="$2" component bad=0
    while read -r component; do
        if ! compgen -G "$debs/@($component|qv-kronel-$component)_*_@($arch|all).deb" >/dev/null; then
            echo "the install component $component belongs to no package (debian/control)"
            bad=1
        fi
    done <"$build/components.list"
    return $bad
}
installed_files_packaged() {
    local tree="$1" arch="$2" path dir bad=0
    while IFS= read -r -d '' path; do
        path=${path#"$tree"/}
        for dir in "$shipped"/*_"$arch" "$shipped"/*_all; do
            if [ -e "$dir/$path" ] || [ -L "$dir/$path" ] || [ -e "$dir/$path.gz" ]; then continue 2; fi
        done
        echo "installed but in no $arch package: $path"
        bad=1
    done < <(find "$tree" \( -type f -o -type l -o -type d -empty \) -print0)
    return $bad
}
shopt -s extglob
check "every install component of the native build is an amd64 package" components_packaged "$native" amd64
check "every install component of the ARM build is an armel package" components_packaged "$arm" armel
check "every file the native build installs is in an amd64 package" installed_files_packaged "$work/destdir" amd64
check "every file the ARM build installs is in an armel package" installed_files_packaged "$work/armel-destdir" armel

# --- debug symbols: each ELF file's build ID names a debug file in its -dbgsym package, with the
# debug information, and the package's Build-Ids field lists it
debug_files_match() {
    local deb="$1" tree dbgsym id f bad=0
    tree="$shipped/$(basename "$deb" .deb)"
    dbgsym="$dist/$(dpkg-deb -f "$deb" Package)-dbgsym_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb"
    [ -f "$dbgsym" ] || { echo "no $(basename "$dbgsym")"; return 1; }
    mkdir -p "$tree.dbgsym" && dpkg-deb -x "$dbgsym" "$tree.dbgsym"
    for f in $(elves "$tree"); do
        id=$(readelf -n "$f" | sed -n 's/.*Build ID: //p')
        if [ -z "$id" ]; then
            echo "$f has no build ID"
            bad=1
        elif ! readelf -S --wide "$tree.dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null |
            grep '\.debug_info' >/dev/null; then
            echo "$f: no debug information for build ID $id in $(basename "$dbgsym")"
            bad=1
        elif ! dpkg-deb -f "$dbgsym" Build-Ids | grep -w "$id" >/dev/null; then
            echo "$(basename "$dbgsym") does not list build ID $id"
            bad=1
        fi
    done
    return $bad
}
for deb in "$debs"/*_amd64.deb "$debs"/*_armel.deb; do
    check "$(basename "$deb"): its -dbgsym package holds the debug file of each ELF file's build ID" \
        debug_files_match "$deb"
done

# --- dependencies: every library a package's ELF files need comes from a package its Depends names
# (on amd64 the host's package of that library, on armel the package of the build root's dpkg)
provider_of() {
    local arch="$1" soname="$2" path
    if [ "$arch" = armel ]; then
        dpkg --admindir="$build_root/var/lib/dpkg" -S "/lib/arm-linux-gnueabi/$soname" \
            "/usr/lib/arm-linux-gnueabi/$soname" 2>/dev/null | head -1 | cut -d: -f1
        return 0
    fi
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ {print $NF; exit}')
    [ -n "$path" ] || return 1
    dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 ||
        dpkg -S "/usr$path" 2>/dev/null | head -1 | cut -d: -f1
}
depends_cover() {
    local deb="$1" arch tree depends soname provider files f bad=0
    arch=$(dpkg-deb -f "$deb" Architecture)
    depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g')
    tree="$work/depends/$(basename "$deb")"
    mkdir -p "$tree" && dpkg-deb -x "$deb" "$tree"
    mapfile -t files < <(elves "$tree")
    for soname in $(for f in "${files[@]}"; do readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done | sort -u); do
        if ! provider=$(provider_of "$arch" "$soname") || [ -z "$provider" ]; then
            echo "no package found for $soname"
            bad=1
        elif ! grep -qx "$provider" <<<"$depends"; then
            echo "$soname comes from $provider, which Depends does not name: $(dpkg-deb -f "$deb" Depends)"
            bad=1
        fi
    done
    return $bad
}
for deb in "$debs"/*.deb; do
    check "$(basename "$deb") depends on the packages of the libraries it needs" depends_cover "$deb"
done

# --- amd64 packages installed with apt into the clean Debian root (installed.sh), upgraded from
# the previous release's packages (upgrade.sh; scripts/package.sh keeps them in previous/), and the
# autopkgtests run by autopkgtest (autopkgtest.sh): side by side, each on an overlay of its own
mapfile -t amd64_debs < <(ls "$debs"/*_amd64.deb "$debs"/*_all.deb)
mapfile -t amd64_dbgsyms < <(ls "$dist"/*-dbgsym_*_amd64.deb)
mapfile -t previous_debs < <(ls "$debs"/previous/*.deb 2>/dev/null)
touch "$work/go"
"$sandbox" -- bash "$here/installed.sh" "${amd64_debs[@]}" -- "${amd64_dbgsyms[@]}" >"$work/installed.log" 2>&1 &
apt_runs=($!)
if [ "${#previous_debs[@]}" -gt 0 ]; then
    "$sandbox" -- bash "$here/upgrade.sh" "${previous_debs[@]}" -- "${amd64_debs[@]}" >"$work/upgrade.log" 2>&1 &
    apt_runs+=($!)
fi
"$sandbox" -- bash "$here/autopkgtest.sh" "$(ls "$dist"/*_amd64.changes)" \
    "$native/tests/support/fakes/libqvtest_fakephc.so" >"$work/autopkgtest.log" 2>&1
wait "${apt_runs[@]}"
count_results <"$work/installed.log"
if [ "${#previous_debs[@]}" -gt 0 ]; then
    count_results <"$work/upgrade.log"
elif [ -f "$debs/previous/none" ]; then
    check "no upgrade to test: $(cat "$debs/previous/none")" true
else
    check "the previous release's packages are in $debs/previous (scripts/package.sh)" false
fi
count_results <"$work/autopkgtest.log"

# --- armel packages on a plain armel root under qemu-arm (armel_device.sh): the root holds the
# files of the Debian packages that the armel packages' Depends name, with their own dependencies,
# as the build root's dpkg lists them, and nothing else.
armel_closure() {
    local todo next seen="" p
    todo=$(for deb in "$debs"/*_armel.deb; do dpkg-deb -f "$deb" Depends; done)
    while :; do
        next=""
        for p in $(tr ',|' '[\n*]' <<<"$todo" | sed 's/(.*)//; s/:any//; s/ //g' | sort -u); do
            [ -n "$p" ] || continue
            grep -qx "$p" <<<"$seen" && continue
            seen+="$p"$'\n'
            next+=$(dpkg-query --admindir="$build_root/var/lib/dpkg" -W -f='${Depends},${Pre-Depends},' "$p:armel" 2>/dev/null)
        done
        [ -n "$next" ] || break
        todo="$next"
    done
    printf '%s' "$seen"
}
# A Debian 12 root: /lib, /bin and /sbin are links into /usr.
device="$work/device"
mkdir -p "$device/usr/lib" "$device/usr/bin" "$device/usr/sbin"
for dir in lib bin sbin; do ln -s "usr/$dir" "$device/$dir"; done
unpack() { tar -C "$device" --keep-directory-symlink -xf -; }
mapfile -t device_packages < <(armel_closure)
for pkg in "${device_packages[@]}"; do
    dpkg --admindir="$build_root/var/lib/dpkg" -L "$pkg:armel" 2>/dev/null | sed 's|^/||' | grep -v '^\.$'
done | sort -u | tar -C "$build_root" --no-recursion -cf - -T - 2>/dev/null | unpack
check "the armel device root holds Debian's armel libc6, libstdc++6 and libgcc-s1 (${device_packages[*]})" \
    test -e "$device/usr/lib/arm-linux-gnueabi/libc.so.6" -a -e "$device/usr/lib/arm-linux-gnueabi/libstdc++.so.6" \
    -a -e "$device/usr/lib/arm-linux-gnueabi/libgcc_s.so.1"
for deb in "$debs"/*_armel.deb "$debs"/*_all.deb; do dpkg-deb --fsys-tarfile "$deb" | unpack; done
arm-linux-gnueabi-gcc -std=c99 -Wall -Wextra -Werror -o "$device/usr/bin/keeper_probe" "$here/keeper_probe.c" -ldl
count_results < <("$sandbox" --overlay /usr --mkdir /usr/lib/arm-linux-gnueabi 755 \
    --bind "$device/usr/lib/arm-linux-gnueabi" /usr/lib/arm-linux-gnueabi -- bash "$here/armel_device.sh" "$device" 2>&1)

# --- the second clone's results
wait "$beside"
count_results <"$work/beside.log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
