#!/usr/bin/env bash
# The test launcher: a case that hangs is named and its threads' stacks are in
# the output before it is killed; a test that ends keeps its output and status.
# Usage: launch_test.sh path/to/test-launch path/to/launch_child
set -uo pipefail
launch=$1 child=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-launch.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
has() {  # has FILE TEXT WHAT
  grep -qF -- "$2" "$1" || { fail "$3: no '$2' in the output"; sed 's/^/     /' "$1" | tail -40; }
}

QM_TEST_LIMIT_S=2 "$launch" --binary "$child" -- "$child" --hang >"$work/hang" 2>&1
rc=$?
[ "$rc" = 124 ] || fail "a hang ends with status 124, not $rc"
has "$work/hang" "the gtest case running: LaunchChild.WaitsForeverWhenAsked" "the hung case is named"
has "$work/hang" "wait_here_on_purpose" "the waiting thread's stack"
has "$work/hang" "RUN_ALL_TESTS" "the main thread's stack"
if grep -q "LaunchChild.NeverReachedWhenHanging" "$work/hang"; then fail "the hung test was not killed"; fi
if pgrep -f "$child --hang" >/dev/null; then fail "the hung test outlived its launcher"; fi

# Through a command that starts the test (as qm-env does).
QM_TEST_LIMIT_S=2 "$launch" --binary "$child" -- bash -c '"$0" --hang; echo after' "$child" >"$work/nested" 2>&1
has "$work/nested" "the gtest case running: LaunchChild.WaitsForeverWhenAsked" "a nested test's case"
has "$work/nested" "wait_here_on_purpose" "a nested test's stack"

QM_TEST_LIMIT_S=60 "$launch" --binary "$child" -- "$child" >"$work/pass" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "a passing test keeps status 0, not $rc"
has "$work/pass" "[  PASSED  ] 2 tests" "a passing test's output"
if grep -q "test-launch:" "$work/pass"; then fail "a passing test gets no launcher lines"; fi

"$launch" -- bash -c 'echo out; echo err >&2; exit 7' >"$work/status" 2>&1
rc=$?
[ "$rc" = 7 ] || fail "the command's status is kept: 7, not $rc"
has "$work/status" "err" "stderr is kept"

[ "$failures" = 0 ] && echo "launch_test: all checks passed"
exit $((failures > 0))
