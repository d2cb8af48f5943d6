#!/usr/bin/env bash
# Runs the README's demo call (short form) on an existing build and checks
# that B's speaker recording holds speech where A spoke, and silence before.
set -euo pipefail
root=$1
build=$2
out=$(mktemp -d /tmp/ic-demotest-XXXXXX)
trap 'rm -rf "$out"' EXIT

DEMO_NO_BUILD=1 BUILD_DIR="$build" DEMO_SECONDS=5 DEMO_DIR="$out" "$root/scripts/demo" >"$out/demo.txt" 2>&1 || {
  cat "$out/demo.txt"; echo "FAIL: the demo itself failed"; exit 1; }

rms() { sox "$1" -n trim "$2" "$3" stat 2>&1 | awk '/RMS     amplitude/ {print $3}'; }
gt() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a > b)}'; }

if [ "$(id -u)" -eq 0 ]; then heard="$out/b/speaker.wav"; else heard="$out/a/speaker.wav"; fi
[ -s "$heard" ] || { echo "FAIL: no recording at $heard"; exit 1; }
quiet=$(rms "$heard" 0 0.7)
speech=$(rms "$heard" 1.4 2.5)
echo "recording $heard: RMS before the utterance $quiet, during it $speech"
gt 0.005 "$quiet" || { echo "FAIL: sound before A spoke"; exit 1; }
gt "$speech" 0.02 || { echo "FAIL: no speech energy where A spoke"; exit 1; }
grep -q '^Sent bytes: [1-9]' "$out/a/TARVOVoIP.info" || { echo "FAIL: A's dump shows nothing sent"; exit 1; }
if [ "$(id -u)" -eq 0 ]; then
  # A hears B's 440 Hz tone.
  freq=$(sox "$out/a/speaker.wav" -n trim 1 2 stat 2>&1 | awk '/Rough   frequency/ {print $3}')
  echo "A's recording: rough frequency $freq Hz"
  gt "$freq" 400 && gt 480 "$freq" || { echo "FAIL: A does not hear B's tone"; exit 1; }
fi
echo "PASS"
