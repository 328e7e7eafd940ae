#!/usr/bin/env bash
# scripts/run twice in one home (inside qm-env: Xvfb, keyring, own network):
# the first run signs in to the demo account, the second resumes that
# session against a new local service. Each run ends once the client has
# logged its sign-in's outcome.
set -euo pipefail
root=$1
export QM_BUILD_DIR=$2 QM_RUN_PREBUILT=1
# The built catalogue (its devices answer the sign-in's device check).
export QM_MEDIA_DIR=$HOME/media
mkdir -p "$QM_MEDIA_DIR"
ln -s "$2/tools/local-service/catalogue/catalogue.json" "$QM_MEDIA_DIR/catalogue.json"
unset QUELLMONT_USER QUELLMONT_PASS

# How the client's sign-in went, from its log lines.
outcome() {
  grep -o 'quellmont_desktop\] \(signed in\|sign-in failed\).*' "$1" | head -n1 | grep .
}

run_once() {
  local out=$HOME/run-$1.out got=
  setsid "$root/scripts/run" >"$out" 2>&1 &
  local pid=$!
  # Until the client says how its sign-in went, or the run ends.
  while kill -0 "$pid" 2>/dev/null; do
    got=$(outcome "$out") && break
    sleep 0.2
  done
  [ -n "$got" ] || got=$(outcome "$out") || got="(no sign-in outcome)"
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The client and the service end too (the client saves its session on
  # the way out) before the next run starts.
  while kill -0 -- "-$pid" 2>/dev/null; do sleep 0.2; done
  echo "$got"
  case $got in *"signed in"*) ;; *) sed -n '1,40p' "$out" >&2 ;; esac
}

fail=0
first=$(run_once 1)
second=$(run_once 2)
grep -q 'resuming the stored session' "$HOME/run-2.out" || { echo "FAIL: the second run did not resume"; fail=1; }
for got in "$first" "$second"; do
  case $got in
    *"signed in"*) ;;
    *) echo "FAIL: a run of scripts/run ended in: $got"; fail=1 ;;
  esac
done
state=${XDG_STATE_HOME:-$HOME/.local/state}/quellmont-local-service/sessions.json
if [ "$(stat -c %a "$state" 2>/dev/null)" != 600 ]; then
  echo "FAIL: the local service's sessions file is missing or not private"
  fail=1
fi
exit $fail
