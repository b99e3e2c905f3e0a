#!/usr/bin/env bash
# Hand-run benchmark (not a test) of Copy in place on a 3840x2160 monitor, timed from outside: the
# whole monitor is taken (--capture-full with the "editor" action), a rectangle is drawn (unless
# "plain") and Enter pressed; the clock runs from the key until
# `xclip -selection clipboard -t image/png -o` gives a whole PNG. Prints each session and the
# median, and the page's own line for the last copy.
# Usage: tests/capture/bench/copy_bench.sh [path/to/brimlow] [sessions] [annotated|plain]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
sessions=${2:-7}
kind=${3:-annotated}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_xvfb 3840x2160x24
make_program_folders
start_window_manager
use_editor_settings
show_desk_picture


"$program" --minimized >"$work/out" 2>&1 &
app=$!
wait_for '[[ $(lines "created overlay-") -ge 1 ]]' "overlays made"
sleep 3

copy=()
for i in $(seq "$sessions"); do
  printf 'not an image' | xclip -selection clipboard -i
  "$program" --capture-full >/dev/null 2>&1
  wait_for '[[ $(lines "in-place tool none") -ge $i ]]' "the in-place editor ($i)"
  xdotool mousemove $((1900 + i)) 1000
  wait_for '[[ $(lines "focus -> overlay") -ge $i ]]' "the overlay focused ($i)"
  wait_for '[[ $(lines "in-place canvas ready") -ge $i ]]' "the canvas ($i)"
  if [[ $kind == annotated ]]; then
    xdotool key r
    wait_for '[[ $(lines "in-place tool rect") -ge $i ]]' "the rectangle tool ($i)"
    xdotool mousemove 600 500 mousedown 1 mousemove 1500 1000 sleep 0.05 mousemove 3000 1800 sleep 0.05 mouseup 1
    wait_for '[[ $(lines "in-place shapes 1") -ge $i ]]' "the rectangle kept ($i)"
  fi
  sleep 0.3
  start=$(now_ms)
  xdotool key Return
  for _ in $(seq 2000); do png_on_clipboard && break; sleep 0.005; done
  copy+=($(($(now_ms) - start)))
  echo "session $i: ${copy[-1]} ms" >&2
  wait_for '[[ $(xdotool search --onlyvisible --name "^Capture$" 2>/dev/null | wc -l) -eq 0 ]]' "the overlays hidden ($i)"
  sleep 1
done
echo "$kind: Enter -> PNG readable on the clipboard, ms: ${copy[*]}  median $(printf '%s\n' "${copy[@]}" | median)"
echo "PNG bytes: $(stat -c %s "$work/clip.png"); load: $(cut -d' ' -f1-3 /proc/loadavg)"
grep "in-place action" "$work/out" | tail -1 || true
grep "drawing .* over" "$work/out" | tail -1 || true
