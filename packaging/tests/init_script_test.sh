#!/usr/bin/env bash
# The init script as a SysV or BusyBox system runs it, with the real
# watchdog and communicator: the build is installed (cmake --install) into an
# overlay of its prefix in a private mount namespace, with an empty /run and
# private PID, IPC and network namespaces. Without TARVOVoIP.conf start
# says where it belongs and starts nothing; with one that lacks the commands
# start reports the watchdog's status 2 and leaves nothing running; with one, start
# runs the watchdog and its communicator, a second start starts nothing more,
# status says running, and stop ends both with SIGINT, also after an upgrade
# replaced both programs while they ran.
#   init_script_test.sh BUILD PREFIX CARD_PLUGIN
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$1 prefix=$2 plugin=$3
case "$prefix" in
  /usr | /) echo "skipped: the build's prefix $prefix is the system's own"; exit 77 ;;
esac
in_namespaces "$0" "$@"

dir=$(mktemp -d /tmp/init-script-test.XXXXXX)
trap 'umount "$prefix" "$dir/overlay" 2>/dev/null; rm -rf "$dir"' EXIT
# The installation goes into an overlay of the prefix that only this mount
# namespace sees; /run is empty (no systemd: the script runs itself).
mkdir -p "$dir/overlay" "$prefix"
mount -t tmpfs tmpfs "$dir/overlay"
mkdir "$dir/overlay/upper" "$dir/overlay/work"
mount -t overlay overlay -o "lowerdir=$prefix,upperdir=$dir/overlay/upper,workdir=$dir/overlay/work" "$prefix"
mount -t tmpfs tmpfs /run
cmake --install "$build" >/dev/null

init=$prefix/etc/init.d/tarvo-watchdog
workdir=$prefix/var/lib/tarvo
log=$workdir/TARVOVoIPWatchDog.log
card_config "$dir/asound.conf" "$plugin"
tool_path "$dir/bin"
service() { # action -> output; status in $status
  status=0
  out=$(timeout 60 env PATH="$dir/bin" ALSA_CONFIG_PATH="$dir/asound.conf" sh "$init" "$1" 2>&1) || status=$?
  echo "$out" >>"$dir/service.out"
}
running() { ps -o pid= -C "$1" | wc -l; }

# ---- not configured yet: nothing starts, and that is no failure
service start
check "start without TARVOVoIP.conf succeeds and starts nothing" [ "$status" = 0 ]
check "start says in one line where TARVOVoIP.conf belongs" \
  [ "$out" = "tarvo-watchdog: not configured yet: TARVOVoIP.conf belongs in $workdir (example: $prefix/share/doc/tarvo-voip/examples/TARVOVoIP.conf)" ]
check "nothing runs without a configuration" [ "$(running TARVOVoIPWatchDog)" = 0 ]
service status
check "status without a configuration: not running (3)" [ "$status" = 3 ]
check "status without a configuration says so" grep -q "not configured yet" <<<"$out"

# ---- a configuration without the two commands
echo "# nothing" >"$workdir/TARVOVoIP.conf"
service start
check "start with an unusable TARVOVoIP.conf fails" [ "$status" = 1 ]
check "start names status 2 and the unusable configuration" \
  grep -q "status 2: no usable TARVOVoIP.conf" <<<"$out"
check "nothing runs after the configuration fault" [ "$(running TARVOVoIPWatchDog)" = 0 ]
service status
check "status after the fault: not running (3)" [ "$status" = 3 ]
check "status after the fault names status 2" grep -q "not running; TARVOVoIPWatchDog ended with status 2" <<<"$out"

# ---- a configuration that starts the communicator
cat >"$workdir/TARVOVoIP.conf" <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "$prefix/bin/TARVOVoIP 127.0.0.1 7391 >/dev/null &"
EOT
: >"$log"
service start
check "start with a configuration succeeds" [ "$status" = 0 ]
main_loop() { [ "$(count "$log" "Main loop")" -ge 1 ]; }
check "the watchdog reaches its main loop" wait_for 60 main_loop
check "the communicator runs" [ "$(running TARVOVoIP)" = 1 ]
service start
check "a second start succeeds" [ "$status" = 0 ]
check "a second start starts no second watchdog" [ "$(running TARVOVoIPWatchDog)" = 1 ]
service status
check "status: running (0)" [ "$status" = 0 ]
service stop
check "stop succeeds" [ "$status" = 0 ]
check "stop: the watchdog ended on SIGINT" [ "$(count "$log" "WatchDog end")" = 1 ]
check "stop: no watchdog left" [ "$(running TARVOVoIPWatchDog)" = 0 ]
check "stop: no communicator left" [ "$(running TARVOVoIP)" = 0 ]
service status
check "status after stop: not running (3)" [ "$status" = 3 ]
check "status after stop names no fault" [ "$out" = "tarvo-watchdog: not running" ]

# ---- an upgrade replaces both programs while they run (as dpkg does: the
# new file renamed over the old one); stop still ends them
: >"$log"
service start
check "start before the upgrade succeeds" [ "$status" = 0 ]
check "the watchdog reaches its main loop again" wait_for 60 main_loop
for prog in TARVOVoIP TARVOVoIPWatchDog; do
  cp "$prefix/bin/$prog" "$prefix/bin/$prog.dpkg-new"
  mv -f "$prefix/bin/$prog.dpkg-new" "$prefix/bin/$prog"
done
comm_pid=$(ps -o pid= -C TARVOVoIP | head -n 1 | tr -d ' ')
check "the running communicator's program is the deleted one" \
  bash -c '[ "$(readlink "/proc/$1/exe")" = "$2 (deleted)" ]' _ "$comm_pid" "$prefix/bin/TARVOVoIP"
service status
check "status after the upgrade: running (0)" [ "$status" = 0 ]
service stop
check "stop after the upgrade succeeds" [ "$status" = 0 ]
check "stop after the upgrade: no watchdog left" [ "$(running TARVOVoIPWatchDog)" = 0 ]
check "stop after the upgrade: the old communicator is gone" wait_for 10 gone "$comm_pid"
check "stop after the upgrade: no communicator left" [ "$(running TARVOVoIP)" = 0 ]

if [ "$failed" -ne 0 ]; then
  echo "--- init script output" >&2; cat "$dir/service.out" >&2
  echo "--- watchdog log" >&2; cat "$log" >&2
fi
exit $failed
