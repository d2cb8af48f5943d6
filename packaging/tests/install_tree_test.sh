#!/usr/bin/env bash
# cmake --install into a staging directory (DESTDIR) installs exactly the
# programs and files of the two packages, nothing of the tests, the card
# plugin or the benchmarks; and the start-up scripts name programs that the
# installation holds.
#   install_tree_test.sh BUILD PREFIX ETC VAR UNITDIR GUI(ON|OFF)
set -euo pipefail
build=$1 prefix=$2 etc=$3 var=$4 unitdir=$5 gui=$6

tmp=$(mktemp -d /tmp/install-tree.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/stage
DESTDIR="$stage" cmake --install "$build" >/dev/null

abs() { case "$1" in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
{
  echo "$prefix/bin/TARVOVoIP"
  echo "$prefix/bin/TARVOVoIPWatchDog"
  echo "$prefix/libexec/tarvo/tarvo-watchdog-run"
  echo "$prefix/share/doc/tarvo-voip/copyright"
  echo "$prefix/share/doc/tarvo-voip/changelog.gz"
  echo "$prefix/share/doc/tarvo-voip/examples/TARVOVoIP.conf"
  echo "$prefix/share/man/man8/TARVOVoIP.8.gz"
  echo "$prefix/share/man/man8/TARVOVoIPWatchDog.8.gz"
  echo "$(abs "$etc")/init.d/tarvo-watchdog"
  echo "$(abs "$etc")/default/tarvo-watchdog"
  echo "$(abs "$etc")/logrotate.d/tarvo-voip"
  echo "$(abs "$unitdir")/tarvo-watchdog.service"
  echo "$(abs "$var")/lib/tarvo/"
  if [ "$gui" = ON ]; then
    echo "$prefix/bin/TARVOVoIPGui"
    echo "$prefix/share/applications/tarvo-voip-gui.desktop"
    for size in 16 22 24 32 48 64 128 256; do
      echo "$prefix/share/icons/hicolor/${size}x${size}/apps/tarvo-voip-gui.png"
    done
    echo "$prefix/share/icons/hicolor/scalable/apps/tarvo-voip-gui.svg"
    echo "$prefix/share/doc/tarvo-voip-gui/copyright"
    echo "$prefix/share/doc/tarvo-voip-gui/changelog.gz"
    echo "$prefix/share/man/man1/TARVOVoIPGui.1.gz"
  fi
} | sort >"$tmp/expected"
# Files, and directories that hold nothing (shown with a trailing slash).
(cd "$stage" && { find . -mindepth 1 -not -type d; find . -mindepth 1 -type d -empty -printf '%p/\n'; }) |
  sed 's|^\.||' | sort >"$tmp/installed"
if ! diff -u "$tmp/expected" "$tmp/installed"; then
  echo "install tree differs from the packages' contents (- expected, + installed)" >&2
  exit 1
fi

# Paths the start-up integration uses, each present in the installation.
fail=0
refer() { # file what path
  if [ -z "$3" ] || [ ! -e "$stage$3" ]; then
    echo "$1: $2 $3 is not installed" >&2
    fail=1
  fi
}
unit="$stage$(abs "$unitdir")/tarvo-watchdog.service"
init="$stage$(abs "$etc")/init.d/tarvo-watchdog"
runner="$stage$prefix/libexec/tarvo/tarvo-watchdog-run"
conf="$stage$prefix/share/doc/tarvo-voip/examples/TARVOVoIP.conf"
refer unit ExecStart "$(sed -n 's/^ExecStart=//p' "$unit")"
for var_name in RUNNER WATCHDOG COMMUNICATOR; do
  refer init.d "$var_name" "$(sed -n "s/^$var_name=//p" "$init")"
done
refer runner TARVO_WATCHDOG "$(sed -n 's/^TARVO_WATCHDOG=//p' "$runner")"
refer runner defaults "$(sed -n 's/^defaults=\${TARVO_DEFAULTS:-\(.*\)}$/\1/p' "$runner")"
refer example COMM_START_COMMAND "$(sed -n 's/^COMM_START_COMMAND "\([^ ]*\) .*/\1/p' "$conf")"
exit $fail
