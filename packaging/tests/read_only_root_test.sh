#!/usr/bin/env bash
# The service on a read-only root: the runner (tarvo-watchdog-run
# --respawn, the loop of the init script) with the real watchdog and
# communicator, in private namespaces whose root is bound read-only.
# TARVOVoIP.conf stays on the read-only root (TARVO_CONF) and the working
# directory is on a tmpfs (TARVO_DIR): the watchdog reaches its main loop
# and the communicator runs, with the logs, the scratch files and the status
# dump on the tmpfs. A read-only working directory is named and ends the
# loop with status 2 rather than a start that can never be confirmed.
#   read_only_root_test.sh RUNNER WATCHDOG COMMUNICATOR CARD_PLUGIN
set -euo pipefail
. "$(dirname "$0")/common.sh"
in_namespaces "$0" "$@"
# The watchdog's lock lives in /run: a private one.
mount -t tmpfs tmpfs /run

runner=$1 watchdog=$2 communicator=$3 plugin=$4
dir=$(mktemp -d /tmp/read-only-root-test.XXXXXX)
at_exit 'umount "$dir/ram" 2>/dev/null; mount -o remount,bind,rw / 2>/dev/null; rm -rf "$dir"'
flash=$dir/flash ram=$dir/ram
mkdir -p "$flash" "$ram"
cat >"$flash/TARVOVoIP.conf" <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "$communicator 127.0.0.1 7391 >/dev/null &"
EOT
card_config "$dir/asound.conf" "$plugin"
tool_path "$dir/bin"
defaults() { # TARVO_DIR TARVO_CONF
  cat >"$dir/defaults-$3" <<EOT
TARVO_DIR=$1
TARVO_CONF=$2
TARVO_WATCHDOG=$watchdog
TARVO_RESTART_DELAY=1
EOT
}
defaults "$flash" "" on-flash
defaults "$ram/tarvo" "$flash/TARVOVoIP.conf" on-tmpfs
export TARVO_RUN_DIR=$ram ALSA_CONFIG_PATH=$dir/asound.conf

# From here on the root, this test's folder with it, is read-only; only
# the tmpfs is writable.
mount -o remount,bind,ro /
mount -t tmpfs -o size=4m tarvo-ram "$ram"
check "the root is read-only" bash -c '! : >"$1/probe" 2>/dev/null' _ "$flash"

# ---- the working directory on the read-only root: named, status 2
status=0
TARVO_DEFAULTS=$dir/defaults-on-flash timeout 60 env PATH="$dir/bin" sh "$runner" --respawn >"$ram/out" 2>&1 || status=$?
check "a read-only working directory: the loop ends with status 2" [ "$status" = 2 ]
check "and says where the working directory belongs" grep -q "working directory $flash is not writable (a read-only root?)" "$ram/out"
check "status 2 recorded in tarvo-watchdog.exit" [ "$(cat "$ram/tarvo-watchdog.exit")" = 2 ]

# ---- the configuration on the root, the working directory on the tmpfs
work=$ram/tarvo
export TARVO_DEFAULTS=$dir/defaults-on-tmpfs
check "--check finds TARVOVoIP.conf through TARVO_CONF" env PATH="$dir/bin" sh "$runner" --check
env PATH="$dir/bin" sh "$runner" --respawn >"$ram/out" 2>&1 &
loop=$!
log=$work/TARVOVoIPWatchDog.log
in_main_loop() { [ "$(count "$log" "Main loop")" -ge 1 ]; }
check "the watchdog reaches its main loop" wait_for 60 in_main_loop
check "not stopped by a start it could not confirm" bash -c '[ -f "$1" ] && ! grep -q "se nepodarilo spustit" "$1"' _ "$log"
check "TARVOVoIP.conf in the working directory is a link to TARVO_CONF" \
  [ "$(readlink "$work/TARVOVoIP.conf")" = "$flash/TARVOVoIP.conf" ]
communicator_pid() { ps -o pid= -C TARVOVoIP | head -n 1 | tr -d ' '; }
communicator_runs() { [ -n "$(communicator_pid)" ]; }
check "the communicator runs" wait_for 30 communicator_runs
communicator_logs() { [ "$(count "$work/TARVOVoIP.log" "Start log")" -ge 1 ]; }
check "the communicator logs into the working directory" wait_for 30 communicator_logs
pid=$(communicator_pid)
[ -z "$pid" ] || kill -USR1 "$pid"
check "its status dump is written there" wait_for 30 test -s "$work/TARVOVoIP.info"
check "the configuration on the root is unchanged" grep -q '^ALSA_RESTART_COMMAND "true"$' "$flash/TARVOVoIP.conf"

kill -TERM "$loop"
status=0
wait_or_kill 30 "$loop" || status=$?
check "SIGTERM: the loop ends with status 0" [ "$status" = 0 ]
check "the watchdog ended on SIGINT" [ "$(count "$log" "WatchDog end")" = 1 ]
pids=$(ps -o pid= -C TARVOVoIP || true)
# shellcheck disable=SC2086  # one id per word
[ -z "$pids" ] || kill -INT $pids 2>/dev/null || true
# shellcheck disable=SC2086
check "the communicator ends on SIGINT" wait_for 30 gone $pids

if [ "$failed" -ne 0 ]; then
  echo "--- runner output" >&2; cat "$ram/out" >&2
  echo "--- watchdog log" >&2; cat "$log" >&2 || true
fi
exit $failed
