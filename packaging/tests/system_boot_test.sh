#!/usr/bin/env bash
# The device bundle on an emulated 64 MB device: qemu-system-mipsel on the
# Malta board with Debian 12's mipsel kernel (-m 64), a BusyBox root built
# here without running any mipsel code (busybox-static, the mipsel
# libraries the programs need, the virtual sound card in /etc/asound.conf,
# the bundle unpacked). A first boot, the root still writable, runs the
# bundle's install.sh on the device and the integrator's steps; the
# second boot mounts the root READ-ONLY,
# /run on a tmpfs with the working directory (TARVO_DIR=/run/tarvo) and
# TARVOVoIP.conf on the read-only root (TARVO_CONF), strict overcommit
# (vm.overcommit_memory=2) before the service starts. BusyBox init's rcS
# starts the service through the init script; a check in the guest then
# follows the call and prints its own ok:/FAILED: lines on the console:
# the communicator reaches ESTABLISHED with a native communicator on this
# machine; heartbeats reach the watchdog (a killed communicator is missed
# and started again); memory and commit charge from /proc/meminfo; an
# upgrade replaces both programs while they run (as dpkg does, by rename),
# and the init script's stop still finds and ends them; started again,
# the call is established once more. Here: both cards' recordings hold what
# the other end sent (the host sends a rising chirp, the guest noise).
#
# The network is a tap device in this test's own network namespace
# (198.18.34.1 here, 198.18.34.2 in the guest): both ends use UDP port
# 10001 and take datagrams only from their peer's address, which qemu's user
# networking (NAT to the loopback) cannot give both of them.
#
#   system_boot_test.sh BUNDLE_TGZ MIPSEL_CARD_PLUGIN HOST_COMMUNICATOR HOST_CARD_PLUGIN
# The kernel and busybox-static (mipsel) are fetched with apt-get download
# into TARVO_SYSTEM_CACHE (default ~/.cache/tarvo-system-boot) once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

cache=${TARVO_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo-system-boot}
libdir=/usr/lib/mipsel-linux-gnu

# The packages of Debian's mipsel archive that are unpacked, never
# installed: fetched before the namespaces (which have no network).
if [ "${PACKAGING_TEST_INSIDE:-}" != 1 ]; then
  for tool in qemu-system-mipsel mke2fs debugfs busybox sox python3 apt-get dpkg-deb mipsel-linux-gnu-readelf; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/install-deps --mipsel --packaging)" >&2; exit 1; }
  done
  mkdir -p "$cache"
  kernel_pkg=$(apt-cache depends --no-recommends --no-suggests linux-image-4kc-malta:mipsel 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-4kc-malta\)\(:mipsel\)\?$/\1/p' | head -n 1)
  [ -n "$kernel_pkg" ] || { echo "FAILED: no linux-image-*-4kc-malta:mipsel in the package lists (apt-get update?)" >&2; exit 1; }
  for pkg in "$kernel_pkg" busybox-static; do
    if ! ls "$cache/${pkg}_"*_mipsel.deb >/dev/null 2>&1; then
      (cd "$cache" && apt-get download -q "$pkg:mipsel" >/dev/null 2>"$cache/download.err") ||
        { cat "$cache/download.err" >&2; echo "FAILED: apt-get download $pkg:mipsel" >&2; exit 1; }
    fi
  done
  rm -f "$cache/download.err"
  export TARVO_KERNEL_DEB TARVO_BUSYBOX_DEB
  TARVO_KERNEL_DEB=$(ls "$cache/${kernel_pkg}_"*_mipsel.deb | tail -n 1)
  TARVO_BUSYBOX_DEB=$(ls "$cache/busybox-static_"*_mipsel.deb | tail -n 1)
fi
in_namespaces "$0" "$@"

bundle=$(realpath "$1") mcard=$(realpath "$2") host_comm=$(realpath "$3") host_card=$(realpath "$4")
dir=$(mktemp -d /tmp/system-boot-test.XXXXXX)
qemu_pid= host_pid=
cleanup() {
  [ -z "$qemu_pid" ] || kill -KILL "$qemu_pid" 2>/dev/null
  [ -z "$host_pid" ] || kill -KILL "$host_pid" 2>/dev/null
  rm -rf "$dir"
}
at_exit cleanup
started=$SECONDS

