#!/usr/bin/env bash
# scripts/run's choice of sign-in: the demo account on a first run only; a
# client that has run before gets no password, so its stored session is
# resumed rather than signed over; an account the caller names goes as given.
# Given a build folder, scripts/run itself twice in one home: the second run
# resumes the session of the first.
set -euo pipefail
choose=$1/scripts/run-sign-in
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/fresh" "$tmp/used/quellmont-desktop" "$tmp/home/.config/quellmont-desktop"
echo '{}' > "$tmp/used/quellmont-desktop/state.json"
echo '{}' > "$tmp/home/.config/quellmont-desktop/state.json"

fail=0
# expected word | environment
while IFS='|' read -r want env; do
  got=$(env -u QUELLMONT_USER -u QUELLMONT_PASS -u XDG_CONFIG_HOME HOME="$tmp/nohome" $env "$choose")
  if [ "$got" != "$want" ]; then
    echo "FAIL: with $env: $got, want $want"
    fail=1
  fi
done <<CASES
demo|XDG_CONFIG_HOME=$tmp/fresh
stored|XDG_CONFIG_HOME=$tmp/used
stored|XDG_CONFIG_HOME=relative HOME=$tmp/home
demo|HOME=$tmp/nohome
demo|XDG_CONFIG_HOME=$tmp/used QUELLMONT_PASS=secret
caller|XDG_CONFIG_HOME=$tmp/used QUELLMONT_USER=admin QUELLMONT_PASS=admin
caller|XDG_CONFIG_HOME=$tmp/fresh QUELLMONT_USER=
CASES

if [ -n "${2:-}" ]; then
  "$1/scripts/harness/qm-env" --netns --xvfb --lavapipe --keyring -- "$1/app/tests/app/run_twice.sh" "$1" "$2" || fail=1
fi
exit $fail
