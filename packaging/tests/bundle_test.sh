#!/usr/bin/env bash
# The device bundle unpacked and installed into small system trees, one with
# a merged /usr (bin, sbin and lib links into usr, lib an absolute link) and
# one split, each with dash and with BusyBox (its sh and only its tools on
# PATH); then removed, and the tree compared with the one before.
#   bundle_test.sh BUNDLE.tar.gz
set -uo pipefail
bundle=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

# The trees hold absolute links into this machine's own folders: as root,
# the test runs in a mount namespace of its own where /usr, /etc and /var
# are read-only, so a write through such a link fails instead of landing.
if [ "$(id -u)" -eq 0 ] && [ "${BUNDLE_TEST_GUARDED:-}" != 1 ]; then
  exec env BUNDLE_TEST_GUARDED=1 unshare --mount bash -c '
    mount --make-rprivate / &&
    for d in /usr /etc /var; do mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" || exit 1; done &&
    exec bash "$0" "$@"' "$0" "$@"
fi

tmp=$(mktemp -d /tmp/bundle-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
triplet=mipsel-linux-gnu

tops=$(tar -tzf "$bundle" | cut -d/ -f1 | sort -u)
check "the bundle has one top folder of its own ($tops)" \
  test "$(echo "$tops" | wc -l)" -eq 1 -a "$tops" = "$(basename "$bundle" .tar.gz)"
tar -xzf "$bundle" -C "$tmp"
installer=$tmp/$tops/install.sh
check "INSTALL lists every file of the bundle" bash -c '
  cd "$1/files" && find . ! -type d | sed "s|^\./|/|" | while read -r f; do
    grep -q -x -F "  $f" "$1/INSTALL" || { echo "not in INSTALL: $f" >&2; exit 1; }
  done' _ "$tmp/$tops"
check "INSTALL names the dependencies and the enable steps" bash -c '
  for w in libasound2 libspeexdsp1 libsodium23 alsa-utils "systemctl enable" update-rc.d "BusyBox init" "install.sh --remove"; do
    grep -q -- "$w" "$1" || { echo "INSTALL lacks $w" >&2; exit 1; }
  done' _ "$tmp/$tops/INSTALL"

# BusyBox's applets as the only tools.
bb=$tmp/busybox-bin
mkdir -p "$bb"
busybox --install -s "$bb"

# A system tree: the folders and links of the layout, the libraries and
# programs the bundle needs (empty stand-ins), less those named in $2.
make_root() { # dir merged|split [missing...]
  local r=$1 layout=$2 d lib bin
  shift 2
  mkdir -p "$r"/{etc/default,etc/init.d,var/lib,run,usr/share/doc,usr/bin,usr/sbin,usr/lib/$triplet}
  # Everything is written through the tree's real folders, never through
  # its links: the absolute one leads out of the tree, into this machine.
  if [ "$layout" = merged ]; then
    ln -s usr/bin "$r/bin"
    ln -s usr/sbin "$r/sbin"
    ln -s /usr/lib "$r/lib"  # absolute: must be followed inside the tree
    mkdir -p "$r/usr/lib/systemd/system"
    lib=$r/usr/lib bin=$r/usr/bin
  else
    mkdir -p "$r"/{bin,sbin,lib/$triplet}
    lib=$r/lib bin=$r/bin
  fi
  echo keep >"$r/etc/default/other"
  for d in libc.so.6 libstdc++.so.6 libgcc_s.so.1; do : >"$lib/$triplet/$d"; done
  : >"$r/usr/lib/$triplet/libasound.so.2.0.0"
  ln -s libasound.so.2.0.0 "$r/usr/lib/$triplet/libasound.so.2"
  : >"$r/usr/lib/$triplet/libspeexdsp.so.1"
  : >"$r/usr/lib/$triplet/libsodium.so.23"
  : >"$r/usr/sbin/alsactl"
  : >"$bin/ps"
  : >"$bin/sh"
  for d in "$@"; do rm -f "$r/$d"; done
}

# The tree as text: type, mode, path, link target, and the content's sum.
snapshot() { # dir
  (cd "$1" && find . -printf '%y %m %p %l\n' | sort | while read -r t m p l; do
    if [ "$t" = f ]; then echo "$t $m $p $(md5sum <"$p" | cut -d' ' -f1)"; else echo "$t $m $p $l"; fi
  done)
}

run() { # shell root args... ; output in $tmp/out
  local sh=$1 r=$2
  shift 2
  if [ "$sh" = busybox ]; then
    env -i PATH="$bb" "$bb/sh" "$installer" --root "$r" "$@" >"$tmp/out" 2>&1
  else
    env -i PATH=/usr/bin:/bin dash "$installer" --root "$r" "$@" >"$tmp/out" 2>&1
  fi
}

for sh in dash busybox; do
  for layout in merged split; do
    what="$layout /usr, $sh"
    r=$tmp/root-$layout-$sh
    if [ "$layout" = merged ]; then
      make_root "$r" merged usr/sbin/alsactl
      unit=$r/usr/lib/systemd/system/tarvo-watchdog.service
    else
      make_root "$r" split
      unit=$r/lib/systemd/system/tarvo-watchdog.service
    fi
    snapshot "$r" >"$tmp/before"

    run "$sh" "$r"
    status=$?
    check "$what: install succeeds" test "$status" -eq 0
    [ "$status" -eq 0 ] || cat "$tmp/out" >&2
    check "$what: the unit lands where the tree's /lib leads" test -f "$unit"
    if [ "$layout" = merged ]; then
      check "$what: the links of the tree stay links" \
        test "$(readlink "$r/lib")" = /usr/lib -a "$(readlink "$r/bin")" = usr/bin -a "$(readlink "$r/sbin")" = usr/sbin
      check "$what: the missing alsactl is named" grep -q 'not found on the target.*alsa-utils (alsactl)' "$tmp/out"
    else
      check "$what: nothing reported missing" bash -c '! grep -q "not found" "$1"' _ "$tmp/out"
    fi
    check "$what: programs, runner and working directory in place" \
      test -x "$r/usr/bin/TARVOVoIP" -a -x "$r/usr/bin/TARVOVoIPWatchDog" \
        -a -x "$r/usr/libexec/tarvo/tarvo-watchdog-run" -a -d "$r/var/lib/tarvo" -a -x "$r/etc/init.d/tarvo-watchdog"
    check "$what: the files are the bundle's" cmp -s "$r/usr/bin/TARVOVoIP" "$tmp/$tops/files/usr/bin/TARVOVoIP"

    run "$sh" "$r" --remove
    status=$?
    snapshot "$r" >"$tmp/after"
    check "$what: remove succeeds" test "$status" -eq 0
    check "$what: after remove the tree is as before" diff -u "$tmp/before" "$tmp/after"

    # Installed again over an install: an edited settings file is kept
    # (the bundle's version beside it), a log in the working directory
    # stays on remove, and so do the folders that hold them.
    run "$sh" "$r"
    echo 'TARVO_LOG_DIR=/run/tarvo' >>"$r/etc/default/tarvo-watchdog"
    cp "$r/etc/default/tarvo-watchdog" "$tmp/edited"
    run "$sh" "$r"
    status=$?
    check "$what: a second install succeeds" test "$status" -eq 0
    check "$what: the edited settings are kept" cmp -s "$r/etc/default/tarvo-watchdog" "$tmp/edited"
    check "$what: and said so" grep -q 'kept the edited /etc/default/tarvo-watchdog' "$tmp/out"
    check "$what: the bundle's settings beside them" \
      cmp -s "$r/etc/default/tarvo-watchdog.bundle-new" "$tmp/$tops/files/etc/default/tarvo-watchdog"
    echo "a log line" >"$r/var/lib/tarvo/TARVOVoIP.log"
    run "$sh" "$r" --remove
    snapshot "$r" >"$tmp/after"
    diff "$tmp/before" "$tmp/after" | sed -n 's/^> //p' | awk '{print $1, $3}' >"$tmp/left"
    printf '%s\n' "d ./var/lib/tarvo" "f ./etc/default/tarvo-watchdog" "f ./var/lib/tarvo/TARVOVoIP.log" |
      sort >"$tmp/expected-left"
    check "$what: remove leaves only the edited settings and the log" diff -u "$tmp/expected-left" "$tmp/left"
  done
done

# A file of another installation in the way: nothing is placed.
r=$tmp/root-taken
make_root "$r" split
echo "from the .deb" >"$r/usr/bin/TARVOVoIP"
snapshot "$r" >"$tmp/before"
run dash "$r"
status=$?
snapshot "$r" >"$tmp/after"
check "a file of another installation stops the install" test "$status" -ne 0
check "and is named" grep -q '/usr/bin/TARVOVoIP is there already' "$tmp/out"
check "and nothing is placed" diff -u "$tmp/before" "$tmp/after"

# The watchdog finds its communicator in /proc: a root with BusyBox's ps
# (no -C) or none at all lacks nothing.
r=$tmp/root-busybox-ps
make_root "$r" split bin/ps
ln -s busybox "$r/bin/ps"
: >"$r/bin/busybox"
run busybox "$r"
check "no ps is needed" sh -c '! grep -q "procps" "$1" && grep -q "dependencies found" "$1"' _ "$tmp/out"

check "install.sh is POSIX sh (dash -n, busybox sh -n)" bash -c 'dash -n "$1" && busybox sh -n "$1"' _ "$installer"
exit $failed
