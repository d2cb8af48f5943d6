#!/usr/bin/env bash
# What a call commits under strict overcommit (vm.overcommit_memory=2, where
# every private writable mapping counts in full against the commit limit,
# 24.7 MB on a 64 MB device): the communicator in a call on the virtual
# card, its status dump thread started too, in private namespaces. Each of
# its threads has a stack of 256 KiB, none the 8 MiB default, and all its
# private writable mappings together stay under 16 MiB.
#   commit_charge_test.sh COMMUNICATOR CARD_PLUGIN
set -euo pipefail
. "$(dirname "$0")/common.sh"
in_namespaces "$0" "$@"
communicator=$1 plugin=$2
dir=$(mktemp -d /tmp/commit-charge-test.XXXXXX)
at_exit 'rm -rf "$dir"'
card_config "$dir/asound.conf" "$plugin"
cd "$dir"
ALSA_CONFIG_PATH=$dir/asound.conf "$communicator" 127.0.0.1 7391 >"$dir/out" 2>&1 &
pid=$!
started() { grep -q "Start ok" "$dir/TARVOVoIP.log" 2>/dev/null; }
check "the call starts" wait_for 30 started
kill -USR1 "$pid"
check "the status dump is written" wait_for 30 test -s "$dir/TARVOVoIP.info"
threads=$(ls "/proc/$pid/task" | wc -l)
# Thread stacks: a writable anonymous mapping right above its guard page.
python3 - "$pid" >"$dir/maps" <<'PY'
import sys
rows = []
for line in open(f"/proc/{sys.argv[1]}/maps"):
    f = line.split()
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    rows.append((lo, hi, f[1], len(f) > 5))
commit = sum(hi - lo for lo, hi, perm, named in rows if perm[1] == "w" and perm[3] == "p")
stacks = [b[1] - b[0] for a, b in zip(rows, rows[1:])
          if a[2] == "---p" and b[2] == "rw-p" and a[1] == b[0] and not b[3] and a[1] - a[0] <= 65536]
print(commit // 1024, len(stacks), max(stacks, default=0) // 1024)
PY
read -r commit_kib stacks largest_kib <"$dir/maps"
echo "threads $threads, thread stacks $stacks (largest $largest_kib KiB), private writable $commit_kib KiB"
check "every thread but the first has a stack of its own found ($stacks of $((threads - 1)))" [ "$stacks" -ge $((threads - 1)) ]
check "no thread stack is larger than 256 KiB ($largest_kib KiB)" [ "$largest_kib" -le 256 ]
check "the call commits under 16 MiB ($commit_kib KiB)" [ "$commit_kib" -lt 16384 ]
kill -INT "$pid"
check "the communicator ends on SIGINT" wait_for 30 gone "$pid"
exit $failed
