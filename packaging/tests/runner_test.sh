#!/usr/bin/env bash
# The watchdog's runner (tarvo-watchdog-run --respawn, the loop of the init
# script) with the real watchdog and communicator, in private PID, IPC,
# network and mount namespaces (ps sees only these processes, the heartbeat
# queue and port 10001 are private). Exit status 2 (no TARVOVoIP.conf) ends
# the loop at once; a communicator that does not run is started again by the
# watchdog, which goes on; status 5 (no lock on a read-only /run) and a
# watchdog killed in its main loop are started again; SIGTERM ends the loop
# through the watchdog's SIGINT. The logs are links into the log directory, and a log
# that was a file before keeps its lines.
#   runner_test.sh RUNNER WATCHDOG COMMUNICATOR CARD_PLUGIN
set -euo pipefail
. "$(dirname "$0")/common.sh"
in_namespaces "$0" "$@"
# The watchdog's lock lives in /run: a private one.
mount -t tmpfs tmpfs /run

runner=$1 watchdog=$2 communicator=$3 plugin=$4
dir=$(mktemp -d /tmp/runner-test.XXXXXX)
at_exit 'rm -rf "$dir"'
work=$dir/work ram=$dir/ram
mkdir -p "$work"
cat >"$dir/defaults" <<EOT
TARVO_DIR=$work
TARVO_LOG_DIR=$ram
TARVO_WATCHDOG=$watchdog
TARVO_RESTART_DELAY=1
EOT
card_config "$dir/asound.conf" "$plugin"
export TARVO_DEFAULTS=$dir/defaults TARVO_RUN_DIR=$dir ALSA_CONFIG_PATH=$dir/asound.conf
tool_path "$dir/bin"
runner_env=(env PATH="$dir/bin")

run_loop() { # -> status of the loop, with a deadline
  local status=0
  timeout 60 "${runner_env[@]}" sh "$runner" --respawn >"$dir/out" 2>&1 || status=$?
  echo "$status"
}
log=$ram/TARVOVoIPWatchDog.log

# ---- exit status 2: no configuration; a log on the flash moves to the RAM disk
echo "an earlier line" >"$work/TARVOVoIPWatchDog.log"
status=$(run_loop)
check "no TARVOVoIP.conf: the loop ends with status 2" [ "$status" = 2 ]
check "status 2: the watchdog ran once" [ "$(count "$log" "WatchDog start")" = 1 ]
check "status 2 recorded in tarvo-watchdog.exit" [ "$(cat "$dir/tarvo-watchdog.exit")" = 2 ]
check "the watchdog's log is a link into the log directory" [ "$(readlink "$work/TARVOVoIPWatchDog.log")" = "$log" ]
check "the communicator's log is a link into the log directory" [ "$(readlink "$work/TARVOVoIP.log")" = "$ram/TARVOVoIP.log" ]
check "the earlier log lines come first" [ "$(head -n 1 "$log")" = "an earlier line" ]

# ---- --check: false and one line without TARVOVoIP.conf, true with one
status=0
out=$("${runner_env[@]}" sh "$runner" --check 2>&1) || status=$?
check "--check without TARVOVoIP.conf: status 1" [ "$status" = 1 ]
check "--check says where TARVOVoIP.conf belongs, in one line" \
  bash -c '[ "$(wc -l <<<"$1")" = 1 ] && grep -q "^tarvo-watchdog: not configured yet: TARVOVoIP.conf belongs in $2 " <<<"$1"' _ "$out" "$work"
mkdir "$work/TARVOVoIP.conf"
check "--check: a folder named TARVOVoIP.conf is no configuration" bash -c '! "$@" 2>/dev/null' _ "${runner_env[@]}" sh "$runner" --check
rmdir "$work/TARVOVoIP.conf"

# ---- the start command starts nothing: the watchdog goes on and starts again
cat >"$work/TARVOVoIP.conf" <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "true"
EOT
: >"$log"
"${runner_env[@]}" sh "$runner" --respawn >"$dir/out" 2>&1 &
loop=$!
started_again() { [ "$(count "$log" "Start TARVOVoIP communicator")" -ge 2 ]; }
check "no communicator: the watchdog starts it again" wait_for 30 started_again
check "no communicator: the watchdog ran once" [ "$(count "$log" "WatchDog start")" = 1 ]
check "no communicator: the loop runs on" kill -0 "$loop"
kill -TERM "$loop"
wait "$loop" || true
check "--check with TARVOVoIP.conf: true and silent" bash -c '[ -z "$("$@" 2>&1)" ]' _ "${runner_env[@]}" sh "$runner" --check

# ---- exit status 5: no lock file on a read-only /run; started again
rm -f /run/TARVOVoIPWatchDog.lock
mount -o remount,ro /run
: >"$log"
timeout 4 "${runner_env[@]}" sh "$runner" --respawn >"$dir/out" 2>&1 || true
mount -o remount,rw /run
check "status 5: the runner names the lock and restarts" \
  grep -q "ended with status 5: its lock file could not be taken (see TARVOVoIPWatchDog.log); restarted in 1 s" "$dir/out"
check "status 5: the watchdog ran again" [ "$(count "$log" "WatchDog start")" -ge 2 ]
check "status 5: the log names the lock" [ "$(count "$log" "open(/run/TARVOVoIPWatchDog.lock)")" -ge 1 ]

# ---- a failure in the main loop restarts it; SIGTERM stops it
cat >"$work/TARVOVoIP.conf" <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "$communicator 127.0.0.1 7391 >/dev/null & echo \$! >>$dir/communicators"
EOT
: >"$log"
"${runner_env[@]}" sh "$runner" --respawn >"$dir/out" 2>&1 &
loop=$!
in_main_loop() { [ "$(count "$log" "Main loop")" -ge "$1" ]; }
check "the watchdog reaches its main loop" wait_for 60 in_main_loop 1
communicator_logs() { [ "$(count "$ram/TARVOVoIP.log" "Start log")" -ge 1 ]; }
check "the communicator's log goes through the link into the log directory" wait_for 30 communicator_logs
watchdog_pid() { ps -o pid=,comm= --ppid "$loop" | awk '$2 ~ /^TARVOVoIPWatch/ {print $1}'; }
wd=$(watchdog_pid)
check "the watchdog is the loop's child" [ -n "$wd" ]
[ -z "$wd" ] || kill -KILL "$wd"
check "killed, it is started again" wait_for 60 in_main_loop 2
check "the loop still runs" kill -0 "$loop"
kill -TERM "$loop"
status=0
wait_or_kill 30 "$loop" || status=$?
check "SIGTERM: the loop ends with status 0" [ "$status" = 0 ]
check "SIGTERM: the watchdog ended on SIGINT" [ "$(count "$log" "WatchDog end")" = 1 ]
check "no watchdog left" [ -z "$(ps -o pid= -C TARVOVoIPWatchDog)" ]
check "status 0 recorded in tarvo-watchdog.exit" [ "$(cat "$dir/tarvo-watchdog.exit")" = 0 ]

# The communicators the start commands started, stopped before their
# directory goes.
pids=$(cat "$dir/communicators")
# shellcheck disable=SC2086  # one id per word
kill -INT $pids 2>/dev/null || true
# shellcheck disable=SC2086
check "the communicators end on SIGINT" wait_for 30 gone $pids

if [ "$failed" -ne 0 ]; then
  echo "--- runner output" >&2; cat "$dir/out" >&2
  echo "--- watchdog log" >&2; cat "$log" >&2
fi
exit $failed
