#!/usr/bin/env bash
# install.sh on a disk that fills: the bundle installed into a small tmpfs
# that runs out of inodes at each step of the install in turn (every folder,
# file, temporary copy and record it writes), and out of space part-way
# through its files. Each stopped install leaves what --remove takes away
# (the tree is as before), and once there is room again an install over the
# stopped one succeeds and is removed whole.
#   install_full_disk_test.sh BUNDLE.tar.gz
set -uo pipefail
bundle=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skipped: needs root for a mount namespace with a small tmpfs"
  exit 77
fi
if [ "${FULL_DISK_TEST_INSIDE:-}" != 1 ]; then
  exec env FULL_DISK_TEST_INSIDE=1 unshare --mount bash "$0" "$@"
fi
mount --make-rprivate /

tmp=$(mktemp -d /tmp/full-disk-test.XXXXXX)
trap 'umount "$tmp/root" 2>/dev/null; rm -rf "$tmp"' EXIT
tar -xzf "$bundle" -C "$tmp"
top=$(tar -tzf "$bundle" | head -n 1 | cut -d/ -f1)
installer=$tmp/$top/install.sh
r=$tmp/root
mkdir -p "$r"

# A fresh small system tree on a tmpfs of the given limits.
fresh_root() { # tmpfs options
  umount "$r" 2>/dev/null
  mount -t tmpfs -o "$1" tarvo-full "$r" || exit 1
  mkdir -p "$r"/{etc/default,etc/init.d,var/lib,run,usr/bin,usr/sbin,usr/lib,bin,lib}
  echo keep >"$r/etc/default/other"
}
snapshot() {
  (cd "$r" && find . -printf '%y %m %p %l\n' | sort)
}
install_sh() { # args...
  env -i PATH=/usr/bin:/bin dash "$installer" --root "$r" "$@" >"$tmp/out" 2>&1
}
inodes_used() { df --output=iused "$r" | tail -n 1 | tr -d ' '; }
kib_used() { df --output=used -k "$r" | tail -n 1 | tr -d ' '; }

# The whole install's needs, on a roomy tmpfs.
fresh_root size=64m,nr_inodes=10000
base_inodes=$(inodes_used)
base_kib=$(kib_used)
install_sh || { cat "$tmp/out" >&2; exit 1; }
full_inodes=$(inodes_used)
full_kib=$(kib_used)
echo "the install needs $((full_inodes - base_inodes)) inodes and $((full_kib - base_kib)) KiB"

# One stopped install: it fails, saying so; --remove leaves the tree as it
# was; with room again the install succeeds over it and is removed whole.
stopped_install() { # what tmpfs-options
  local what=$1 status
  fresh_root "$2"
  snapshot >"$tmp/before"
  install_sh
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAILED: $what: the install succeeded on the full disk" >&2
    failed=1
    return
  fi
  cp "$tmp/out" "$tmp/stopped.out"
  check "$what: the failure is named" grep -q -e 'cannot' -e 'No space' "$tmp/stopped.out"
  install_sh --remove
  check "$what: --remove succeeds" test $? -eq 0
  snapshot >"$tmp/after"
  if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/diff"; then
    echo "FAILED: $what: --remove leaves the tree changed:" >&2
    cat "$tmp/stopped.out" "$tmp/diff" >&2
    failed=1
  fi
  # Stopped again, then room: the second install takes over what the
  # first one placed.
  install_sh
  mount -o remount,size=64m,nr_inodes=10000 "$r"
  install_sh
  check "$what: with room again the install succeeds" test $? -eq 0
  check "$what: and nothing is in its way" bash -c '! grep -q "in the way" "$1"' _ "$tmp/out"
  install_sh --remove
  snapshot >"$tmp/after"
  check "$what: and it is removed whole" diff -u "$tmp/before" "$tmp/after"
}

for ((n = base_inodes; n < full_inodes; n++)); do
  # nr_inodes counts the tmpfs's root as well.
  stopped_install "out of inodes after $((n - base_inodes)) of $((full_inodes - base_inodes))" \
    "size=64m,nr_inodes=$((n + 1))"
done
# Out of space part-way through the files (tmpfs counts whole pages).
for part in 1 3 5 7 9; do
  kib=$((base_kib + (full_kib - base_kib) * part / 10))
  stopped_install "out of space at $((part * 10)) % of the files" "size=${kib}k,nr_inodes=10000"
done
exit $failed
