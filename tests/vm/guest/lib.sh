# shellcheck shell=dash
# Helpers of the guests' checks. Every figure is one "PASS name: detail" or "FAIL name: detail"
# line; the output of the programs run is shown indented below it, so that none of it reads as a
# result (qvtk check prints PASS/FAIL lines of its own).

result() { # result PASSED(0|1) NAME DETAIL
  if [ "$1" -eq 0 ]; then echo "PASS $2: $3"; else echo "FAIL $2: $3"; fi
}

indent() { sed 's/^/  | /' "$@"; }

# run_logged CMD...: runs CMD with standard output in /tmp/out and standard error in /tmp/err;
# returns its exit status.
run_logged() {
  "$@" >/tmp/out 2>/tmp/err
}

show_logged() { indent /tmp/out /tmp/err; }

# pulsorloc_layout DIR: the installed pulsorloc names DIR as the time keepers directory.
pulsorloc_layout() {
  run_logged pulsorloc timeKeeperDir
  status=$?
  got=$(cat /tmp/out)
  [ "$status" -eq 0 ] && [ "$got" = "$1" ]
  result $? "pulsorloc timeKeeperDir" "exit $status, printed '$got' (expected '$1')"
  show_logged
}

# check_keeper KEEPER [CONFIG]: qvtk check against the real kernel.
check_keeper() {
  if [ -n "${2:-}" ]; then run_logged qvtk check "$1" --config-json "$2"; else run_logged qvtk check "$1"; fi
  status=$?
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' /tmp/out | tail -n 1)
  result "$status" "qvtk check $1" "exit $status, ${summary:-no summary line}"
  show_logged
}

# verify_keeper KEEPER RATE_TOLERANCE STEP_TOLERANCE [CONFIG [LABEL]]: qvtk verify, one line per
# figure of its JSON document, and one for its exit status; LABEL names the figures instead of KEEPER.
verify_keeper() {
  keeper=$1
  label=${5:-$1}
  set -- --json verify "$keeper" --yes --rate-tolerance "$2" --step-tolerance "$3" ${4:+--config-json "$4"}
  if ! qvtk --help 2>&1 | grep -qw verify; then
    result 1 "qvtk verify $label" "verify missing from qvtk --help"
    return
  fi
  run_logged qvtk "$@"
  status=$?
  rm -f /tmp/verify.passed
  awk -v name="qvtk verify $label" -v passed_file=/tmp/verify.passed -f /vm/verify.awk /tmp/out
  passed=$(cat /tmp/verify.passed 2>/dev/null)
  [ "$status" -eq 0 ] && [ "$passed" = true ]
  result $? "qvtk verify $label" "exit $status, document's passed: ${passed:-none}"
  show_logged
}

# json_number KEY OBJECT: the number under "KEY" inside the first "OBJECT":{...} of /tmp/out (compact JSON).
json_number() {
  sed -n "s/.*\"$2\":{[^}]*\"$1\":\(-\{0,1\}[0-9][0-9]*\).*/\1/p" /tmp/out | head -n 1
}

# read_window NAME CONFIG KEPT_CONFIG: the window of the NIC keeper's qvkrmtk_getTime, `qvtk time
# --get-time` delay (median of 64 samples, and the part of it that is the keeper's read), with the
# device looked up for every read (CONFIG) and kept open (KEPT_CONFIG). The kept read must be the
# shorter.
read_window() {
  run_logged qvtk --json time nicclock -n 64 --get-time --config-json "$2"
  status=$?
  looked_up=$(json_number median delay)
  looked_up_read=$(json_number read delay)
  cp /tmp/out /tmp/out.looked-up
  run_logged qvtk --json time nicclock -n 64 --get-time --config-json "$3"
  kept_status=$?
  kept=$(json_number median delay)
  kept_read=$(json_number read delay)
  [ "$status" -eq 0 ] && [ "$kept_status" -eq 0 ] && [ -n "$looked_up" ] && [ -n "$kept" ] &&
    [ "$kept" -lt "$looked_up" ]
  result $? "$1" "qvtk time delay median ${kept:-?} ns (read ${kept_read:-?}) with keepDeviceOpen, \
${looked_up:-?} ns (read ${looked_up_read:-?}) looked up per read; exit $kept_status and $status"
  indent /tmp/out.looked-up
  show_logged
}

