# Shared by the packaging tests that run the start-up integration: private
# namespaces, checks, waiting, and a PATH without logger (the runner would
# report to the machine's syslog).

# Runs the calling script again inside private PID, IPC, network and mount
# namespaces (ps sees only its processes; queue, port 10001 and mounts are
# private); exits 77 (skipped) without root.
in_namespaces() { # script args...
  if [ "${PACKAGING_TEST_INSIDE:-}" = 1 ]; then
    ip link set lo up
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! unshare --pid --fork --mount-proc --ipc --net --mount true 2>/dev/null; then
    echo "skipped: needs root for private PID, IPC, network and mount namespaces"
    exit 77
  fi
  exec env PACKAGING_TEST_INSIDE=1 unshare --pid --fork --mount-proc --ipc --net --mount bash "$@"
}

# Runs the command when this shell exits, and only then. A subshell ended by
# a signal right after its fork (a background job killed at once) runs the
# EXIT trap it inherited before it has reset it: an unguarded trap would
# remove the test's folder while the test goes on.
at_exit() { # command (one string)
  at_exit_shell=$BASHPID
  trap '[ "$BASHPID" != "$at_exit_shell" ] || { '"$1"'; }' EXIT
}

failed=0
check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failed=1; fi
}

count() { # file text -> number of lines holding the text (0 without the file)
  local n
  n=$(grep -c -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

wait_for() { # seconds command...
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits for a background job of this shell to end, SIGKILL after the given
# seconds; returns its status as wait gives it. It watches from this shell:
# a watcher in a background subshell, killed as soon as the job has ended,
# is such a subshell ended right after its fork.
wait_or_kill() { # seconds pid
  wait_for "$1" gone "$2" || kill -KILL "$2" 2>/dev/null
  wait "$2"
}

# True when none of the processes runs any more (zombies count as ended:
# the namespace's first process reaps orphans only when it waits).
gone() { # pid...
  local pid state
  for pid in "$@"; do
    state=$(ps -o stat= -p "$pid" 2>/dev/null) || continue
    case "$state" in Z*) ;; *) return 1 ;; esac
  done
}

# Directory of the tools the start-up scripts and the watchdog's commands
# use, logger left out.
tool_path() { # dir
  mkdir -p "$1"
  local tool p
  for tool in sh cat rm mkdir ln readlink sleep tr grep ps; do
    p=$(command -v "$tool") && ln -sf "$p" "$1/$tool"
  done
}

# ALSA configuration with the virtual card as "default".
card_config() { # file plugin
  cat >"$1" <<EOT
pcm_type.testcard { lib "$2" }
pcm.default { type testcard }
EOT
}
