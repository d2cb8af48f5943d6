#!/usr/bin/env bash
# The scripts' deps (scripts/lib.sh) runs install-deps once per chain of
# scripts: a script and the scripts it starts share what was installed; a
# set not yet installed, an edited installer or a failed run install again.
# install-deps is a stand-in that counts its calls.
#   deps_once_test.sh LIB_SH
set -uo pipefail
lib=$1
. "$(dirname "$0")/common.sh"

tmp=$(mktemp -d /tmp/deps-once.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/scripts"
cp "$lib" "$tmp/scripts/lib.sh"
cat >"$tmp/scripts/install-deps" <<EOT
#!/bin/sh
echo "install-deps \$*" >>"$tmp/calls"
[ ! -e "$tmp/fail" ]
EOT
chmod +x "$tmp/scripts/install-deps"
# A script that calls deps with its arguments, then runs the next script of
# the chain, if one is named after a "--".
cat >"$tmp/scripts/step" <<'EOT'
#!/usr/bin/env bash
. "$(dirname "$0")/lib.sh"
opts=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
deps "${opts[@]}"
[ $# -eq 0 ] || { shift; "$root/scripts/step" "$@"; }
EOT
chmod +x "$tmp/scripts/step"

calls() { if [ -f "$tmp/calls" ]; then wc -l <"$tmp/calls"; else echo 0; fi; }
chain() { # step arguments
  rm -f "$tmp/calls"
  env -u INTERCOM_DEPS_DONE "$tmp/scripts/step" "$@"
}

chain
check "a script alone runs install-deps" test "$(calls)" -eq 1
chain -- -- --
check "a chain of four scripts runs it once" test "$(calls)" -eq 1
chain --packaging -- --
check "a set already installed with another is not installed again" test "$(calls)" -eq 1
chain -- --mipsel -- --mipsel -- --mipsel --packaging
check "each set not yet installed runs it once more" test "$(calls)" -eq 3
check "with the options asked" grep -qx 'install-deps --mipsel --packaging' "$tmp/calls"

rm -f "$tmp/calls"
touch "$tmp/fail"
env -u INTERCOM_DEPS_DONE "$tmp/scripts/step" -- >/dev/null 2>&1
status=$?
check "a failed install-deps fails the script" test "$status" -ne 0
check "and stops the chain there" test "$(calls)" -eq 1
rm -f "$tmp/fail"

# The mark is keyed on the installer's content.
mark=$(env -u INTERCOM_DEPS_DONE bash -c ". '$tmp/scripts/lib.sh'; deps; echo \"\$INTERCOM_DEPS_DONE\"")
rm -f "$tmp/calls"
INTERCOM_DEPS_DONE=$mark "$tmp/scripts/step"
check "a mark of this installer is taken" test "$(calls)" -eq 0
echo "# edited" >>"$tmp/scripts/install-deps"
INTERCOM_DEPS_DONE=$mark "$tmp/scripts/step"
check "a mark of another installer is not" test "$(calls)" -eq 1

out=$(env -u INTERCOM_DEPS_DONE bash -c ". '$tmp/scripts/lib.sh'; deps --bogus" 2>&1)
status=$?
check "an unknown option is refused" test "$status" -eq 2
check "and named" grep -q 'deps: unknown option --bogus' <<<"$out"
exit "$failed"
