#!/usr/bin/env bash
# On a 32-bit build, proves that no ELF file reaches 32-bit time across a library boundary:
#   - every C library function it imports that has a 64-bit-time variant is imported as that
#     variant (__clock_gettime64, ___adjtimex64, __fstat64_time64, ...), never by its plain name;
#   - no function it imports from a C++ library (libstdc++, Boost: built by Debian with 32-bit
#     time_t) takes or returns a structure that holds a time_t or a file time.
# An ELF file marked --static-boost links Debian's static Boost.Filesystem, whose own stat calls use
# 32-bit time: those four imports are Boost's, made with Boost's own structures (a path whose times
# lie past 2038 makes them fail with EOVERFLOW, which the locations model takes as "exists").
# Usage: check_time64.sh NM LIBC [--static-boost] ELF...
set -euo pipefail
nm="$1" libc="$2"
shift 2

# Plain names that the C library also exports in a 64-bit-time variant (GLIBC_2.34).
mapfile -t plain < <("$nm" -D --defined-only "$libc" |
    sed -nE 's/^.* _{2,3}([A-Za-z0-9_]+)@@?GLIBC_2\.34$/\1/p' |
    sed -nE 's/^([A-Za-z0-9_]*[a-z])(64)?(_time64)$/\1\n\1\2/p; s/^([A-Za-z0-9_]*[a-z])64$/\1/p' | sort -u)
if [ "${#plain[@]}" -lt 20 ]; then
    echo "found only ${#plain[@]} 64-bit-time functions in $libc: wrong C library?"
    exit 1
fi
declare -A is_plain
for name in "${plain[@]}"; do is_plain[$name]=1; done

boost_own=" stat64 lstat64 fstat64 utimensat "
bad=0
static_boost=0
for elf in "$@"; do
    if [ "$elf" = --static-boost ]; then
        static_boost=1
        continue
    fi
    while read -r symbol; do
        name="${symbol%%@*}"
        if [ "$static_boost" = 1 ] && [[ "$boost_own" == *" $name "* ]]; then
            continue
        fi
        if [[ "$symbol" == *@GLIBC_* && -n "${is_plain[$name]:-}" ]]; then
            echo "$elf imports the 32-bit-time $symbol"
            bad=1
        fi
    done < <("$nm" -D --undefined-only --with-symbol-versions "$elf" | awk '{print $NF}')
    # Demangled imports from the C++ libraries that carry a time_t inside a type.
    if "$nm" -D --undefined-only --with-symbol-versions "$elf" | awk '{print $NF}' | grep -v '@GLIBC_' |
        c++filt | grep -E '\b(timespec|timeval|timex|itimerspec|stat|stat64|tm|utimbuf|last_write_time|file_time_type|time_point)\b'; then
        echo "$elf passes a time-holding type to a C++ library built with 32-bit time_t"
        bad=1
    fi
    static_boost=0
    echo "$elf: $("$nm" -D --undefined-only --with-symbol-versions "$elf" | grep -c 'GLIBC_2\.34') imports of 64-bit-time functions"
done
exit $bad
