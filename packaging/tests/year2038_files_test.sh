#!/usr/bin/env bash
# What a file dated after 2038-01-19 does to the device programs under qemu
# with Debian 12's mipsel libraries, whose alsa-lib (like dash)
# is built with a 32-bit time_t: the watchdog (64-bit time_t) reads a
# TARVOVoIP.conf of that date, but the communicator cannot open its sound
# device when the ALSA configuration is of that date (alsa-lib's stat of it
# fails with EOVERFLOW), while the same configuration dated today works.
#   year2038_files_test.sh WATCHDOG COMMUNICATOR CARD_PLUGIN QEMU_SYSROOT
set -uo pipefail
. "$(dirname "$0")/common.sh"
in_namespaces "$0" "$@"
watchdog=$1 communicator=$2 plugin=$3 sysroot=$4
dir=$(mktemp -d /tmp/year2038-files-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mount -t tmpfs tmpfs /run
qemu=(qemu-mipsel -L "$sysroot" -E LD_LIBRARY_PATH="$sysroot/lib")
later="2040-01-01 00:00:00"

card_config "$dir/today.conf" "$plugin"
card_config "$dir/later.conf" "$plugin"
touch -d "$later" "$dir/later.conf"
call() { # ALSA configuration -> status of a call stopped by SIGINT after 3 s (124); output in $dir/out
  rm -f TARVOVoIP.log
  timeout -s INT 3 "${qemu[@]}" -E ALSA_CONFIG_PATH="$1" "$communicator" 127.0.0.1 7391 >"$dir/out" 2>&1
}
call "$dir/today.conf"
status=$?
check "an ALSA configuration dated today: the call starts (status $status)" \
  bash -c '{ [ "$1" = 0 ] || [ "$1" = 124 ]; } && grep -q "Start ok" TARVOVoIP.log' _ "$status"
call "$dir/later.conf"
status=$?
check "dated $later: alsa-lib cannot open the device (status $status)" \
  bash -c '[ "$1" = 1 ] && grep -q "could not open pcm device" "$2"' _ "$status" "$dir/out"

cat >TARVOVoIP.conf <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "true"
EOT
touch -d "$later" TARVOVoIP.conf
# The watchdog reads it and goes on to start the communicator (which "true"
# never starts, so it keeps trying) until SIGINT ends it.
status=0
timeout -k 5 -s INT 8 "${qemu[@]}" "$watchdog" >"$dir/out" 2>&1 || status=$?
check "a TARVOVoIP.conf dated $later is read: the watchdog goes on to start the communicator (status $status)" \
  bash -c '[ "$1" != 2 ] && grep -q "Start TARVOVoIP communicator" TARVOVoIPWatchDog.log' _ "$status"
[ "$failed" = 0 ] || cat "$dir/out" >&2
exit $failed
