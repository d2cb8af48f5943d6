#!/usr/bin/env bash
# Checks build outputs by their ELF headers and dynamic sections.
#   check_elf.sh [--not-needed LIB]... PATTERN FILE...
# PATTERN is an extended regular expression that the description of every
# FILE by file(1) must match from its start, e.g.
#   'ELF 32-bit LSB (pie )?executable, MIPS'
# --not-needed LIB: no NEEDED entry of FILE may name LIB (readelf -d).
set -euo pipefail
not_needed=()
while [ "${1:-}" = "--not-needed" ]; do
  not_needed+=("$2")
  shift 2
done
pattern=$1
shift
[ "$#" -gt 0 ] || { echo "check_elf.sh: no files" >&2; exit 2; }

status=0
for f in "$@"; do
  desc=$(file -b "$f")
  if [[ "$desc" =~ ^$pattern ]]; then
    echo "ok: $f: $desc"
  else
    echo "FAIL: $f: $desc (expected: $pattern)"
    status=1
  fi
  for lib in "${not_needed[@]}"; do
    if ! needed=$(readelf -d "$f" 2>&1); then
      echo "FAIL: $f: readelf -d: $needed"
      status=1
    elif grep -E "\(NEEDED\).*\[$lib[.]" <<<"$needed"; then
      echo "FAIL: $f needs $lib at run time"
      status=1
    else
      echo "ok: $f needs no $lib"
    fi
  done
done
exit $status