# ------------------------------------------------------------ the root
root=$dir/root
mkdir -p "$dir/kernel" "$dir/busybox" "$root"/usr/bin "$root"/usr/sbin "$root$libdir" \
  "$root"/proc "$root"/sys "$root"/dev "$root"/run "$root"/tmp "$root"/mnt/out "$root"/etc/init.d \
  "$root"/var "$root"/usr/share/alsa "$root"/usr/share/tarvo-system-test "$root/$libdir/alsa-lib"
dpkg-deb -x "$TARVO_KERNEL_DEB" "$dir/kernel"
dpkg-deb -x "$TARVO_BUSYBOX_DEB" "$dir/busybox"
# Merged /usr, as Debian 12 has it.
for d in bin sbin lib; do ln -s "usr/$d" "$root/$d"; done
ln -s mipsel-linux-gnu/ld.so.1 "$root/usr/lib/ld.so.1"
ln -s /run "$root/var/run"
cp "$dir/busybox/bin/busybox" "$root/usr/bin/busybox"
# BusyBox's links, named from this machine's BusyBox of the same version
# (the mipsel one cannot run here); what the static build lacks says so.
busybox --list-full | while read -r applet; do
  case $applet in usr/bin/busybox | bin/busybox) continue ;; esac
  [ -e "$root/$applet" ] || [ -L "$root/$applet" ] || ln -s /usr/bin/busybox "$root/$applet"
done

# The bundle, unpacked in /root: its install.sh runs on the device at the
# first boot.
mkdir -p "$root/root"
tar -xzf "$bundle" -C "$root/root"
bundle_dir=$(echo "$root"/root/tarvo-voip_*_mipsel)
[ -x "$bundle_dir/install.sh" ] || { echo "FAILED: no install.sh in ${bundle##*/}" >&2; exit 1; }

