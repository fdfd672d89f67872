# shellcheck shell=dash
# The 32-bit ARM guest: Debian's armel userland and the kit's armel packages on the armmp kernel;
# the system keeper, then the same past 2038 (2040-01-01T00:00:00Z).
keepers=/usr/lib/arm-linux-gnueabi/qv-kronel/timekeepers

pulsorloc_layout "$keepers"
check_keeper sysclock
vmprobe time "sysclock time" sysclock realtime
vmprobe run sysclock realtime
verify_keeper sysclock 200 2000
custody_system_clock

vmprobe settime "2038 clock set" 2208988800
vmprobe time "2038 sysclock time" sysclock realtime
vmprobe step "2038 sysclock step +1 s" sysclock realtime 1000000000
vmprobe freq "2038 sysclock freq +100000" sysclock 100000