# The custody cases: qvtk verify puts back what the kernel held, on every way out. The tests' own
# keeper on the system clock (tests/fixtures/faultykeeper) answers the correction from memory and
# resets the clock at initialisation; QVTEST_FAULT picks its fault.
faulty=/vm/lib/libfaultykeeper.so
quick_rate=200  # ppb, verify's tolerances in these cases
quick_step=2000 # ns
found_tick=10001
found_freq=-3276800 # -50 ppm: with the tick, +50 ppm in all

# preset NAME CLOCK TICK FREQ: the clock's state before a case, and the mark its time is judged by.
preset() {
  vmprobe preset "$1 preset" "$2" "$3" "$4"
  vmprobe mark "$2" /tmp/mark
}

# error_message: the error of qvtk's JSON document in /tmp/out.
error_message() {
  sed -n 's/.*"error":{"message":"\(\([^"\\]\|\\.\)*\)".*/\1/p' /tmp/out | sed 's/\\"/"/g' | head -n 1
}

# clock_lines NAME: one line per clock of qvtk's JSON document in /tmp/out (found, put back).
clock_lines() {
  awk -v name="$1" -v passed_file=/dev/null -f /vm/verify.awk /tmp/out | grep -F "$1 clock "
}

# custody NAME STATUS CMD...: runs CMD (a qvtk --json verify), one line for its exit status (STATUS
# expected) with its error, and the lines of its clocks.
custody() {
  name=$1
  expected=$2
  shift 2
  run_logged "$@"
  status=$?
  [ "$status" -eq "$expected" ]
  result $? "$name exit" "exit $status (expected $expected)$(m=$(error_message); [ -n "$m" ] && echo ": $m")"
  clock_lines "$name"
  show_logged
}

# put_back NAME: the system clock holds the tick and frequency preset, and no step is left.
put_back() { vmprobe state "$1 put back" realtime "$found_tick" "$found_freq" /tmp/mark; }

# custody_system_clock: the cases on the system clock that every guest runs.
custody_system_clock() {
  preset "custody sysclock" realtime "$found_tick" "$found_freq"
  custody "custody sysclock" 0 qvtk --json verify sysclock --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  put_back "custody sysclock"

  preset "custody crash" realtime "$found_tick" "$found_freq"
  custody "custody crash" 3 env QVTEST_FAULT=segv qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  put_back "custody crash"

  preset "custody SIGTERM" realtime "$found_tick" "$found_freq"
  rm -f /tmp/fault
  vmprobe signal "custody SIGTERM" 15 /tmp/fault \
    env QVTEST_FAULT=hang QVTEST_FAULT_MARK=/tmp/fault qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  clock_lines "custody SIGTERM"
  show_logged
  put_back "custody SIGTERM"

  # The second verify is refused at once, naming the first, which puts back what it found.
  preset "custody two at once" realtime "$found_tick" "$found_freq"
  qvtk --json verify sysclock --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step" >/tmp/first.out 2>/tmp/first.err &
  first=$!
  i=0
  until grep -q "found CLOCK_REALTIME" /tmp/first.err 2>/dev/null || [ "$i" -ge 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  custody "custody second verify" 7 qvtk --json verify sysclock --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  grep -q "held by process $first " /tmp/out
  result $? "custody second verify names the first" "the first is process $first: $(error_message)"
  wait "$first"
  status=$?
  [ "$status" -eq 0 ]
  result $? "custody first verify exit" "exit $status (expected 0)"
  cp /tmp/first.out /tmp/out
  clock_lines "custody first verify"
  indent /tmp/first.err
  put_back "custody two at once"
}
