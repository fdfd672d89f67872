# shellcheck shell=dash
# The closed loop through the keeper interface (qvtk follow) on the x86-64 guest's clocks, beside
# linuxptp's phc2sys doing the same on the same guest. Sourced after lib.sh.

lock_threshold=1000 # ns, and
lock_updates=10     # offsets in a row: qvtk follow's defaults, which phc2sys.awk applies to phc2sys

# json_value KEY OBJECT: the value under "KEY" inside the first "OBJECT":{...} of /tmp/out.
json_value() {
  sed -n "s/.*\"$2\":{[^}]*\"$1\":\([^,}]*\).*/\1/p" /tmp/out | head -n 1
}

# json_top KEY: a member of qvtk's document that occurs once, outside every object but the top.
json_top() {
  sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" /tmp/out | head -n 1
}

# update_fields FIELD...: one line per element of /tmp/out's "updates", the fields named, "-" where
# an element has none.
update_fields() {
  sed -n 's/.*"updates":\[{\(.*\)}\].*/\1/p' /tmp/out | sed 's/},{/\n/g' | awk -v fields="$*" '
    { n = split(fields, name, " "); line = ""
      for (i = 1; i <= n; i++) {
        value = "-"
        if (match($0, "\"" name[i] "\":[^,]*")) value = substr($0, RSTART + length(name[i]) + 3, RLENGTH - length(name[i]) - 3)
        gsub(/"/, "", value)
        line = line (i > 1 ? " " : "") value
      }
      print line }'
}

# at_most A FACTOR B: whether A <= FACTOR x B (decimals).
at_most() { awk -v a="$1" -v f="$2" -v b="$3" 'BEGIN { exit !(a <= f * b) }'; }

# preset_system_clock: tick 10000, frequency 0, and 5 ms from where it was, so that each loop starts
# unlocked and steps at its first estimate (beyond phc2sys's 20 us).
preset_system_clock() {
  adjtimex -t 10000 -f 0 >/dev/null
  qvtk step sysclock 5000000 --yes >/dev/null 2>&1
}

# follow_figures: the figures of the follow document in /tmp/out, as one clause.
follow_figures() {
  echo "locked $(json_top locked) after $(json_top timeToLock) s from update $(json_top lockUpdate); \
$(json_value updates offset) updates: RMS $(json_value rms offset) ns, max $(json_value max offset), \
p50 $(json_value p50 offset), p90 $(json_value p90 offset), p99 $(json_value p99 offset) ns; \
frequency $(json_value mean frequency) ppb (standard deviation $(json_value stddev frequency))"
}

# follow_locks NAME ARGS...: qvtk --json follow ARGS --yes; passes when it exits 0, locked.
follow_locks() {
  name=$1
  shift
  run_logged qvtk --json follow "$@" --yes
  status=$?
  [ "$status" -eq 0 ] && [ "$(json_top locked)" = true ]
  result $? "$name" "exit $status; $(follow_figures) (tolerance: $lock_updates offsets in a row within \
±$lock_threshold ns)"
  if [ "$status" -ne 0 ]; then show_logged; fi
}

# phc2sys_run N ARGS...: phc2sys ARGS -m -q until it has printed N offsets (or N + 30 s); its lines
# in /tmp/phc2sys.out, its figures by phc2sys.awk in /tmp/phc2sys.figures.
phc2sys_run() {
  n=$1
  shift
  : >/tmp/phc2sys.out
  phc2sys "$@" -m -q >>/tmp/phc2sys.out 2>&1 &
  pid=$!
  i=0
  while [ "$(grep -c ' offset ' /tmp/phc2sys.out)" -lt "$n" ] && [ "$i" -lt $((n + 30)) ]; do
    sleep 1
    i=$((i + 1))
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
  awk -v updates="$n" -v threshold="$lock_threshold" -v run="$lock_updates" -f /vm/phc2sys.awk \
    /tmp/phc2sys.out >/tmp/phc2sys.figures
}

# figure KEY: a figure of /tmp/phc2sys.figures ("updates 100 locked 1 first 3 rms 23.4 ...").
figure() { awk -v key="$1" '{ for (i = 1; i < NF; i += 2) if ($i == key) print $(i + 1) }' /tmp/phc2sys.figures; }

# follow_against_phc2sys N CONFIG: the system keeper follows the igb's clock through the NIC keeper
# (CONFIG) for N updates; then phc2sys -s /dev/ptp0 -c CLOCK_REALTIME does the same from the same
# start for as many updates, at the same rate. Both step at their first estimate (the system keeper
# inside the kernel, with stepWithSetOffset, as phc2sys does) and their offsets are taken by the same
# rule: from the first of lock_updates offsets in a row within lock_threshold on. The loop passes
# when its offset RMS is at most phc2sys's. qvtk follow waits between updates in 10 ms slices, which
# keep this tickless guest adjusting the clock's multiplier, where phc2sys sleeps the whole second;
# so phc2sys runs a second time with a helper that wakes the CPU as often, for the line's record
# (not judged): it shows what the loops do under the same conditions.
follow_against_phc2sys() {
  n=$1
  config=$2
  echo '{"stepWithSetOffset": true}' >/etc/qv-kronel-sysclock.json
  preset_system_clock
  follow_locks "follow sysclock on nicclock" sysclock --reference nicclock --reference-config-json "$config" \
    --updates "$n"
  follow_rms=$(json_value rms offset)
  follow_from=$(json_top lockUpdate)
  follow_count=$(json_value updates offset)
  preset_system_clock
  (while :; do usleep 10000; done) &
  waker=$!
  phc2sys_run "$n" -s /dev/ptp0 -c CLOCK_REALTIME -O 0 -R 1 -N 5
  kill "$waker"
  wait "$waker" 2>/dev/null
  woken=$(figure rms)
  preset_system_clock
  phc2sys_run "$n" -s /dev/ptp0 -c CLOCK_REALTIME -O 0 -R 1 -N 5
  rms=$(figure rms)
  [ -n "$follow_rms" ] && [ "$(figure locked)" = 1 ] && at_most "$follow_rms" 1.0 "$rms"
  result $? "follow sysclock on nicclock against phc2sys" "offset RMS ${follow_rms:-?} ns (qvtk follow, \
${follow_count:-?} updates from update ${follow_from:-?}) against phc2sys's ${rms:-?} ns ($(figure count) updates \
from update $(figure first); max $(figure max) ns, frequency $(figure freqmean) ppb as phc2sys prints it), \
tolerance 1.0 x phc2sys's; phc2sys with the CPU woken every 10 ms: ${woken:-?} ns"
  head -n 12 /tmp/phc2sys.out | indent
  rm -f /etc/qv-kronel-sysclock.json
}

# phc_rate: the ppb that the igb's clock needs to run at to follow CLOCK_REALTIME, measured at its
# present frequency from two phc_ctl offsets 10 s apart (phc_ctl prints CLOCK_REALTIME minus the PHC).
phc_rate() {
  phc_ctl -q /dev/ptp0 -- cmp wait 10 cmp 2>&1 | sed -n 's/.*offset from CLOCK_REALTIME is \(-\{0,1\}[0-9]*\)ns.*/\1/p' |
    awk 'NR == 1 { first = $1 } NR == 2 { printf "%.1f\n", ($1 - first) / 10 }'
}

# follow_phc_to_realtime N CONFIG: the NIC keeper's clock follows CLOCK_REALTIME for N updates, from
# frequency 0 and 1 ms off, with a step threshold of 1 ms. The emulated igb jumps at every change of
# its frequency register, and only then (measured with phc_ctl: a write of the value it holds moves
# nothing): forward by the change times QEMU's running time when the frequency rises, some us to
# ms; by 2^41 ns, forward too, when it falls. No loop that writes the frequency can hold a clock
# through that (on a boot whose TSC calibrates at 999.999 MHz the clock needs +953.7 ppb, and every
# fall jumps), so the offsets are reported, not judged. What the loop can get right on this clock is
# the rate: each estimate (a restart's second update, after one with no frequency write in between)
# takes the rate error at the correction in force, and the clock runs at that correction truncated
# toward zero to whole units of 2^-23 (119.2 ppb), so an estimate lies within one unit of the rate
# the clock needs (measured by phc_ctl beforehand). Tolerance: one unit, widened by 20 ppb for the
# two measurements.
follow_phc_to_realtime() {
  n=$1
  config=$2
  phc_ctl -q /dev/ptp0 -- freq 0 >/dev/null 2>&1
  needed=$(phc_rate)
  phc_ctl -q /dev/ptp0 -- adj 0.001 >/dev/null 2>&1
  run_logged qvtk --json follow nicclock --config-json "$config" --reference CLOCK_REALTIME --updates "$n" \
    --step-threshold 1000000 --yes
  status=$?
  update_fields state correction step >/tmp/updates
  estimates=$(awk '$1 == "jump" { printf "%s%s", sep, $2; sep = " " }' /tmp/updates)
  steps=$(awk '$3 != "-" { n++ } END { print n + 0 }' /tmp/updates)
  echo "$estimates" | awk -v needed="$needed" '
    { for (i = 1; i <= NF; i++) if ($i - needed > 139.2 || needed - $i > 139.2) bad = 1 }
    END { exit !(NF > 0 && needed != "" && !bad) }'
  within=$?
  { [ "$status" -eq 0 ] || [ "$status" -eq 4 ]; } && [ "$within" -eq 0 ]
  result $? "follow nicclock on CLOCK_REALTIME" "exit $status; rate estimates ${estimates:-none} ppb against \
${needed:-?} ppb needed (tolerance ±139.2: one register unit of 119.2 ppb and 20 for the measurements); \
$steps steps; \
$(follow_figures)"
  awk '{ print "update " NR ": " $0 }' /tmp/updates | head -n 20 | indent
  if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then show_logged; fi
}
