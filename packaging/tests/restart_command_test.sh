#!/usr/bin/env bash
# The example's ALSA_RESTART_COMMAND on this Debian 12 machine's alsa-utils:
# under systemd it restarts only units that alsa-utils ships unmasked (its
# alsa-utils.service is a link to /dev/null, so its init script's restart
# does nothing there), under SysV the init script alsa-utils. Run in a mount
# namespace with a read-only root and a private /run (no sound card, the
# machine's ALSA state untouched): without systemd the init script runs and
# reports no failure; with systemd but no systemctl to do it, the output
# holds "failed", which the watchdog counts as a failed restart.
#   restart_command_test.sh EXAMPLE_CONF
set -uo pipefail
conf=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

command=$(sed -n 's/^ALSA_RESTART_COMMAND "\(.*\)"$/\1/p' "$conf")
check "the example has an ALSA_RESTART_COMMAND" test -n "$command"
units=$(grep -o '[a-z-]*\.service' <<<"$command" | sort -u)
check "it names the units it restarts under systemd" test -n "$units"
for unit in $units; do
  check "$unit is a unit of alsa-utils, not masked" \
    bash -c 'f=/lib/systemd/system/$1; [ -f "$f" ] && [ "$(readlink -f "$f")" != /dev/null ] && dpkg -S "$f" | grep -q "^alsa-utils:"' _ "$unit"
done
check "under SysV it runs the init script alsa-utils" grep -q '/etc/init.d/alsa-utils restart' <<<"$command"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skipped: running the command needs root for a mount namespace"
  exit $failed
fi
run_in_root() { # make-systemd-dir(0|1) PATH -> output of the command
  unshare --mount bash -c '
    mount --make-rprivate / && mount -o remount,bind,ro / && mount -t tmpfs tmpfs /run || exit 1
    [ "$1" = 0 ] || mkdir -p /run/systemd/system
    env -i PATH="$2" sh -c "$3" 2>&1' _ "$@"
}
out=$(run_in_root 0 /usr/sbin:/usr/bin:/sbin:/bin "$command")
check "SysV: the init script runs and reports no failure ($out)" bash -c '! grep -q failed <<<"$1"' _ "$out"
nosysctl=$(mktemp -d)
for tool in sh cat; do ln -s "$(command -v "$tool")" "$nosysctl/$tool"; done
out=$(run_in_root 1 "$nosysctl" "$command")
rm -rf "$nosysctl"
check "systemd: a restart that cannot be done says failed" grep -q failed <<<"$out"
exit $failed
