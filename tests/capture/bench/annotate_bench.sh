#!/usr/bin/env bash
# Hand-run benchmark (not a test) of annotating in place on a 3840x2160 monitor: the whole monitor
# is taken (--capture-full with the "editor" action), R is pressed at once, then a rectangle is
# drawn and Enter copies. Prints medians, timed from outside on this script's clock, of
#   - the first tool key until the program logs both the annotation canvas ready and the tool taken
#     (a canvas made before the key still counts the time until the key's tool is taken),
#   - Enter until `xclip -selection clipboard -t image/png -o` gives a whole PNG,
# and the memory of the program and its WebKit processes after the first and the last session.
# Usage: tests/capture/bench/annotate_bench.sh [path/to/brimlow] [sessions] [settle seconds]
# DETAIL=1 adds the memory of each process after every session and the largest mappings at the end.
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
sessions=${2:-10}
settle=${3:-10}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_xvfb 3840x2160x24
make_program_folders
start_window_manager
use_editor_settings
show_desk_picture

memory() {
  local total=0 pid pss
  for pid in $app $(pgrep -P "$app"); do
    pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup")
    [[ -n ${DETAIL:-} ]] && echo "  $(cat /proc/$pid/comm) $((pss / 1024)) MB" >&2
    total=$((total + pss))
  done
  echo $((total / 1024))
}

"$program" --minimized >"$work/out" 2>&1 &
app=$!
wait_for '[[ $(lines "created overlay-") -ge 1 ]]' "overlays made"
sleep 3

ready=() copy=() first_mb=0
for i in $(seq "$sessions"); do
  printf 'not an image' | xclip -selection clipboard -i
  "$program" --capture-full >/dev/null 2>&1
  wait_for '[[ $(lines "in-place tool none") -ge $i ]]' "the in-place editor ($i)"
  # The key goes to the focused window: the overlay takes the focus when the pointer enters it.
  xdotool mousemove $((1900 + i)) 1000
  wait_for '[[ $(lines "focus -> overlay") -ge $i ]]' "the overlay focused ($i)"
  start=$(now_ms)
  xdotool key r
  for _ in $(seq 4000); do
    [[ $(lines "in-place canvas ready") -ge $i && $(lines "in-place tool rect") -ge $i ]] && break
    sleep 0.005
  done
  ready+=($(($(now_ms) - start)))
  wait_for '[[ $(lines "in-place tool rect") -ge $i ]]' "the rectangle tool ($i)"
  xdotool mousemove 600 500 mousedown 1 mousemove 1500 1000 sleep 0.05 mousemove 3000 1800 sleep 0.05 mouseup 1 sleep 0.3
  start=$(now_ms)
  xdotool key Return
  for _ in $(seq 4000); do png_on_clipboard && break; sleep 0.005; done
  copy+=($(($(now_ms) - start)))
  wait_for '[[ $(visible_overlays) -eq 0 ]]' "the overlays hidden ($i)"
  if [[ $i -eq 1 ]]; then sleep "$settle"; first_mb=$(memory); fi
  [[ -n ${DETAIL:-} ]] && echo "after session $i: $(memory) MB" >&2
done
sleep "$settle"
last_mb=$(memory)
if [[ -n ${DETAIL:-} ]]; then
  for pid in $app $(pgrep -P "$app"); do
    echo "  -- $(cat "/proc/$pid/comm") private mappings over 4 MB:" >&2
    awk '/^[0-9a-f]+-[0-9a-f]+ /{name = $6 == "" ? "[anon]" : $6; if (name == "[anon]") name = name " " $1}
         /^Private_(Clean|Dirty):/{sum[name] += $2}
         END {for (n in sum) if (sum[n] > 4000) printf "      %8d kB %s\n", sum[n], n}' "/proc/$pid/smaps" | sort -rn | head -12 >&2
  done
fi

echo "tool key -> canvas ready and tool taken, ms: ${ready[*]}  median $(printf '%s\n' "${ready[@]}" | median)"
echo "Enter -> PNG readable on the clipboard, ms:${copy[*]}  median $(printf '%s\n' "${copy[@]}" | median)"
grep "in-place action" "$work/out" | tail -1
echo "memory (PSS of the program and its WebKit processes): after 1 session ${first_mb} MB, after $sessions ${last_mb} MB"
