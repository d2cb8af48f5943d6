#!/usr/bin/env bash
# The packages' logrotate file with the real logrotate, its paths moved into
# a scratch folder: a log past 256 KiB is rotated once (its one older copy
# replaced, never a second one) and truncated in place, so the next line
# appended lands at its start; a smaller log stays; a log that is a link into
# the log directory on the RAM disk is rotated where it leads.
#   logrotate_test.sh LOGROTATE_FILE
set -uo pipefail
file=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
if ! command -v logrotate >/dev/null; then
  echo "skipped: logrotate is not installed (scripts/install-deps --packaging)"
  exit 77
fi
tmp=$(mktemp -d /tmp/logrotate-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
work=$tmp/var/lib/tarvo ram=$tmp/run/tarvo
mkdir -p "$work" "$ram"
sed -e "s#[^ ]*/var/lib/tarvo/#$work/#g" -e "s#/run/tarvo/#$ram/#g" "$file" >"$tmp/conf"
check "the file names the logs of both programs in the working directory and on the RAM disk" \
  test "$(grep -o -E '(/var/lib|/run)/tarvo/TARVOVoIP(WatchDog)?\.log' "$file" | sort -u | wc -l)" = 4
rotate() { logrotate -s "$tmp/state" "$tmp/conf" >"$tmp/out" 2>&1; }
kib() { echo $(( $(stat -c %s "$1") / 1024 )); }
fill() { head -c "$(($2 * 1024))" /dev/zero | tr '\0' 'x' >>"$1"; }

fill "$work/TARVOVoIPWatchDog.log" 300
fill "$work/TARVOVoIP.log" 100
rotate
check "logrotate accepts the file" test $? -eq 0
check "a log past 256 KiB is rotated into one copy" test "$(kib "$work/TARVOVoIPWatchDog.log.1")" = 300
check "and truncated in place" test ! -s "$work/TARVOVoIPWatchDog.log"
check "a log under 256 KiB stays" test "$(kib "$work/TARVOVoIP.log")" = 100 -a ! -e "$work/TARVOVoIP.log.1"
echo "next line" >>"$work/TARVOVoIPWatchDog.log"
check "a line appended after the truncation starts the log" test "$(cat "$work/TARVOVoIPWatchDog.log")" = "next line"

fill "$work/TARVOVoIPWatchDog.log" 400
rotate
check "rotated again: the one copy is replaced" test "$(kib "$work/TARVOVoIPWatchDog.log.1")" = 400 -a ! -e "$work/TARVOVoIPWatchDog.log.2"

# TARVO_LOG_DIR: the working directory's logs are links into the RAM disk.
rm -f "$work/TARVOVoIP.log"
ln -s "$ram/TARVOVoIP.log" "$work/TARVOVoIP.log"
fill "$ram/TARVOVoIP.log" 300
rotate
status=$?
check "a log that is a link: logrotate still succeeds" test "$status" -eq 0
[ "$status" -eq 0 ] || cat "$tmp/out" >&2
check "and its target on the RAM disk is rotated" test "$(kib "$ram/TARVOVoIP.log.1")" = 300 -a ! -s "$ram/TARVOVoIP.log"
check "the link stays a link" test -L "$work/TARVOVoIP.log"
exit $failed
