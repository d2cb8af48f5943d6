#!/usr/bin/env bash
# A call between two TARVOVoIP on the desktop sound stack: each endpoint in its
# own network namespace with its own private PulseAudio server (a null sink
# "spk" it plays into and a null sink "mic" whose monitor it captures),
# reached through alsa-lib's pulse plugin as a desktop "default" device is.
#   pulse_call_test.sh BUILD [--seconds N] [--sounding] [--profile NAME] [--cpu-limit MS] [--out FILE]
# By default the microphones are silent (nothing plays into "mic") and the
# test fails when an endpoint of the established call uses more than
# MS (40) ms of CPU per second over N seconds (30). --sounding plays bursts of
# noise into A's microphone and measures, at B's speaker, when sound first
# arrives and how long each burst takes from A's microphone to B's speaker
# (both seen through the sinks' monitors); --out writes the figures as
# "key value" lines for the benchmark report, CPU and wake-ups of each
# thread among them; --profile runs both endpoints in that latency profile.
set -euo pipefail
build=$1
shift
seconds=30
cpu_limit=40
sounding=0
out=""
profile=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --sounding) sounding=1; shift ;;
    --out) out=$2; shift 2 ;;
    --profile) profile=(--profile "$2"); shift 2 ;;
    --cpu-limit) cpu_limit=$2; shift 2 ;;
    *) echo "pulse_call_test: unknown option $1" >&2; exit 2 ;;
  esac
done
prog="$(cd "$build" && pwd)/device/TARVOVoIP"
here=$(cd "$(dirname "$0")" && pwd)
plugin=$(ls /usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so 2>/dev/null | head -n 1)
if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null || [ -z "$plugin" ]; then
  echo "SKIP: pulseaudio or the alsa pulse plugin is not installed"; exit 77
fi
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for network namespaces"; exit 77; fi

dir=$(mktemp -d /tmp/ic-pulse-call-XXXXXX)
tag="ic-pa-$$x$RANDOM"
pids=()
main_shell=$BASHPID
cleanup() {
  # Only this shell cleans up: a background subshell killed before it
  # execs would otherwise run the trap it inherited.
  [ "$BASHPID" = "$main_shell" ] || return 0
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$tag-a" 2>/dev/null || true
  ip netns del "$tag-b" 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

ip netns add "$tag-a"
ip netns add "$tag-b"
ip link add va netns "$tag-a" type veth peer name vb netns "$tag-b"
ip -n "$tag-a" addr add 198.18.0.1/24 dev va
ip -n "$tag-b" addr add 198.18.0.2/24 dev vb
for n in a b; do
  ip -n "$tag-$n" link set lo up
  ip -n "$tag-$n" link set "v$n" up
done

now() { date +%s.%N; }

# One private server per endpoint, its socket and configuration in $dir/$n.
for n in a b; do
  d="$dir/$n"
  mkdir -p "$d/runtime" "$d/call"
  HOME="$d" XDG_RUNTIME_DIR="$d/runtime" PULSE_RUNTIME_PATH="$d/runtime" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -L "module-native-protocol-unix socket=$d/pulse.sock auth-anonymous=1" \
    -L "module-null-sink sink_name=spk" -L "module-null-sink sink_name=mic" >"$d/pulseaudio.log" 2>&1 &
  pids+=($!)
  cat >"$d/asound.conf" <<CONF
pcm_type.pulse { lib "$plugin" }
pcm.speaker { type pulse server "unix:$d/pulse.sock" device "spk" }
pcm.microphone { type pulse server "unix:$d/pulse.sock" device "mic.monitor" }
pcm.default { type asym playback.pcm "speaker" capture.pcm "microphone" }
CONF
done
for n in a b; do
  for _ in $(seq 50); do [ -S "$dir/$n/pulse.sock" ] && break; sleep 0.1; done
  [ -S "$dir/$n/pulse.sock" ] || { cat "$dir/$n/pulseaudio.log"; echo "FAIL: pulseaudio did not start"; exit 1; }
done

if [ "$sounding" -eq 1 ]; then
  # Bursts into A's microphone; both monitors recorded with arrival stamps.
  python3 "$here/pulse_bursts.py" play "$dir/a/pulse.sock" $((seconds + 20)) 2>/dev/null &
  pids+=($!)
  python3 "$here/pulse_bursts.py" listen "$dir/a/pulse.sock" mic.monitor "$dir/mouth.txt" 2>/dev/null &
  pids+=($!)
  python3 "$here/pulse_bursts.py" listen "$dir/b/pulse.sock" spk.monitor "$dir/ear.txt" 2>/dev/null &
  pids+=($!)
  sleep 1
fi

declare -A started pid
for n in b a; do
  peer=198.18.0.2; [ "$n" = b ] && peer=198.18.0.1
  started[$n]=$(now)
  (cd "$dir/$n/call" && exec ip netns exec "$tag-$n" env ALSA_CONFIG_PATH="$dir/$n/asound.conf" \
    "$prog" ${profile[@]+"${profile[@]}"} "$peer" 7391 >"$dir/$n/call/stdout.txt" 2>&1) &
  pid[$n]=$!
  pids+=($!)
  sleep 0.2
done

declare -A established
deadline=$(( $(date +%s) + 20 ))
while [ -z "${established[a]:-}" ] || [ -z "${established[b]:-}" ]; do
  for n in a b; do
    if [ -z "${established[$n]:-}" ] && grep -q "status: established" "$dir/$n/call/TARVOVoIP.log" 2>/dev/null; then
      established[$n]=$(now)
    fi
  done
  if [ "$(date +%s)" -gt "$deadline" ]; then
    keep=1; cat "$dir"/*/call/stdout.txt; echo "FAIL: the call was not established"; exit 1
  fi
  sleep 0.01
done

sample() { # pid -> "cpu_ticks voluntary_switches"
  local ticks sw=0 t v
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat")
  for t in /proc/"$1"/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    sw=$((sw + ${v:-0}))
  done
  echo "$ticks $sw"
}
threads() { # pid file: one line per thread, "tid name cpu_ns voluntary_switches"
  local t v
  : >"$2"
  for t in /proc/"$1"/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    echo "${t##*/} $(tr ' ' '_' <"$t/comm" 2>/dev/null) $(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0) ${v:-0}" >>"$2"
  done
}
sleep 3
read -r ca0 wa0 < <(sample "${pid[a]}")
read -r cb0 wb0 < <(sample "${pid[b]}")
threads "${pid[a]}" "$dir/threads-a0.txt"
threads "${pid[b]}" "$dir/threads-b0.txt"
t0=$(now)
sleep "$seconds"
read -r ca1 wa1 < <(sample "${pid[a]}")
read -r cb1 wb1 < <(sample "${pid[b]}")
threads "${pid[a]}" "$dir/threads-a1.txt"
threads "${pid[b]}" "$dir/threads-b1.txt"
t1=$(now)
hz=$(getconf CLK_TCK)

