#!/usr/bin/env bash
# CI: installs what is missing, then runs the named stages (all of them by default, in this order):
#   lint      formatting, braces and shellcheck (scripts/lint.sh)
#   native    the native build and its tests
#   asan      the sanitizer (ASan + UBSan) build and its tests
#   arm       the ARM cross build and its tests (under qemu-arm)
#   packages  the Debian packages, built (scripts/package.sh) and tested (tests/packages/run.sh)
#   vm        the packages in QEMU guests, on real clocks (tests/vm/run.sh)
#   fuzz      every libFuzzer target for 30 s from the committed seeds (scripts/fuzz.sh)
# Every stage named runs, whatever the ones before it gave. A stage builds what it needs and this
# run has not built yet: the packages stage the native and ARM builds, the vm stage the packages.
# Ends with one "PASS stage: detail" or "FAIL stage: detail" line per stage, and exit status 1
# when any failed.
# Usage: scripts/test.sh [STAGE...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
all_stages=(lint native asan arm packages vm fuzz)

usage() { echo "usage: scripts/test.sh [STAGE...]   (stages: ${all_stages[*]}; default all)"; }
stages=()
for arg in "$@"; do
  case " ${all_stages[*]} " in
  *" $arg "*) stages+=("$arg") ;;
  *)
    if [ "$arg" = -h ] || [ "$arg" = --help ]; then
      usage
      exit 0
    fi
    echo "test.sh: unknown stage: $arg" >&2
    usage >&2
    exit 2
    ;;
  esac
done
if [ "${#stages[@]}" -eq 0 ]; then stages=("${all_stages[@]}"); fi

# The tests run in private mount namespaces (tests/fixtures/sandbox/README.md): say at once when
# this machine cannot make them, before anything is installed.
if ! unshare --mount --propagation unchanged true 2>/dev/null; then
  echo "test.sh: needs root: the tests run in private mount namespaces; run it as root (sudo bash scripts/test.sh)" >&2
  exit 120
fi
root_mounted=0
while read -r _ _ _ _ point _; do
  if [ "$point" = / ]; then root_mounted=1; fi
done </proc/self/mountinfo
if [ "$root_mounted" -eq 0 ]; then
  echo "test.sh: / is not a mount point (as in a plain chroot), so the tests' mount namespaces cannot be" \
    "made private; bind-mount the root directory onto itself before entering it (mount --bind DIR DIR;" \
    "chroot DIR)" >&2
  exit 121
fi

if ! bash "$root/scripts/install-deps.sh"; then
  echo "test.sh: scripts/install-deps.sh failed, so no stage can run" >&2
  exit 1
fi

jobs="${QV_JOBS:-$(nproc)}"
scratch="$(mktemp -d /tmp/qvkit-test.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

# step WHAT COMMAND...: one step of a stage; the first that fails ends the stage, and the summary
# names it.
failed_step=""
step() {
  local what="$1"
  shift
  echo "--- $what"
  "$@" && return 0
  failed_step="$what"
  return 1
}

# once WHAT COMMAND...: makes WHAT once in this run, for every stage that needs it; after a failure
# it is not tried again.
declare -A made=()
once() {
  local what="$1"
  shift
  if [ -z "${made[$what]:-}" ]; then
    "$@"
    made[$what]=$?
  elif [ "${made[$what]}" -ne 0 ]; then
    echo "$what failed earlier in this run"
  fi
  return "${made[$what]}"
}
build() { once "$1 build" bash "$root/scripts/build.sh" "$1"; }
packages() { once packages bash "$root/scripts/package.sh"; }
tests() { ctest --test-dir "$root/build/$1" --output-on-failure -j "$jobs"; }

# House rules the compiler does not check: formatting, braces, shellcheck.
stage_lint() { step lint bash "$root/scripts/lint.sh"; }

stage_native() { step "native build" build native && step "native tests" tests native; }
stage_asan() { step "asan build" build asan && step "asan tests" tests asan; }
stage_arm() { step "arm build" build arm && step "arm tests" tests arm; }

# The .deb files for amd64 and armel, tested installed; the tests install the native and ARM builds
# too and run the native build's sandbox.
stage_packages() {
  step "native build" build native && step "arm build" build arm && step "packages build" packages &&
    step "package tests" bash "$root/tests/packages/run.sh"
}

# Real clocks: the packages installed in QEMU guests booted from Debian's kernels (x86-64 with an
# emulated igb PTP clock, 32-bit ARM), both keepers driven and measured there, side by side.
stage_vm() { step "packages build" packages && step "VM tests" bash "$root/tests/vm/run.sh"; }

# Fuzz smoke: every libFuzzer target for 30 s, all at once, from the committed seeds into a fresh
# corpus outside the tree; any finding fails the run.
stage_fuzz() {
  mkdir -p "$scratch/fuzz" &&
    step "fuzz smoke" env QV_FUZZ_DIR="$scratch/fuzz" QV_FUZZ_JOBS="$jobs" bash "$root/scripts/fuzz.sh" all 30
}

results=()
failures=0
declare -A ran=()
for stage in "${stages[@]}"; do
  if [ -n "${ran[$stage]:-}" ]; then continue; fi
  ran[$stage]=1
  echo "=== $stage"
  failed_step=""
  start=$SECONDS
  if "stage_$stage"; then
    results+=("PASS $stage: $((SECONDS - start)) s")
  else
    results+=("FAIL $stage: $((SECONDS - start)) s, ${failed_step:-a step} failed")
    failures=$((failures + 1))
  fi
done

echo "=== summary"
printf '%s\n' "${results[@]}"
echo "$((${#results[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
