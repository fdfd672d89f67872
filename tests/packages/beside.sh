#!/usr/bin/env bash
# The suite in a second clone beside this run (tests/packages/run.sh starts it in the background):
# the tree's files as a clone has them (tracked and untracked, not ignored) are copied to a folder
# under /tmp, built there (scripts/build.sh native), and then, once run.sh gives the word (GO
# appears, just before its own apt runs in the clean root):
#   - in the tests' sandbox with this build's amd64 and all packages unpacked onto /usr and /etc
#     (overlays), as if installed, ctest runs the tests that read paths of the machine: those of
#     the sandbox (launched from a build tree under /tmp), qvtk's and pulsorloc's end-to-end tests
#     and the manuals', completions' and README's checks (QV_BESIDE_TESTS, a ctest regex), and
#     then the README's blocks for the installed packages (doc/tests/readme_blocks.py --installed);
#   - at the same time the clone's own installed.sh installs the packages with apt into the clean
#     root, beside run.sh's installed.sh and autopkgtest: the roots, their lock and apt's
#     downloads are shared by both clones.
# Prints PASS/FAIL lines (those of the clone's installed.sh marked "in the second clone"); removes the
# folder again.
# Usage: beside.sh GO PACKAGE_DIR     (needs root; QV_JOBS as for the builds)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tests="${QV_BESIDE_TESTS:-^(sandbox|qvtk_e2e|pulsorloc_e2e|doc_)}"

# --- inside the sandbox of the installed packages: unpack them, then run ctest or the README's
# blocks for the installed packages
if [ "${1:-}" = --installed ]; then
    what="$2"
    clone="$3"
    shift 3
    # Unpacked beside first: nothing may land outside the overlays.
    unpacked="$QVSANDBOX_SCRATCH/unpacked"
    for deb in "$@"; do dpkg-deb -x "$deb" "$unpacked" || exit 1; done
    for top in "$unpacked"/*; do
        case "${top##*/}" in
        usr | etc) cp -a "$top/." "/${top##*/}/" || exit 1 ;;
        *) echo "a package holds /${top##*/}, outside the sandbox's overlays"; exit 1 ;;
        esac
    done
    for path in /usr/bin/pulsorloc /usr/bin/qvtk /usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers/libsysclock.so; do
        [ -e "$path" ] || { echo "the packages did not put $path in place"; exit 1; }
    done
    if [ "$what" = readme ]; then
        QV_SANDBOX="$clone/build/native/tests/fixtures/sandbox/qvsandbox" \
            exec python3 "$clone/doc/tests/readme_blocks.py" "$clone/README.md" --installed
    fi
    exec ctest --test-dir "$clone/build/native" -R "$tests" -j "${QV_JOBS:-$(nproc)}" --output-on-failure
fi

# shellcheck source=tests/packages/checks.sh
source "$here/checks.sh"
go="$1"
debs="$2"
clone=$(mktemp -d /tmp/qvkit-beside.XXXXXX)
trap 'rm -rf "$clone"' EXIT
# shellcheck disable=SC2016 # sh expands its own arguments
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' _ |
    xargs -0 cp -P --parents -t "$clone")

build_clone() { bash "$clone/scripts/build.sh" native >"$clone/build.log" 2>&1 || { tail -n 40 "$clone/build.log"; return 1; }; }
check "a second clone in $(dirname "$clone") builds (scripts/build.sh native)" build_clone
sandbox="$clone/build/native/tests/fixtures/sandbox/qvsandbox"
[ -x "$sandbox" ] || exit 0

# Waits for run.sh's word, so that both clones use apt and the roots at once.
for _ in $(seq 3600); do
    [ -e "$go" ] && break
    sleep 0.5
done
mapfile -t installed < <(ls "$debs"/*_amd64.deb "$debs"/*_all.deb)
mapfile -t dbgsyms < <(ls "$debs"/dist/*-dbgsym_*_amd64.deb)
"$sandbox" -- bash "$clone/tests/packages/installed.sh" "${installed[@]}" -- "${dbgsyms[@]}" \
    >"$clone/installed.log" 2>&1 &
apt_run=$!
suite() {
    "$sandbox" --overlay /usr --overlay /etc -- bash "$clone/tests/packages/beside.sh" --installed ctest "$clone" \
        "${installed[@]}" \
        >"$clone/ctest.log" 2>&1 || { grep -vE '^ +(Start|[0-9]+/[0-9]+ Test)' "$clone/ctest.log" | tail -n 80; return 1; }
    grep -E '^[0-9]+% tests passed' "$clone/ctest.log"
}
check "the second clone passes ctest -R '$tests' with the packages installed at /usr, while both clones use apt" suite
wait "$apt_run"
sed -E 's/^(PASS |FAIL )/\1in the second clone: /' "$clone/installed.log"
# The README's blocks for the installed packages, as written (doc/tests/readme_blocks.py).
status=0
"$sandbox" --overlay /usr --overlay /etc -- bash "$clone/tests/packages/beside.sh" --installed readme "$clone" \
    "${installed[@]}" >"$clone/readme.log" 2>&1 || status=$?
grep -v ' passed, [0-9]* failed$' "$clone/readme.log"
if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$clone/readme.log"; then
    echo "FAIL the README's blocks for the installed packages: exit status $status"
fi
