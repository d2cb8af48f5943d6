#!/usr/bin/env bash
# The two device programs under qemu with the wall clock past 2038-01-19
# (time64_shift.so, TIME64_SHIFT_TO; libfaketime, which reads FAKETIME, moves
# only a 32-bit time_t), in private PID, IPC, network and mount
# namespaces: the watchdog starts the real communicator on the virtual card
# (talking to itself on 127.0.0.1), both logs carry the date of that year,
# the watchdog waits in its main loop instead of failing its queue waits,
# the communicator's heartbeats reach it (killed, the communicator is missed
# and started again), and SIGINT ends the watchdog.
#   year2038_test.sh WATCHDOG COMMUNICATOR CARD_PLUGIN SHIFT_LIBRARY QEMU_SYSROOT
set -uo pipefail
. "$(dirname "$0")/common.sh"
in_namespaces "$0" "$@"
watchdog=$1 communicator=$2 plugin=$3 shift_lib=$4 sysroot=$5

dir=$(mktemp -d /tmp/year2038-test.XXXXXX)
at_exit 'pkill -KILL -P $$ 2>/dev/null; rm -rf "$dir"'
cd "$dir" || exit 1
when="2038-02-01 10:00:00"
to=$(date -u -d "$when" +%s)
card_config "$dir/asound.conf" "$plugin"
qemu="qemu-mipsel -L $sysroot -E LD_LIBRARY_PATH=$sysroot/lib -E LD_PRELOAD=$shift_lib -E TIME64_SHIFT_TO=$to -E FAKETIME=+$((to - $(date +%s))) -E TZ=UTC -E ALSA_CONFIG_PATH=$dir/asound.conf"
# ps finds the communicator by its name, which qemu's process does not
# carry: a stand-in of that name runs beside it.
ln -s "$(command -v sleep)" "$dir/TARVOVoIP"
# (A script: a configuration line is read in pieces of 249 characters.)
cat >start-communicator <<EOT
$qemu $communicator 127.0.0.1 >>$dir/communicator.out 2>&1 &
./TARVOVoIP 300 &
EOT
cat >TARVOVoIP.conf <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "sh ./start-communicator"
EOT
log=$dir/TARVOVoIPWatchDog.log clog=$dir/TARVOVoIP.log

# shellcheck disable=SC2086  # the qemu command line, one option per word
$qemu "$watchdog" >"$dir/watchdog.out" 2>&1 &
wd=$!
in_main_loop() { grep -q "Main loop" "$log" 2>/dev/null; }
established() { local n; n=$(count "$clog" "status: established"); [ "${n:-0}" -ge "$1" ]; }
check "the watchdog reaches its main loop" wait_for 60 in_main_loop
check "the communicator it started establishes its call" wait_for 60 established 1
check "the watchdog's log is dated in 2038" grep -q "^01.02.2038: WatchDog start$" "$log"
check "the communicator's log is dated in 2038" grep -q "^Start log at 01.02.2038$" "$clog"
sleep 2
check "no failed queue wait in the main loop" bash -c '! grep -q -- "--error mq_timedreceive" "$1"' _ "$dir/watchdog.out"

# Heartbeats arrive: without them the watchdog would not miss the
# communicator when it is killed.
comm=$(pgrep -f "qemu-mipsel.* $communicator 127.0.0.1")
[ -z "$comm" ] || kill -KILL $comm
restarted() { grep -q "Restart ALSA" "$log"; }
check "the killed communicator is missed (its heartbeats had arrived)" wait_for 30 restarted
check "and started again" wait_for 60 established 2

kill -INT "$wd"
ended() { ! kill -0 "$wd" 2>/dev/null; }
check "SIGINT ends the watchdog" wait_for 30 ended
check "its log ends dated in 2038" grep -q "^01.02.2038: WatchDog end$" "$log"
if [ "$failed" -ne 0 ]; then
  echo "--- watchdog log" >&2; cat "$log" >&2
  echo "--- communicator log" >&2; cat "$clog" >&2
  grep -v 'cannot be preloaded' "$dir/watchdog.out" "$dir/communicator.out" >&2
fi
exit $failed
