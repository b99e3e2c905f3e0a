#!/usr/bin/env bash
# Hand-run benchmark (not a test) of input made right after a selection, as a quick user makes it,
# on the two-monitor desktop (openbox, xcompmgr). Each session is asked from the command line; once
# the overlays show and the one under the pointer has the focus, a 400 x 300 region is dragged on
# the primary monitor and then, with no wait for the program, either
#   draw:  R 0.2 s after the release, a rectangle dragged inside the selection, Enter 0.2 s later,
#   enter: Enter 0.3 s after the release,
# the two kinds taking turns. A session counts when the clipboard then holds the intended PNG: the
# region's size, with the red rectangle's outline where it was drawn (draw) or no red at all (enter).
# A session counts when its PNG comes within `wait` seconds of the last key (a fresh web process
# at load 50 takes 10-30 s to load its pages); a session still open then is ended with Escape.
# Sessions start `gap` seconds after the last one ended. Prints the count per kind, the time from
# the last key to the PNG and the load.
# KILL_BEFORE=1: each session is asked right after the overlays' web process was killed (kill -9),
# before the program may have seen it end; also counted: sessions it ended ("Capture interrupted").
# Usage: tests/capture/bench/input_bench.sh [path/to/brimlow] [sessions] [gap seconds] [wait seconds]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
sessions=${2:-10}
gap=${3:-1}
wait=${4:-60}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_two_monitor_desktop
use_editor_settings
show_desk_picture

# The colour of the clipboard PNG's pixel at (x, y), as "r,g,b".
pixel() { convert "$work/clip.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info: 2>/dev/null; }
red_pixels() { convert "$work/clip.png" -fill black +opaque 'rgb(255,59,48)' -fill white -opaque 'rgb(255,59,48)' -format '%[fx:int(mean*w*h)]' info: 2>/dev/null; }

"$program" --minimized >"$work/out" 2>&1 &
app=$!
wait_for '[[ $(lines "created overlay-") -ge 1 ]]' "overlays made"
sleep 3

declare -A good=([draw]=0 [enter]=0) tried=([draw]=0 [enter]=0)
took_ok=()
for i in $(seq "$sessions"); do
  kind=$([[ $((i % 2)) -eq 1 ]] && echo draw || echo enter)
  printf 'not an image' | xclip -selection clipboard -i
  xdotool mousemove 150 150
  [[ -n ${KILL_BEFORE:-} ]] && { pkill -KILL -P "$app" -x WebKitWebProces || true; }
  "$program" --capture >/dev/null 2>&1
  wait_for '[[ $(visible_overlays) -eq 2 ]]' "the overlays shown ($i)"
  wait_for '[[ $(lines "focus -> overlay") -ge $i ]]' "the overlay focused ($i)"
  # The region from (200, 200) to (600, 500); the rectangle from (300, 300) to (500, 400) in it.
  if [[ $kind == draw ]]; then
    xdotool mousemove 200 200 mousedown 1 mousemove 400 350 sleep 0.05 mousemove 600 500 sleep 0.05 mouseup 1 \
      sleep 0.2 key r mousemove 300 300 mousedown 1 mousemove 400 350 sleep 0.05 mousemove 500 400 sleep 0.05 mouseup 1 \
      sleep 0.2 key Return
  else
    xdotool mousemove 200 200 mousedown 1 mousemove 400 350 sleep 0.05 mousemove 600 500 sleep 0.05 mouseup 1 \
      sleep 0.3 key Return
  fi
  ok=no
  sent=$(now_ms)
  deadline=$((sent + wait * 1000))
  while [[ $(now_ms) -lt $deadline ]]; do png_on_clipboard && break; sleep 0.05; done
  if png_on_clipboard && [[ $(identify -format '%wx%h' "$work/clip.png" 2>/dev/null) == 400x300 ]]; then
    if [[ $kind == draw ]]; then
      [[ $(pixel 100 150) == 255,59,48 && $(pixel 300 150) == 255,59,48 && $(pixel 200 100) == 255,59,48 ]] && ok=yes
    else
      [[ $(red_pixels) == 0 ]] && ok=yes
    fi
  fi
  tried[$kind]=$((tried[$kind] + 1))
  [[ $ok == yes ]] && good[$kind]=$((good[$kind] + 1))
  took=$(($(now_ms) - sent))
  [[ $ok == yes ]] && took_ok+=($took)
  echo "session $i ($kind): $ok, PNG after $took ms, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  echo "[bench] session $i ($kind): $ok" >>"$work/out"
  # A session whose input was lost is still open: ended as the user would.
  if [[ $(visible_overlays) -ne 0 ]]; then
    xdotool key Escape
    deadline=$(($(now_ms) + 5000))
    while [[ $(now_ms) -lt $deadline && $(visible_overlays) -ne 0 ]]; do sleep 0.05; done
    [[ $(visible_overlays) -eq 0 ]] || "$program" --cancel >/dev/null 2>&1 || true
  fi
  wait_for '[[ $(visible_overlays) -eq 0 ]]' "the overlays hidden ($i)"
  sleep "$gap"
done
# KEEP=file keeps the program's log.
[[ -n ${KEEP:-} ]] && cp "$work/out" "$KEEP"
echo "gap ${gap} s${KILL_BEFORE:+, each after a kill}: draw ${good[draw]}/${tried[draw]}," \
  "enter ${good[enter]}/${tried[enter]} intended PNGs, $(lines 'Capture interrupted') interrupted," \
  "last key -> PNG median $(printf '%s\n' "${took_ok[@]:-0}" | median) ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
