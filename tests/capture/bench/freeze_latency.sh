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
work=$(mktemp -d)
cleanup() {
  kill "${app:-}" "${wm:-}" "${comp:-}" 2>/dev/null || true
  sleep 0.5
  kill "${xvfb:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 3840x1440x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display") DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/com.brimlow" && chmod 700 "$XDG_RUNTIME_DIR"
xrandr --setmonitor '*LEFT' 2560/677x1440/381+0+0 screen >/dev/null
xrandr --setmonitor RIGHT 1280/339x1024/271+2560+0 none >/dev/null
openbox >/dev/null 2>&1 &
wm=$!
xcompmgr >/dev/null 2>&1 &
comp=$!
printf '{"welcomeShown": true, "autostart": false, "checkUpdates": false, "lastVersion": "1.2.1"}\n' \
  >"$XDG_CONFIG_HOME/com.brimlow/settings.json"

echo "minimal native freeze:"
"$bench" "$runs" "$pause" native | tail -n1
"$program" --minimized >"${PROGRAM_OUT:-$work/out}" 2>&1 &
app=$!
sleep "$settle"
echo "program (run 0 is the first session after start-up):"
"$bench" "$runs" "$pause"
