# shellcheck shell=dash
# shellcheck disable=SC2154 # faulty, quick_rate, quick_step, found_tick and found_freq come from lib.sh, which init sources first
# The x86-64 guest: both keepers on the real kernel, the system clock and the igb's PTP clock.
keepers=/usr/lib/x86_64-linux-gnu/qv-kronel/timekeepers
nic='{"interface":"eth0"}'

# The igb driver and the modules it needs, in dependency order.
loaded=0
while read -r module; do
  insmod "/vm/modules/$module" || loaded=1
done </vm/modules/order
i=0
while [ ! -e /dev/ptp0 ] && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
result "$loaded" "igb loaded" "modules $(tr '\n' ' ' </vm/modules/order)"
vmprobe phc "eth0 PTP clock" eth0

pulsorloc_layout "$keepers"
check_keeper sysclock
check_keeper nicclock "$nic"
vmprobe time "sysclock time" sysclock realtime
vmprobe time "nicclock time" nicclock /dev/ptp0 "$nic"
vmprobe run sysclock realtime
vmprobe run nicclock /dev/ptp0 "$nic"
verify_keeper sysclock 200 2000
verify_keeper nicclock 300 2000 "$nic"
# The system keeper's opt-in: steps inside the kernel (ADJ_SETOFFSET) lose nothing between a read
# and a set, where reading and setting loses about half a microsecond here.
echo '{"stepWithSetOffset": true}' >/etc/qv-kronel-sysclock.json
verify_keeper sysclock 200 300 "" "sysclock with ADJ_SETOFFSET"
vmprobe step "sysclock step +1 s with ADJ_SETOFFSET" sysclock realtime 1000000000
rm -f /etc/qv-kronel-sysclock.json
# The NIC keeper's opt-ins on the igb's clock: a descriptor kept open reads without the interface
# query, open and close around it; a step inside the kernel (ADJ_SETOFFSET) loses nothing between a
# read and a set; "device" names the clock by its path, without the interface.
read_window "nicclock read window kept open" "$nic" '{"interface":"eth0","keepDeviceOpen":true}'
nic_device='{"device":"/dev/ptp0","keepDeviceOpen":true,"stepWithSetOffset":true}'
vmprobe time "nicclock time, device /dev/ptp0" nicclock /dev/ptp0 '{"device":"/dev/ptp0"}'
verify_keeper nicclock 300 1000 "$nic_device" "nicclock device, kept, ADJ_SETOFFSET"
vmprobe step "nicclock step +1 s with ADJ_SETOFFSET" nicclock /dev/ptp0 1000000000 "$nic_device"
# What verify found is put back, however the run ends (the guest's clocks are the test's own).
custody_system_clock

preset "custody memory keeper" realtime "$found_tick" "$found_freq"
custody "custody memory keeper" 0 qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
put_back "custody memory keeper"

preset "custody failed read" realtime "$found_tick" "$found_freq"
custody "custody failed read" 1 env QVTEST_FAULT=failread qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
put_back "custody failed read"

# The helper would set +30 ppm 6 s after initialisation, after the run.
preset "custody helper" realtime "$found_tick" "$found_freq"
custody "custody helper" 3 env QVTEST_FAULT=helper QVTEST_FAULT_DELAY=6 qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
sleep 6
put_back "custody helper"

preset "custody hang" realtime "$found_tick" "$found_freq"
custody "custody hang" 3 env QVTEST_FAULT=hang qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
put_back "custody hang"

for signal in 2:SIGINT 1:SIGHUP; do
  preset "custody ${signal#*:}" realtime "$found_tick" "$found_freq"
  rm -f /tmp/fault
  vmprobe signal "custody ${signal#*:}" "${signal%:*}" /tmp/fault \
    env QVTEST_FAULT=hang QVTEST_FAULT_MARK=/tmp/fault qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  clock_lines "custody ${signal#*:}"
  show_logged
  put_back "custody ${signal#*:}"
done

# A closed standard error: head takes the first line and leaves, qvtk and the keeper (which logs
# every correction) write on; only qvtk's report is lost.
preset "custody SIGPIPE" realtime "$found_tick" "$found_freq"
{
  qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
  echo $? >/tmp/status
} 2>&1 | head -n 1 >/tmp/head
status=$(cat /tmp/status)
[ "$status" -eq 5 ]
result $? "custody SIGPIPE exit" "exit $status (expected 5, its output could not be written); head read: $(cat /tmp/head)"
put_back "custody SIGPIPE"

# SIGKILL cannot be caught: the commands qvtk printed put the clock back by hand.
preset "custody SIGKILL" realtime "$found_tick" "$found_freq"
rm -f /tmp/fault
vmprobe signal "custody SIGKILL" 9 /tmp/fault \
  env QVTEST_FAULT=hangstep QVTEST_FAULT_MARK=/tmp/fault qvtk --json verify "$faulty" --yes --rate-tolerance "$quick_rate" --step-tolerance "$quick_step"
show_logged
vmprobe state "custody SIGKILL left" realtime 10000 0
frequency=$(sed -n 's/.*by hand: \(adjtimex [^)]*\)).*/\1/p' /tmp/err | head -n 1)
step=$(sed -n 's/.*by hand: \(phc_ctl [^)]*\)).*/\1/p' /tmp/err | tail -n 1)
[ -n "$frequency" ] && [ -n "$step" ] && $frequency >/tmp/by-hand 2>&1 && $step >>/tmp/by-hand 2>&1
result $? "custody SIGKILL by hand" "ran '$frequency' and '$step', as qvtk printed them"
indent /tmp/by-hand
put_back "custody SIGKILL by hand"

# The NIC keeper answers the correction from memory (0 in a new process): qvtk puts back the PTP
# clock's frequency as the kernel held it.
vmprobe preset "custody nicclock preset" /dev/ptp0 0 3276800
custody "custody nicclock" 0 qvtk --json verify nicclock --yes --rate-tolerance 300 --step-tolerance 2000 \
  --config-json "$nic"
vmprobe state "custody nicclock put back" /dev/ptp0 0 3276800

# phc2sys would steer the system clock from its own process, where nothing puts it back.
preset "custody phc2sys" realtime "$found_tick" "$found_freq"
custody "custody phc2sys" 2 qvtk --json verify nicclock --yes --config-json '{"interface":"eth0","phc2sysEnable":true}'
put_back "custody phc2sys"

# The closed loop through the interface: the NIC keeper's cross-timestamped read against the
# device's own PTP_SYS_OFFSET_EXTENDED, the system keeper following the igb's clock through it (and
# through the device) against phc2sys doing the same, the igb's clock following CLOCK_REALTIME.
# shellcheck source=tests/vm/guest/follow.sh
. /vm/follow.sh
nic_kept='{"interface":"eth0","keepDeviceOpen":true}'
xts_host "$keepers/libnicclock.so" "$nic_kept" /dev/ptp0 200
follow_against_phc2sys 60 "$nic_kept"
preset_system_clock
follow_locks "follow sysclock on /dev/ptp0" sysclock --reference /dev/ptp0 --updates 30
follow_phc_to_realtime 30 '{"interface":"eth0","keepDeviceOpen":true,"stepWithSetOffset":true}'

# Last: phc2sys steers the system clock.
phc2sys_host "$keepers/libnicclock.so" '{"interface":"eth0","phc2sysEnable":true}' /dev/ptp0 8
