#!/usr/bin/env bash
# The markup lints clean, and a misspelt name on each global fails the lint.
# usage: qmllint_test.sh <source root> <build dir>
set -euo pipefail
src=$1
build=$2
lint=$src/scripts/qmllint-ui
"$lint" "$build" >/dev/null || { echo "FAIL: the markup does not lint clean"; "$lint" "$build"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
# file | right name | misspelt name
while IFS='|' read -r file good bad; do
  rm -rf "$tmp/ui" && cp -r "$src/app/ui" "$tmp/ui"
  grep -q "$good" "$tmp/ui/$file" || { echo "FAIL: $good not in $file"; fails=1; continue; }
  sed -i "0,/$good/s//$bad/" "$tmp/ui/$file"
  if out=$("$lint" "$build" "$tmp/ui" 2>&1); then
    echo "FAIL: $bad in $file passed the lint"
    fails=1
  elif ! grep -q "${bad##*.}" <<<"$out"; then
    echo "FAIL: the lint of $bad in $file does not name it:"
    echo "$out"
    fails=1
  else
    echo "ok: $bad in $file fails the lint"
  fi
done <<'CASES'
AppWindow.qml|pageScreen = Root.screen|pageScreen = Root.screenn
pages/LoginScreen.qml|Root.login_status|Root.login_stat
pages/LoginScreen.qml|I18n.sign_in|I18n.sign_inn
pages/DeviceLimitScreen.qml|Root.devices_message|Root.devices_mesage
AppWindow.qml|PartyUi.panel_open|PartyUi.panel_opn
shell/GridBackdrop.qml|Root.grid_backdrop_a|Root.grid_backdrop_x
AppWindow.qml|app.pageScreen === "devices"|app.pageScreenn === "devices"
CASES
exit $fails
