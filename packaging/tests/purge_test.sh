#!/usr/bin/env bash
# The device package's postrm in a scratch root (DPKG_ROOT), as dpkg runs it:
# "remove" with the settings file still there, then "purge" after dpkg has
# taken the conffiles away. Remove keeps configuration and logs; purge
# removes what the programs wrote (logs and their link targets in
# TARVO_LOG_DIR, scratch files, status dump, runtime files, the mixer
# backup) and keeps what it does not own. The service helpers are stand-ins
# on PATH that only note their calls.
#   purge_test.sh POSTRM
set -uo pipefail
postrm=$1
. "$(dirname "$0")/common.sh"

tmp=$(mktemp -d /tmp/purge-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
for tool in systemctl deb-systemd-helper update-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done

maint() { # root action
  env DPKG_ROOT="$1" PATH="$tmp/bin:/usr/bin:/bin" sh "$postrm" "$2"
}

# A root as the running service leaves it. $2: the working directory, $3:
# the log directory (empty: the logs are files in the working directory),
# $4: whether a TARVOVoIP.conf was put there.
make_root() { # root workdir logdir conf
  local r=$1 work=$2 logs=$3 conf=$4 log
  mkdir -p "$r/etc/default" "$r$work" "$r/run" "$r/var/lib/tarvo"
  printf 'TARVO_DIR=%s\nTARVO_LOG_DIR=%s\nTARVO_RESTART_DELAY=5\n' "$work" "$logs" >"$r/etc/default/tarvo-watchdog"
  for log in TARVOVoIP.log TARVOVoIPWatchDog.log; do
    if [ -n "$logs" ]; then
      mkdir -p "$r$logs"
      echo line >"$r$logs/$log"
      ln -s "$logs/$log" "$r$work/$log"
    else
      echo line >"$r$work/$log"
    fi
  done
  echo failed >"$r$work/restartALSA.log"
  echo 123 >"$r$work/PID"
  echo dump >"$r$work/TARVOVoIP.info"
  [ "$conf" = no ] || echo 'COMM_START_COMMAND "x &"' >"$r$work/TARVOVoIP.conf"
  echo 42 >"$r/run/tarvo-watchdog.pid"
  echo 2 >"$r/run/tarvo-watchdog.exit"
  : >"$r/run/TARVOVoIPWatchDog.lock"
  echo other >"$r/run/other.pid"
  echo state >"$r/etc/asound.state"
  echo state >"$r/etc/asound.state.backup"
}

tree() { (cd "$1" && find . -mindepth 1 | sort); }

for case_ in "default /var/lib/tarvo /run/tarvo yes" "moved /srv/intercom /run/intercom-logs no" "files /var/lib/tarvo '' no"; do
  eval "set -- $case_"
  name=$1 work=$2 logs=$3 conf=$4
  r=$tmp/root-$name
  make_root "$r" "$work" "$logs" "$conf"
  tree "$r" >"$tmp/before"
  maint "$r" remove
  check "$name: remove succeeds" test $? -eq 0
  rm -f "$r/etc/default/tarvo-watchdog"  # dpkg takes the conffiles away before purge
  tree "$r" | grep -v '^./var/lib/tarvo-voip' >"$tmp/removed"
  grep -v '^./etc/default/tarvo-watchdog$' "$tmp/before" >"$tmp/expected"
  check "$name: remove keeps the logs, the scratch files and the configuration" diff -u "$tmp/expected" "$tmp/removed"
  maint "$r" purge
  check "$name: purge succeeds" test $? -eq 0
  tree "$r" >"$tmp/purged"
  {
    echo ./etc
    echo ./etc/asound.state
    echo ./etc/default
    echo ./run
    echo ./run/other.pid
    echo ./var
    echo ./var/lib
    if [ "$work" != /var/lib/tarvo ]; then
      d=
      IFS=/ read -ra parts <<<"${work#/}"
      for ((i = 0; i < ${#parts[@]} - 1; i++)); do d=$d/${parts[i]}; echo ".$d"; done
    fi
    if [ "$conf" = yes ]; then echo ".$work"; echo ".$work/TARVOVoIP.conf"; fi
  } | sort -u >"$tmp/expected"
  check "$name: purge leaves only what the programs did not write" diff -u "$tmp/expected" "$tmp/purged"
done
check "purge removes the service's start links" grep -q '^update-rc.d tarvo-watchdog remove$' "$tmp/calls"
check "purge purges the unit's state" grep -q '^deb-systemd-helper purge tarvo-watchdog.service$' "$tmp/calls"
exit $failed
