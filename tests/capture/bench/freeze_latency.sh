#!/usr/bin/env bash
# Hand-run benchmark (not a test): hotkey to frozen image on screen, measured from outside, for the
# first session after start-up and the warm ones after it, against a minimal native freeze in the
# same run. Private Xvfb with two monitors (2560x1440 + 1280x1024), openbox and xcompmgr.
# Usage: tests/capture/bench/freeze_latency.sh [path/to/brimlow] [runs] [pause ms] [start-up settle s]
# RELOAD_PAUSE_MS (default 3100): the pause of a last series whose sessions start just after the
# overlays' web process was renewed (3 s after a session's end), while their pages load again;
# 0 skips it. RENEWED_PAUSE_MS (default 6000): the pause of a series whose sessions each find the
# pages loaded again in a fresh process, as sessions further apart than that do; 0 skips it.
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
if ((${RELOAD_PAUSE_MS:=3100} > 0)); then
  echo "sessions that start while the overlay pages load again (${RELOAD_PAUSE_MS} ms after the last ended):"
  "$bench" "$runs" "$RELOAD_PAUSE_MS" | tail -n1
fi
if ((${RENEWED_PAUSE_MS:=6000} > 0)); then
  echo "sessions that find the overlay pages renewed (${RENEWED_PAUSE_MS} ms after the last ended):"
  "$bench" "$runs" "$RENEWED_PAUSE_MS" | tail -n1
fi