# The mipsel libraries the programs and the card need, from this machine's
# mipsel packages (libc6, libstdc++6, libgcc-s1, libasound2, libspeexdsp1,
# libsodium23).
cp "$mcard" "$root/$libdir/alsa-lib/libasound_module_pcm_testcard.so"
needed() { mipsel-linux-gnu-readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$bundle_dir/files/usr/bin/TARVOVoIP" "$bundle_dir/files/usr/bin/TARVOVoIPWatchDog" "$root/$libdir/alsa-lib/libasound_module_pcm_testcard.so")
while [ "${#queue[@]}" -gt 0 ]; do
  elf=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $(needed "$elf"); do
    [ -e "$root$libdir/$lib" ] && continue
    if [ ! -e "$libdir/$lib" ]; then
      echo "FAILED: $lib (needed by ${elf##*/}) is not in $libdir (scripts/install-deps --mipsel)" >&2
      exit 1
    fi
    cp -L "$libdir/$lib" "$root$libdir/$lib"
    queue+=("$root$libdir/$lib")
  done
done
cp -L "$libdir/ld.so.1" "$root$libdir/ld.so.1"

# The sound card: alsa-lib's own configuration, the card as "default".
# The guest speaks noise and records what it hears on the second disk.
cp /usr/share/alsa/alsa.conf "$root/usr/share/alsa/alsa.conf"
cat >"$root/etc/asound.conf" <<EOT
pcm_type.testcard { lib "$libdir/alsa-lib/libasound_module_pcm_testcard.so" }
pcm.!default { type testcard capture "wav:/usr/share/tarvo-system-test/noise.wav" loop true playback "/mnt/out/received.wav" append true }
EOT
sox -n -r 8000 -b 16 -c 1 "$root/usr/share/tarvo-system-test/noise.wav" synth 3 pinknoise vol 0.5
sox -n -r 8000 -b 16 -c 1 "$dir/chirp.wav" synth 3 sine 300-3000 vol 0.5

# The device's configuration, put in place at the first boot.
cat >"$root/root/TARVOVoIP.conf" <<EOT
ALSA_RESTART_COMMAND "true"
COMM_START_COMMAND "/usr/bin/TARVOVoIP 198.18.34.1 &"
EOT

cat >"$root/etc/inittab" <<'EOT'
::sysinit:/etc/init.d/rcS
::shutdown:/bin/umount -a -r
EOT
cat >"$root/etc/init.d/rcS" <<'EOT'
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs -o size=8m,mode=0755 tmpfs /run
mount -t tmpfs -o size=2m tmpfs /tmp
mount -t ext2 /dev/vdb /mnt/out
if grep -q 'tarvo.stage=install' /proc/cmdline; then
  /usr/sbin/tarvo-first-boot
  sync
  umount /mnt/out
  poweroff -f
fi
echo 2 >/proc/sys/vm/overcommit_memory
ip link set lo up
ip addr add 198.18.34.2/24 dev eth0
ip link set eth0 up
echo "guest: rcS at $(cut -d' ' -f1 /proc/uptime) s"
for s in /etc/init.d/S[0-9][0-9]*; do
  [ -x "$s" ] && "$s" start
done
/usr/sbin/tarvo-boot-check
sync
umount /mnt/out
poweroff -f
EOT
# The first boot, on the root still writable: the bundle's installer, then
# the integrator's steps: the configuration on the root, the working
# directory on the tmpfs, the service started by rcS as BusyBox init
# systems do.
cat >"$root/usr/sbin/tarvo-first-boot" <<'EOT'
#!/bin/sh
check() { what=$1; shift; if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fi; }
check "the root is writable at the first boot" sh -c ': >/root/.probe && rm /root/.probe'
for b in /root/tarvo-voip_*_mipsel; do
  check "install.sh of the bundle on the device" sh -c "$b/install.sh >/root/install.out 2>&1"
  sed 's/^/guest: install.sh: /' /root/install.out
done
check "the install is recorded" test -s /var/lib/tarvo-voip/bundle.list
check "the programs are in place" test -x /usr/bin/TARVOVoIP -a -x /usr/bin/TARVOVoIPWatchDog -a -x /etc/init.d/tarvo-watchdog
cp /root/TARVOVoIP.conf /var/lib/tarvo/TARVOVoIP.conf
sed -i -e 's|^TARVO_DIR=.*|TARVO_DIR=/run/tarvo|' -e 's|^TARVO_CONF=.*|TARVO_CONF=/var/lib/tarvo/TARVOVoIP.conf|' \
  -e 's|^TARVO_RESTART_DELAY=.*|TARVO_RESTART_DELAY=2|' /etc/default/tarvo-watchdog
ln -s tarvo-watchdog /etc/init.d/S90tarvo-watchdog
echo "guest: installed at $(cut -d' ' -f1 /proc/uptime) s"
EOT
cat >"$root/usr/sbin/tarvo-boot-check" <<'EOT'
#!/bin/sh
# Follows the call the boot started, prints ok:/FAILED: lines and the
# figures, and leaves the logs on the second disk.
work=/run/tarvo
out=/mnt/out
init=/etc/init.d/tarvo-watchdog
clog=$work/TARVOVoIP.log
wlog=$work/TARVOVoIPWatchDog.log
check() { what=$1; shift; if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; return 1; fi; }
# The logs to the second disk; the rest is skipped when a call never came.
finish() {
  cp $clog $wlog $out/ 2>/dev/null
  cat /proc/meminfo >$out/meminfo
  echo "guest: done at $(now) s"
  exit 0
}
say() { echo "guest: $*"; }
now() { cut -d' ' -f1 /proc/uptime; }
count() { n=$(grep -c -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }
wait_for() { # seconds command...
  w=$(($1 * 5)); shift
  while [ "$w" -gt 0 ]; do "$@" && return 0; sleep 0.2; w=$((w - 1)); done
  return 1
}
established() { [ "$(count "$clog" "status: established")" -ge "$1" ]; }
pids_of() { # name (the kernel keeps its first 15 characters)
  c=$(echo "$1" | cut -c1-15)
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = "$c" ] && echo "${d#/proc/}"
  done
}
none_of() { [ -z "$(pids_of TARVOVoIP)$(pids_of TARVOVoIPWatchDog)" ]; }
meminfo() { say "meminfo $1: $(grep -E '^(MemTotal|MemFree|MemAvailable|CommitLimit|Committed_AS):' /proc/meminfo | tr -s ' ' | tr '\n' ' ')"; }
memory_of() { # name
  for p in $(pids_of "$1"); do
    say "$1 ($p): $(grep -E '^(VmSize|VmRSS|Threads):' "/proc/$p/status" | tr -s ' \t' ' ' | tr '\n' ' ')"
  done
}

check "the root is mounted read-only" sh -c 'grep -q "^[^ ]* / [^ ]* ro[, ]" /proc/mounts'
check "/run is a tmpfs" sh -c 'grep -q "^[^ ]* /run tmpfs " /proc/mounts'
check "strict overcommit (vm.overcommit_memory=2)" [ "$(cat /proc/sys/vm/overcommit_memory)" = 2 ]
check "the init script's start has the runner's loop running" sh -c "$init status"
check "the communicator reaches ESTABLISHED" wait_for 90 established 1 || finish
say "established at $(now) s"
check "TARVOVoIP.conf in the working directory links to the read-only root" \
  [ "$(readlink $work/TARVOVoIP.conf)" = /var/lib/tarvo/TARVOVoIP.conf ]
# The call carries audio both ways meanwhile (the recordings are judged
# on the host).
sleep 8
meminfo "in the call"
memory_of TARVOVoIP
memory_of TARVOVoIPWatchDog
for p in $(pids_of TARVOVoIP); do kill -USR1 "$p"; done
carried() { # both byte counts of the status dump above zero
  grep -q '^Sent bytes: [1-9]' $work/TARVOVoIP.info 2>/dev/null && grep -q '^Recv bytes: [1-9]' $work/TARVOVoIP.info
}
check "the communicator's status dump counts bytes sent and received" wait_for 20 carried
say "status dump: $(grep -E '^(IP addr|Sent bytes|Recv bytes):' $work/TARVOVoIP.info | tr '\n' ' ')"
check "no missed heartbeat during the call" [ "$(count "$wlog" "no heartbeat")" = 0 ]

# Heartbeats reach the watchdog: a communicator killed is missed, and the
# watchdog's recovery starts it again.
for p in $(pids_of TARVOVoIP); do kill -KILL "$p"; done
restarted() { [ "$(count "$wlog" "Restart ALSA")" -ge 1 ]; }
check "the killed communicator is missed (its heartbeats had arrived)" wait_for 60 restarted
check "started again by the watchdog, the call is established again" wait_for 90 established 2 || finish
say "established again at $(now) s"

# An upgrade while it runs: both programs replaced by rename, as dpkg
# does, on the root made writable for it.
old_comm=$(pids_of TARVOVoIP) old_wd=$(pids_of TARVOVoIPWatchDog)
mount -o remount,rw /
for prog in TARVOVoIP TARVOVoIPWatchDog; do
  cp -p /usr/bin/$prog /usr/bin/$prog.new && mv -f /usr/bin/$prog.new /usr/bin/$prog
done
say "after the upgrade: $(for p in $old_comm $old_wd; do readlink /proc/$p/exe; done | tr '\n' ';')"
check "the running programs' files are deleted" sh -c "readlink /proc/${old_comm:-0}/exe | grep -q '(deleted)'"
check "the init script stops the upgraded service" sh -c "$init stop"
check "neither program runs after stop" wait_for 40 none_of
check "status: not running" sh -c "! $init status >/dev/null"
check "the root is made read-only again" mount -o remount,ro /
meminfo "after stop"
check "the init script starts the new programs" sh -c "$init start"
check "the call is established by the new communicator" wait_for 90 established 3
check "the running communicator's file is the new one" sh -c "readlink /proc/$(pids_of TARVOVoIP | head -n 1)/exe | grep -vq deleted"
sleep 4
check "the init script stops the service" sh -c "$init stop"
check "neither program runs after the last stop" wait_for 40 none_of
finish
EOT
chmod 755 "$root/etc/init.d/rcS" "$root/usr/sbin/tarvo-boot-check" "$root/usr/sbin/tarvo-first-boot"

mke2fs -q -t ext2 -d "$root" "$dir/root.img" 64M >/dev/null || { echo "FAILED: mke2fs -d of the device root" >&2; exit 1; }
mkdir -p "$dir/out-empty"
mke2fs -q -t ext2 -d "$dir/out-empty" "$dir/out.img" 16M >/dev/null || { echo "FAILED: mke2fs of the second disk" >&2; exit 1; }

# The first stage: loads the modules of the disks and the network (Debian's
# kernel has them as modules), mounts the root read-only, hands over.
ird=$dir/initramfs
mkdir -p "$ird/bin" "$ird/modules" "$ird/proc" "$ird/sys" "$ird/dev" "$ird/newroot"
cp "$dir/busybox/bin/busybox" "$ird/bin/busybox"
mods=$(echo "$dir"/kernel/lib/modules/*)
vmlinuz=$(echo "$dir"/kernel/boot/vmlinuz-*)
order="virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk failover net_failover virtio_net crc16 mbcache jbd2 crc32c_generic ext4"
for m in $order; do
  f=$(find "$mods" -name "$m.ko" | head -n 1)
  [ -n "$f" ] || { echo "FAILED: module $m not in ${TARVO_KERNEL_DEB##*/}" >&2; exit 1; }
  cp "$f" "$ird/modules/"
done
cat >"$ird/init" <<EOT
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs devtmpfs /dev
for m in $order; do /bin/busybox insmod /modules/\$m.ko || echo "initramfs: insmod \$m failed"; done
n=0
while [ ! -b /dev/vda ] && [ \$n -lt 50 ]; do /bin/busybox sleep 0.1; n=\$((n + 1)); done
mode=ro
/bin/busybox grep -q tarvo.stage=install /proc/cmdline && mode=rw
/bin/busybox mount -t ext2 -o \$mode /dev/vda /newroot || { echo "initramfs: cannot mount the root"; /bin/busybox poweroff -f; }
/bin/busybox mount --move /dev /newroot/dev
/bin/busybox umount /proc
exec /bin/busybox switch_root /newroot /sbin/init
EOT
chmod 755 "$ird/init"
(cd "$ird" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$dir/initramfs.gz"
echo "ok: device root ($(du -sk "$root" | cut -f1) KiB), initramfs and kernel ${vmlinuz##*/} built in $((SECONDS - started)) s"

# ------------------------------------------------------------ the host's end
if ! ip tuntap add dev tap34 mode tap || ! ip addr add 198.18.34.1/24 dev tap34 || ! ip link set tap34 up; then
  echo "FAILED: no tap device in the test's network namespace (/dev/net/tun, module tun)" >&2
  exit 1
fi
mkdir -p "$dir/host"
cat >"$dir/host/asound.conf" <<EOT
pcm_type.testcard { lib "$host_card" }
pcm.default { type testcard capture "wav:$dir/chirp.wav" loop true playback "$dir/host/received.wav" append true }
EOT
(cd "$dir/host" && exec env ALSA_CONFIG_PATH="$dir/host/asound.conf" "$host_comm" 198.18.34.2 7391 >"$dir/host/out" 2>&1) &
host_pid=$!

# ------------------------------------------------------------ the boots
device() { # console-log kernel-arguments...
  local console=$1
  shift
  timeout 300 qemu-system-mipsel -M malta -m 64 -vga none -display none -monitor none -no-reboot \
    -kernel "$vmlinuz" -initrd "$dir/initramfs.gz" -append "console=ttyS0 quiet panic=-1 $*" \
    -drive file="$dir/root.img",if=virtio,format=raw -drive file="$dir/out.img",if=virtio,format=raw \
    -netdev tap,id=net0,ifname=tap34,script=no,downscript=no -device virtio-net-pci,netdev=net0,romfile= \
    -serial file:"$console" </dev/null >>"$dir/qemu.out" 2>&1 &
  qemu_pid=$!
  wait "$qemu_pid"
  qemu_status=$?
  qemu_pid=
}
guest_lines() { # console-log: the guest's own lines, as they came
  sed -n 's/\r$//; s/^\(ok\|FAILED\): /\1: guest: /p; /^guest: /p' "$1"
}
boot=$SECONDS
device "$dir/first-boot.log" tarvo.stage=install
guest_lines "$dir/first-boot.log"
check "the first boot installed the bundle (qemu status $qemu_status, $((SECONDS - boot)) s)" \
  grep -q '^guest: installed at ' "$dir/first-boot.log"
check "every check of the first boot passed" bash -c '! grep -q "^FAILED: " "$1"' _ "$dir/first-boot.log"
boot=$SECONDS
device "$dir/console.log"
elapsed=$((SECONDS - boot))
kill -INT "$host_pid" 2>/dev/null
wait_for 20 gone "$host_pid" || kill -KILL "$host_pid" 2>/dev/null
wait "$host_pid" 2>/dev/null
host_pid=

guest_lines "$dir/console.log"
guest_failed=$(grep -c '^FAILED: ' "$dir/console.log")
guest_ok=$(grep -c '^ok: ' "$dir/console.log")
check "the emulated device finished its checks and powered off (qemu status $qemu_status, $elapsed s)" \
  grep -q '^guest: done at ' "$dir/console.log"
check "every check in the guest passed ($guest_ok)" test "$guest_failed" = 0 -a "$guest_ok" -gt 0
rcs=$(sed -n 's/^guest: rcS at \([0-9.]*\) s.*/\1/p' "$dir/console.log")
echo "system-boot: kernel to rcS ${rcs:-?} s of guest time; boot and call $elapsed s in all"

# ------------------------------------------------------------ the recordings
mkdir -p "$dir/out"
debugfs -R "rdump / $dir/out" "$dir/out.img" >/dev/null 2>&1
# Judged in 50 ms windows: how long the recording is loud (what came from
# the other end; the ends send only while a call runs) and, for the chirp,
# the spread of its frequency (from the zero crossings) in the loud part.
judge() { # wav kind(chirp|noise) what
  local verdict
  verdict=$(python3 - "$1" "$2" <<'EOT'
import sys, wave, struct, math
path, kind = sys.argv[1], sys.argv[2]
try:
    w = wave.open(path, 'rb')
    n = w.getnframes()
    data = struct.unpack('<%dh' % n, w.readframes(n))
except Exception as e:
    print('FAILED unreadable recording: %s' % e); sys.exit()
win = 400
loud, freqs = 0, []
for i in range(0, len(data) - win + 1, win):
    x = data[i:i + win]
    rms = math.sqrt(sum(v * v for v in x) / win)
    if rms > 600:
        loud += 1
        z = sum(1 for a, b in zip(x, x[1:]) if (a < 0) != (b < 0))
        freqs.append(z * 8000 / (2 * win))
freqs.sort()
secs = loud * win / 8000
lo = freqs[len(freqs) // 10] if freqs else 0
hi = freqs[len(freqs) * 9 // 10] if freqs else 0
ok = secs >= 4 and (kind != 'chirp' or (lo < 1000 and hi > 2000))
print('%s %.1f s loud of %.1f s; frequency 10th..90th percentile %d..%d Hz' % ('ok' if ok else 'FAILED', secs, len(data) / 8000, lo, hi))
EOT
)
  echo "system-boot: $3: ${verdict#* }"
  check "$3" test "${verdict%% *}" = ok
}
judge "$dir/out/received.wav" chirp "the guest's card recorded the host's chirp"
judge "$dir/host/received.wav" noise "the host's card recorded the guest's noise"

if [ "$failed" -ne 0 ]; then
  echo "--- first boot" >&2; sed 's/\r$//' "$dir/first-boot.log" | tail -n 40 >&2
  echo "--- console" >&2; sed 's/\r$//' "$dir/console.log" | tail -n 80 >&2
  echo "--- qemu" >&2; cat "$dir/qemu.out" >&2
  for f in TARVOVoIPWatchDog.log TARVOVoIP.log; do
    [ -f "$dir/out/$f" ] && { echo "--- guest $f" >&2; tail -n 40 "$dir/out/$f" >&2; }
  done
  echo "--- host communicator" >&2; tail -n 20 "$dir/host/TARVOVoIP.log" >&2 2>/dev/null
fi
exit $failed
