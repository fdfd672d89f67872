#!/usr/bin/env bash
# The main job: installs what is missing, builds natively and runs pulsorloc with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >/dev/null
bash "$root/scripts/build.sh" native >/dev/null
exec "$root/build/native/tools/pulsorloc/pulsorloc" "$@"