status=0
for n in a b; do
  kill -INT "${pid[$n]}"
  st=0
  wait "${pid[$n]}" || st=$?
  [ "$st" -eq 0 ] || { echo "FAIL: endpoint $n exited with status $st"; status=1; }
done

results=$(python3 - "$ca0" "$ca1" "$wa0" "$wa1" "$cb0" "$cb1" "$wb0" "$wb1" "$t0" "$t1" "$hz" \
  "${started[a]}" "${established[a]}" "${started[b]}" "${established[b]}" "$seconds" <<'PY'
import sys
ca0, ca1, wa0, wa1, cb0, cb1, wb0, wb1, t0, t1, hz, sa, ea, sb, eb, secs = map(float, sys.argv[1:])
w = t1 - t0
print("window_s %.1f" % w)
print("cpu_ms_per_s.a %.2f" % ((ca1 - ca0) / hz / w * 1e3))
print("cpu_ms_per_s.b %.2f" % ((cb1 - cb0) / hz / w * 1e3))
print("wakeups_per_s.a %.1f" % ((wa1 - wa0) / w))
print("wakeups_per_s.b %.1f" % ((wb1 - wb0) / w))
print("established_after_s.a %.3f" % (ea - sa))
print("established_after_s.b %.3f" % (eb - sb))
PY
)
# CPU and wake-ups of each thread over the window (the plugin's threads
# named as alsa-lib and the pulse client name them).
results+=$'\n'$(python3 - "$dir" "$t0" "$t1" <<'PY'
import sys
d, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
w = t1 - t0
def load(path):
    out = {}
    for line in open(path):
        fields = line.split()
        if len(fields) != 4:   # a thread that ended while it was read
            continue
        tid, name, ns, vol = fields
        out[tid] = (name, int(ns), int(vol))
    return out
for n in "ab":
    before, after = load("%s/threads-%s0.txt" % (d, n)), load("%s/threads-%s1.txt" % (d, n))
    sums = {}
    for tid, (name, ns, vol) in after.items():
        ns0, vol0 = before.get(tid, (name, 0, 0))[1:]
        s = sums.setdefault(name, [0, 0])
        s[0] += ns - ns0
        s[1] += vol - vol0
    for name in sorted(sums):
        print("thread_cpu_ms_per_s.%s.%s %.2f" % (n, name, sums[name][0] / 1e6 / w))
        print("thread_wakeups_per_s.%s.%s %.1f" % (n, name, sums[name][1] / w))
PY
)
if [ "$sounding" -eq 1 ]; then
  results+=$'\n'$(python3 "$here/pulse_bursts.py" match "$dir/mouth.txt" "$dir/ear.txt" "${started[a]}")
fi
echo "$results"
[ -n "$out" ] && echo "$results" >"$out"
for n in a b; do
  if grep -E "^..:..:..: --" "$dir/$n/call/TARVOVoIP.log"; then echo "FAIL: device errors in $n's log"; status=1; fi
done
if [ "$sounding" -eq 0 ]; then
  for n in a b; do
    cpu=$(awk -v k="cpu_ms_per_s.$n" '$1 == k {print $2}' <<<"$results")
    awk -v c="$cpu" -v l="$cpu_limit" 'BEGIN {exit !(c <= l)}' || { echo "FAIL: endpoint $n used $cpu ms of CPU per second (limit $cpu_limit)"; status=1; }
  done
fi
[ "$status" -eq 0 ] && echo "PASS: call on PulseAudio, CPU a $(awk '$1=="cpu_ms_per_s.a"{print $2}' <<<"$results") b $(awk '$1=="cpu_ms_per_s.b"{print $2}' <<<"$results") ms/s"
exit "$status"
