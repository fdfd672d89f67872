# shellcheck shell=dash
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
# Last: phc2sys steers the system clock.
phc2sys_host "$keepers/libnicclock.so" '{"interface":"eth0","phc2sysEnable":true}' /dev/ptp0 8
