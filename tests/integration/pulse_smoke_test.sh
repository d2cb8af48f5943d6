#!/usr/bin/env bash
# Smoke test against a desktop sound server: a private PulseAudio with a null
# sink on its own socket, reached through alsa-lib's pulse plugin, and one
# TARVOVoIP talking to itself over it (in its own network namespace, so the
# fixed port is private). Desktop "default" devices negotiate through the
# server, not through a driver.
set -euo pipefail
build=$1
prog="$build/device/TARVOVoIP"
plugin=$(ls /usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so 2>/dev/null | head -n 1)
if ! command -v pulseaudio >/dev/null || [ -z "$plugin" ]; then
  echo "SKIP: pulseaudio or the alsa pulse plugin is not installed"; exit 77
fi
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for a private network namespace"; exit 77; fi

dir=$(mktemp -d /tmp/ic-pulse-XXXXXX)
pa_pid=""
comm_pid=""
main_shell=$BASHPID
cleanup() {
  # Only this shell cleans up: a background subshell killed before it
  # execs would otherwise run the trap it inherited.
  [ "$BASHPID" = "$main_shell" ] || return 0
  [ -n "$comm_pid" ] && kill -KILL "$comm_pid" 2>/dev/null || true
  [ -n "$pa_pid" ] && kill -TERM "$pa_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/runtime" "$dir/call"
HOME="$dir" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
  -L "module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1" \
  -L "module-null-sink sink_name=intercom_null" >"$dir/pulseaudio.log" 2>&1 &
pa_pid=$!
for _ in $(seq 50); do [ -S "$dir/pulse.sock" ] && break; sleep 0.1; done
[ -S "$dir/pulse.sock" ] || { cat "$dir/pulseaudio.log"; echo "FAIL: pulseaudio did not start"; exit 1; }

cat >"$dir/asound.conf" <<CONF
pcm_type.pulse { lib "$plugin" }
pcm.default { type pulse server "unix:$dir/pulse.sock" }
CONF

(cd "$dir/call" && exec env ALSA_CONFIG_PATH="$dir/asound.conf" \
  unshare --net sh -c 'ip link set lo up && exec "$0" 127.0.0.1 7391' "$prog" >"$dir/call/stdout.txt" 2>&1) &
comm_pid=$!
for _ in $(seq 80); do grep -q "status: established" "$dir/call/TARVOVoIP.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
kill -USR1 "$comm_pid"
for _ in $(seq 50); do [ "$(wc -l <"$dir/call/TARVOVoIP.info" 2>/dev/null || echo 0)" -ge 34 ] && break; sleep 0.1; done
kill -INT "$comm_pid"
status=0
wait "$comm_pid" || status=$?
comm_pid=""

cat "$dir/call/TARVOVoIP.info" 2>/dev/null || true
grep -q "status: established" "$dir/call/TARVOVoIP.log" || { cat "$dir/call/TARVOVoIP.log" "$dir/call/stdout.txt"; echo "FAIL: never established"; exit 1; }
sent=$(awk -F': ' '/^Sent bytes:/ {print $2}' "$dir/call/TARVOVoIP.info")
recv=$(awk -F': ' '/^Recv bytes:/ {print $2}' "$dir/call/TARVOVoIP.info")
[ "${sent:-0}" -ge $((33 * 50)) ] && [ "${recv:-0}" -ge $((33 * 50)) ] || { echo "FAIL: sent ${sent:-?} recv ${recv:-?}"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
if grep -E "^..:..:..: --" "$dir/call/TARVOVoIP.log"; then echo "FAIL: device errors in the log"; exit 1; fi
echo "PASS: sent $sent, received $recv bytes through PulseAudio"
