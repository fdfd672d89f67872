# The libFuzzer targets of fuzz/, for scripts/fuzz.sh and scripts/fuzz-coverage.sh (sourced).
fuzz_targets=(json_reader json_writer error_data sysclock_config nicclock_config)

# select_fuzz_targets NAME: sets targets to every target for "all", to NAME when it is one, and
# otherwise fails with exit status 2.
select_fuzz_targets() {
  if [ "$1" = all ]; then
    targets=("${fuzz_targets[@]}")
    return
  fi
  case " ${fuzz_targets[*]} " in
    *" $1 "*) targets=("$1") ;;
    *) echo "unknown fuzz target: $1 (one of: ${fuzz_targets[*]} all)" >&2; exit 2 ;;
  esac
}
