#!/usr/bin/env bash
# Builds one guest of the VM stage: its kernel and a busybox initramfs that holds the kit's packages
# unpacked as dpkg installs them (dpkg-deb -x), the shared libraries they need, the stage's probe,
# the tests' faulty keeper (tests/fixtures/faultykeeper, in /vm/lib) and the guest's checks
# (guest/), with /init running them.
#   x86_64: every amd64 package of the kit, linuxptp's phc2sys and phc_ctl, the host's libraries
#           (Debian's own), Debian's amd64 kernel with the igb module and what it needs;
#   arm:    every armel package of the kit on Debian's armel runtime packages, busybox-static:armel,
#           Debian's armhf armmp kernel (no module needed).
# The Debian packages come from the cache that scripts/install-deps.sh fills ($QV_VM_CACHE).
# Usage: tests/vm/image.sh x86_64|arm OUTDIR [PACKAGE_DIR]   (writes OUTDIR/kernel, OUTDIR/initrd.gz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
guest="${1:?usage: image.sh x86_64|arm OUTDIR [PACKAGE_DIR]}"
out="${2:?usage: image.sh x86_64|arm OUTDIR [PACKAGE_DIR]}"
debs="${3:-$root/build/packages}"
cache="${QV_VM_CACHE:-/var/cache/qvkit-vm}"
runtime="${QV_ARMEL_RUNTIME:-/opt/qvkit/armel-runtime}"
cflags=(-std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror)
keeper=(-shared -fPIC -fvisibility=hidden -I "$root/plugins/include" "$root/tests/fixtures/faultykeeper/faulty_keeper.c")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fs="$work/root"
mkdir -p "$fs"/{bin,dev,proc,sys,tmp,vm/bin,vm/lib,vm/modules,etc} "$out"

cached() {
    if [ ! -f "$cache/$1.deb" ]; then
        echo "image.sh: $cache/$1.deb missing (scripts/install-deps.sh fetches it)" >&2
        exit 1
    fi
    echo "$cache/$1.deb"
}

# kit_debs ARCH: sets kit to the kit's package files of that architecture, as scripts/package.sh
# built them (the architecture-independent development files stay out); one file per package.
kit_debs() {
    local file package seen=" "
    kit=()
    for file in "$debs"/*_"$1".deb; do
        if [ ! -f "$file" ]; then
            echo "image.sh: no $debs/*_$1.deb (scripts/package.sh builds them)" >&2
            exit 1
        fi
        package=$(dpkg-deb -f "$file" Package)
        if [[ "$seen" == *" $package "* ]]; then
            echo "image.sh: more than one ${package}_*_$1.deb in $debs" >&2
            exit 1
        fi
        seen+="$package "
        kit+=("$file")
    done
}

# depends DEB: the package names of DEB's Depends, without versions or alternatives.
depends() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:.*//' -e 's/[[:space:]]//g' | grep -v '^$'
}

# copy_libraries: every shared library that an ELF file of the tree needs, at the path where the
# host's loader found it, and the loader itself (amd64: the host's libraries are Debian's).
copy_libraries() {
    local file lib
    find "$fs" -type f -print0 | while IFS= read -r -d '' file; do
        if head -c 4 "$file" | cmp -s - <(printf '\177ELF') && readelf -d "$file" 2>/dev/null | grep NEEDED >/dev/null; then
            ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
        fi
    done | sort -u | while read -r lib; do
        mkdir -p "$fs$(dirname "$lib")"
        cp -L "$lib" "$fs$lib"
    done
}

case "$guest" in
x86_64)
    cp /bin/busybox "$fs/bin/busybox"
    kit_debs amd64
    for file in "${kit[@]}"; do
        dpkg-deb -x "$file" "$fs"
    done
    dpkg-deb -x "$(cached linuxptp-amd64)" "$fs"
    gcc "${cflags[@]}" -static -o "$fs/vm/bin/vmprobe" "$here/vmprobe.c" -lm
    gcc "${cflags[@]}" -I "$root/plugins/include" -o "$fs/vm/bin/phc2sys_host" "$here/phc2sys_host.c" -ldl
    gcc "${cflags[@]}" -I "$root/plugins/include" -o "$fs/vm/bin/xts_host" "$here/xts_host.c" -ldl
    gcc "${cflags[@]}" "${keeper[@]}" -o "$fs/vm/lib/libfaultykeeper.so"
    copy_libraries

    # The kernel, and igb with its dependencies in load order (depmod lists a module's
    # dependencies so that they load from the last to the first).
    dpkg-deb -x "$(cached kernel-amd64)" "$work/kernel"
    release=$(basename "$(echo "$work"/kernel/lib/modules/*)")
    depmod -b "$work/kernel" "$release"
    modules="$work/kernel/lib/modules/$release"
    line=$(grep -E '(^|/)igb\.ko(\.xz)?:' "$modules/modules.dep")
    read -r -a needed <<<"${line#*:}"
    : >"$fs/vm/modules/order"
    for ((i = ${#needed[@]} - 1; i >= 0; i--)); do order+=("${needed[i]}"); done
    order+=("${line%%:*}")
    for module in "${order[@]}"; do
        name=$(basename "$module")
        if [[ "$name" == *.xz ]]; then
            xz -dc "$modules/$module" >"$fs/vm/modules/${name%.xz}"
            name="${name%.xz}"
        else
            cp "$modules/$module" "$fs/vm/modules/$name"
        fi
        echo "$name" >>"$fs/vm/modules/order"
    done
    cp "$work"/kernel/boot/vmlinuz-* "$out/kernel"
    cp "$here/guest/x86_64.sh" "$fs/vm/checks.sh"
    echo x86-64 >"$fs/vm/name"
    ;;
arm)
    dpkg-deb -x "$(cached busybox-armel)" "$work/busybox"
    cp "$work/busybox/bin/busybox" "$fs/bin/busybox"
    packages=()
    kit_debs armel
    for file in "${kit[@]}"; do
        dpkg-deb -x "$file" "$fs"
        mapfile -t -O "${#packages[@]}" packages < <(depends "$file")
    done
    # Debian's armel runtime packages that the kit's Depends name, without documentation.
    for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
        if [ ! -d "$runtime/$p" ]; then
            echo "image.sh: $p (a Depends of the armel packages) is not in $runtime" >&2
            exit 1
        fi
        tar -C "$runtime/$p" --exclude=./DEBIAN --exclude=./usr/share -c . | tar -C "$fs" -x
    done
    arm-linux-gnueabi-gcc "${cflags[@]}" -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -static \
        -o "$fs/vm/bin/vmprobe" "$here/vmprobe.c" -lm
    arm-linux-gnueabi-gcc "${cflags[@]}" -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 "${keeper[@]}" \
        -o "$fs/vm/lib/libfaultykeeper.so"
    dpkg-deb --fsys-tarfile "$(cached kernel-armhf)" | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
    cp "$work"/boot/vmlinuz-* "$out/kernel"
    cp "$here/guest/arm.sh" "$fs/vm/checks.sh"
    echo arm >"$fs/vm/name"
    ;;
*)
    echo "image.sh: unknown guest $guest" >&2
    exit 2
    ;;
esac

cp "$here/guest/init" "$fs/init"
chmod 0755 "$fs/init"
cp "$here/guest/lib.sh" "$here/guest/verify.awk" "$here/guest/follow.sh" "$here/guest/phc2sys.awk" "$fs/vm/"
(cd "$fs" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --owner 0:0 --quiet) | gzip -1 >"$out/initrd.gz"
