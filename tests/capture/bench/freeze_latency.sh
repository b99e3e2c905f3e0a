#!/usr/bin/env bash
# Hand-run benchmark (not a test): hotkey to frozen image on screen, measured from outside, for the
# first session after start-up and the warm ones after it, against a minimal native freeze in the
# same run. Private Xvfb with two monitors (2560x1440 + 1280x1024), openbox and xcompmgr.
# Usage: tests/capture/bench/freeze_latency.sh [path/to/brimlow] [runs] [pause ms] [start-up settle s]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
bench=$(realpath "$(dirname "$program")/tests/capture/bench/freeze_bench")
runs=${2:-9}
pause=${3:-1000}
settle=${4:-8}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_two_monitor_desktop
printf '{"welcomeShown": true, "autostart": false, "cliTriggers": true, "checkUpdates": false, "lastVersion": "1.2.1"}\n' \
  >"$XDG_CONFIG_HOME/com.brimlow/settings.json"

echo "minimal native freeze:"
"$bench" "$runs" "$pause" native | tail -n1
"$program" --minimized >"${PROGRAM_OUT:-$work/out}" 2>&1 &
app=$!
sleep "$settle"
echo "program (run 0 is the first session after start-up):"
"$bench" "$runs" "$pause"
echo "the command (spawn of \"brimlow --capture\" to the frozen image):"
"$bench" "$runs" "$pause" command "$program" | tail -n1
