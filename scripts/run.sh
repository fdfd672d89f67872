#!/usr/bin/env bash
# The main job: installs what a native build of pulsorloc needs (compiler, lld, CMake, Boost; not the
# ARM toolchain, qemu, the sysroot or the test tools, which are scripts/test.sh's), builds pulsorloc
# in build/run without the tests, and runs it with the given arguments. Each step is one line on
# standard error; standard output is pulsorloc's alone. The steps' own output goes to
# build/run.log and is shown when a step fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/run"
log="$root/build/run.log"
jobs="${QV_JOBS:-$(nproc)}"
mkdir -p "$root/build"
: >"$log"

# step N TEXT COMMAND...: announces the step, runs it into the log, shows the log if it fails.
step() {
    printf '[%s/4] %s\n' "$1" "$2" >&2
    if ! "${@:3}" >>"$log" 2>&1; then
        cat "$log" >&2
        printf 'run.sh: step %s failed (log: %s)\n' "$1" "$log" >&2
        exit 1
    fi
}

step 1 "installing g++, make, lld, CMake and Boost where missing" bash "$root/scripts/install-deps.sh" --run
step 2 "configuring build/run (the deliverables, without tests)" \
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF
step 3 "building pulsorloc" cmake --build "$dir" --target pulsorloc -j "$jobs"
printf '[4/4] running pulsorloc %s\n' "$*" >&2
exec "$dir/tools/pulsorloc/pulsorloc" "$@"
