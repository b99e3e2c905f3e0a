#!/usr/bin/env bash
# Hand-run benchmark (not a test): kill -9 of the program's web processes at random moments of
# capture sessions with in-place annotation, and what the user is left with. Each session selects
# a region of its own width on the large monitor, presses Return (copy) and Escape; the kill comes
# before the selection, while editing, just after Return, or not at all. Counted: screens still
# covered by overlays more than 1 s after Escape, copies neither made nor reported ("Capture
# interrupted" in the log), and sessions a --capture could not open. Private Xvfb with two monitors
# (2560x1440 + 1280x1024), openbox and xcompmgr.
# Usage: tests/capture/bench/kill_bench.sh [path/to/brimlow] [sessions] [seed]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
sessions=${2:-50}
RANDOM=${3:-27}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_two_monitor_desktop
use_editor_settings

kill_web() { pkill -KILL -P "$app" WebKitWebProces || true; }
# Sleeps a random time below $1 milliseconds.
nap() { sleep "$(awk -v ms=$((RANDOM % $1)) 'BEGIN {printf "%.3f", ms / 1000}')"; }
png_width() { od -An -tu1 -j16 -N4 "$work/clip.png" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}'; }

"$program" --minimized >"$work/out" 2>&1 &
app=$!
wait_for '[[ -n $(xdotool search --name "^Capture$" 2>/dev/null) ]]' "overlay windows"
sleep 3

locked=0 lost=0 made=0 reported=0 unopened=0 kills=0
declare -A when_counts
for i in $(seq "$sessions"); do
  width=$((300 + i))
  when=$((RANDOM % 4)) # 0 before the selection, 1 while editing, 2 just after Return, 3 none
  when_counts[$when]=$((${when_counts[$when]:-0} + 1))
  told=$(lines 'Capture interrupted')
  pages=$(lines 'page ready after')
  "$program" --capture >/dev/null 2>&1 &
  if ! wait_for '[[ $(visible_overlays) -ge 2 ]]' "overlays of session $i" 2>/dev/null; then
    unopened=$((unopened + 1))
    "$program" --cancel >/dev/null 2>&1 || true
    continue
  fi
  ((when == 0)) && { nap 600; kill_web; kills=$((kills + 1)); }
  # The selection once the pages take input (input before that is another matter).
  ((when == 0)) || wait_for '(($(lines "page ready after") >= pages + 2))' "the pages ($i)" 2>/dev/null || true
  ready=$(lines 'in-place canvas ready')
  xdotool mousemove 300 300 sleep 0.1 mousedown 1 mousemove 600 500 mousemove $((300 + width)) 700 sleep 0.1 mouseup 1
  # Return once the in-place editor takes keys: a key before that is another matter.
  ((when == 0)) || wait_for '(($(lines "in-place canvas ready") > ready))' "the in-place editor ($i)" 2>/dev/null || true
  ((when == 1)) && { nap 400; kill_web; kills=$((kills + 1)); }
  xdotool key Return
  ((when == 2)) && { nap 150; kill_web; kills=$((kills + 1)); }
  sleep 1
  if [[ $(visible_overlays) -gt 0 ]]; then
    xdotool key Escape
    escaped=$(now_ms)
    while [[ $(visible_overlays) -gt 0 ]] && (($(now_ms) - escaped <= 1000)); do sleep 0.02; done
    if [[ $(visible_overlays) -gt 0 ]]; then
      locked=$((locked + 1))
      echo "session $i (kill moment $when): overlays still up 1 s after Escape" >&2
      "$program" --cancel >/dev/null 2>&1 || true
      wait_for '[[ $(visible_overlays) -eq 0 ]]' "overlays gone after --cancel" || true
    fi
  fi
  # The copy of this session (its width), or the notice that it is lost; a session killed before
  # its selection asked for nothing, and one that reports is counted as told.
  outcome=lost
  for _ in $(seq 200); do
    if png_on_clipboard && [[ $(png_width) -eq $width ]]; then outcome=made; break; fi
    if (($(lines 'Capture interrupted') > told)); then outcome=reported; break; fi
    sleep 0.025
  done
  case $outcome in
    made) made=$((made + 1)) ;;
    reported) reported=$((reported + 1)) ;;
    lost) ((when == 0)) || { lost=$((lost + 1)); echo "session $i (kill moment $when): copy neither made nor reported" >&2; } ;;
  esac
  sleep 0.5
done
echo "sessions $sessions (kill before selection ${when_counts[0]:-0}, while editing ${when_counts[1]:-0}, after Return ${when_counts[2]:-0}, none ${when_counts[3]:-0}), kills $kills"
echo "copies made $made, reported lost $reported, lost without a word $lost"
echo "screens covered > 1 s after Escape: $locked; sessions a --capture did not open: $unopened"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
