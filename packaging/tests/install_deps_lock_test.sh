#!/usr/bin/env bash
# scripts/install-deps while another package manager holds the dpkg lock:
# it says that it waits, tries again and succeeds once the lock is free, and
# gives up with a clear message after INSTALL_DEPS_LOCK_WAIT seconds. apt-get,
# dpkg-query and sudo are stand-ins on PATH: dpkg-query finds nothing
# installed, apt-get fails as apt does on a held lock as often as told.
#   install_deps_lock_test.sh INSTALL_DEPS
set -uo pipefail
install_deps=$1
. "$(dirname "$0")/common.sh"

tmp=$(mktemp -d /tmp/install-deps-lock.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/apt-get" <<EOT
#!/bin/sh
echo "apt-get \$*" >>"$tmp/calls"
case "\$1" in update) exit 0 ;; esac
held=\$(cat "$tmp/held")
if [ "\$held" -gt 0 ]; then
  echo \$((held - 1)) >"$tmp/held"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
exit 0
EOT
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/"*

run() { # lock-wait
  env PATH="$tmp/bin:$PATH" INSTALL_DEPS_LOCK_WAIT="$1" bash "$install_deps" >"$tmp/out" 2>&1
}

echo 2 >"$tmp/held"
run 60
status=$?
check "lock held for two tries: install-deps succeeds" test "$status" -eq 0
check "it says it waits for the lock" grep -q 'holds the dpkg lock; waiting for it (up to 1 min 0 s)' "$tmp/out"
check "it says so only once" test "$(grep -c 'waiting for it' "$tmp/out")" -eq 1
check "the install is tried until it goes through" test "$(grep -c '^apt-get install' "$tmp/calls")" -eq 3
check "and says when the lock was free" grep -q 'lock is free again after 10 s' "$tmp/out"

: >"$tmp/calls"
echo 1000 >"$tmp/held"
run 5
status=$?
check "lock held for good: install-deps fails" test "$status" -ne 0
check "it gives up after the wait, saying so" grep -q 'still held after 5 s; giving up' "$tmp/out"
check "and shows apt's own error" grep -q 'Could not get lock /var/lib/dpkg/lock-frontend' "$tmp/out"
check "no endless retrying: two tries" test "$(grep -c '^apt-get install' "$tmp/calls")" -eq 2
[ "$failed" -eq 0 ] || cat "$tmp/out" >&2
exit $failed
