#!/usr/bin/env bash
# Installs what is missing, then builds the native, sanitizer and ARM builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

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

bash "$root/scripts/install-deps.sh"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${QV_JOBS:-$(nproc)}"

# House rules the compiler does not check: formatting and braces.
echo "=== lint"
bash "$root/scripts/lint.sh"

for kind in native asan arm; do
  echo "=== $kind build"
  bash "$root/scripts/build.sh" "$kind"
  echo "=== $kind tests"
  ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs"
done

# Packages: the .deb files for amd64 and armel, tested installed (needs both builds above).
echo "=== packages"
bash "$root/scripts/package.sh"
bash "$root/tests/packages/run.sh"

# Real clocks: the packages installed in QEMU guests booted from Debian's kernels (x86-64 with an
# emulated igb PTP clock, 32-bit ARM), both keepers driven and measured there, side by side.
echo "=== vm"
bash "$root/tests/vm/run.sh"

# Fuzz smoke: every libFuzzer target for 30 s, all at once, from the committed seeds into a fresh
# corpus outside the tree; any finding fails the run.
echo "=== fuzz smoke"
fuzz_dir="$(mktemp -d /tmp/qvkit-fuzz-smoke.XXXXXX)"
trap 'rm -rf "$fuzz_dir"' EXIT
QV_FUZZ_DIR="$fuzz_dir" QV_FUZZ_JOBS="$jobs" bash "$root/scripts/fuzz.sh" all 30
