# shellcheck shell=bash
# The libFuzzer targets, as a fuzz build lists them (fuzz/CMakeLists.txt writes BUILD/fuzz/targets.list,
# "NAME PLUGIN|- COVERS..." a line), for scripts/fuzz.sh and scripts/fuzz-coverage.sh (sourced).

# select_fuzz_targets NAME BUILD: reads the list of the configured fuzz build BUILD into
# fuzz_targets, fuzz_plugins and fuzz_covers (the last two by name); sets targets to every target for
# "all", to NAME when it is one, and otherwise fails with exit status 2.
# shellcheck disable=SC2034 # the variables it sets are read by the scripts that source this file
select_fuzz_targets() {
  local name plugin covers
  fuzz_targets=()
  declare -g -A fuzz_plugins=() fuzz_covers=()
  while read -r name plugin covers; do
    fuzz_targets+=("$name")
    fuzz_plugins[$name]="$plugin"
    fuzz_covers[$name]="$covers"
  done <"$2/fuzz/targets.list"
  if [ "$1" = all ]; then
    targets=("${fuzz_targets[@]}")
    return
  fi
  case " ${fuzz_targets[*]} " in
    *" $1 "*) targets=("$1") ;;
    *) echo "unknown fuzz target: $1 (one of: ${fuzz_targets[*]} all)" >&2; exit 2 ;;
  esac
}
