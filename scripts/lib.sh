# The preamble of the project's scripts, sourced by each of them (and by
# .ci/run), never run on its own:
#   . "$(dirname "$0")/lib.sh"
# It sets strict mode and, for the script that sources it:
#   root   the project folder (absolute)
#   prog   the script's name, the prefix of its messages
#   jobs   build and test jobs at a time: JOBS, or one per core
# and the helpers below.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prog=$(basename "$0")
jobs=${JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "$prog: JOBS is not a positive number: $jobs" >&2; exit 2; }

# A message on standard error, then exit with status 1.
die() { # message...
  echo "$prog: $*" >&2
  exit 1
}

# A wrong call: the message, then exit with status 2.
usage_error() { # message...
  echo "$prog: $*" >&2
  exit 2
}

need_root() { # why
  [ "$(id -u)" -eq 0 ] || die "needs root ($1)"
}

# scripts/install-deps with these options, once per chain of scripts: what
# it installed is marked in INTERCOM_DEPS_DONE (exported, so the scripts this
# one runs see it), keyed on the content of install-deps, so that an edited
# installer runs again. A script run on its own installs what it needs.
deps() { # install-deps options
  local key sets=(host) s have=() missing=0
  key=$(sha256sum "$root/scripts/install-deps" | cut -c1-16)
  for s in "$@"; do
    case "$s" in
      --mipsel) sets+=(mipsel) ;;
      --packaging) sets+=(packaging) ;;
      *) usage_error "deps: unknown option $s" ;;
    esac
  done
  read -r -a have <<<"${INTERCOM_DEPS_DONE:-}"
  if [ "${have[0]:-}" != "$key" ]; then have=("$key"); fi
  for s in "${sets[@]}"; do
    [[ " ${have[*]:1} " == *" $s "* ]] || missing=1
  done
  [ "$missing" -eq 1 ] || return 0
  "$root/scripts/install-deps" "$@" || return
  for s in "${sets[@]}"; do
    [[ " ${have[*]:1} " == *" $s "* ]] || have+=("$s")
  done
  export INTERCOM_DEPS_DONE="${have[*]}"
}
