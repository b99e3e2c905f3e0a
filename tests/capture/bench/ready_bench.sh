#!/usr/bin/env bash
# Hand-run benchmark (not a test) of how soon a capture session takes input, in warm sessions and
# in fresh ones (the first after the overlays' web process was renewed), on the two-monitor desktop
# (openbox, xcompmgr), afterCapture "editor". Each cycle ends the overlays' web process (kill -9:
# its pages load again at once in a fresh one, as after a renewal), waits `settle` seconds, then
# runs one fresh session and `warm` more, `gap` seconds apart. In each session, as soon as the program
# has shown both overlays (the frozen image, "visible after"), a 400 x 300 region is dragged on the primary
# monitor at the pace of a quick hand. Timed on this script's clock, from the program's debug log:
#   selection: the dimmed image on screen -> the page takes the drag's press ("DOM mousedown"); the
#              image is seen from outside, as a pixel of the primary monitor away from the drag
#              changing (pixel_change, built beside the benchmarks; PIXEL_CHANGE=path elsewhere).
#              Also from the program's show call ("visible after"), which comes before the image
#              is on screen,
#   editor:    the drag's release sent -> the in-place editor takes input ("in-place editor takes
#              input"; keys made before are held until then), and -> it has also painted
#              ("in-place canvas ready").
# Each log line is timed when it is written (a reader follows the log), not when the script looks
# for it: the drag itself takes about 200 ms of xdotool, and a press taken early must show so.
# Sessions end with --cancel. Prints the medians per kind and the load average.
# Usage: tests/capture/bench/ready_bench.sh [path/to/brimlow] [cycles] [warm per cycle] [settle s] [gap s]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
cycles=${2:-12}
warm=${3:-3}
settle=${4:-5}
gap=${5:-1}
pixel_change=$(realpath "${PIXEL_CHANGE:-$(dirname "$program")/tests/capture/bench/pixel_change}")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_two_monitor_desktop
use_editor_settings
show_desk_picture

# Copies the log to $work/stamped as it grows, each line led by the time it came (ms, now_ms's clock).
stamp_log() {
  local line t
  tail -n +1 -F "$work/out" 2>/dev/null | while IFS= read -r line; do
    t=${EPOCHREALTIME/./}
    printf '%s %s\n' "${t:0:-3}" "$line"
  done >"$work/stamped"
}
# Waits (up to 30 s) until the log holds at least $2 lines with $1; prints when the $2-th came.
log_time() {
  local deadline=$(($(now_ms) + 30000))
  while (($(grep -cF -- "$1" "$work/stamped" || true) < $2)); do
    (($(now_ms) < deadline)) || { echo "timed out waiting for \"$1\"" >&2; tail -20 "$work/out" >&2; return 1; }
    sleep 0.003
  done
  grep -F -- "$1" "$work/stamped" | sed -n "$2p" | cut -d' ' -f1
}
web_processes() { pgrep -P "$app" -x WebKitWebProces || true; }

"$program" --minimized >"$work/out" 2>&1 &
app=$!
: >"$work/stamped"
stamp_log &
stamper=$!
disown "$stamper"
trap 'cleanup; pkill -P "$stamper" 2>/dev/null; kill "$stamper" 2>/dev/null' EXIT
wait_for '[[ $(lines "created overlay-") -ge 1 ]]' "overlays made"
sleep 3

declare -A selection from_show taking editor
session=0
for cycle in $(seq "$cycles"); do
  for pid in $(web_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  sleep "$settle"
  for n in $(seq 0 "$warm"); do
    session=$((session + 1))
    kind=$([[ $n -eq 0 ]] && echo fresh || echo warm)
    xdotool mousemove 150 150
    # Started before the session, so it knows the pixel of the desktop.
    "$pixel_change" 2000 1300 30 >"$work/image" &
    wait_for '[[ $(head -n1 "$work/image") == ready ]]' "the pixel probe ($session)"
    "$program" --capture >/dev/null 2>&1
    # Shown as the program logs it: polling X with xdotool search lags by 100-200 ms, which the
    # press would then not wait through.
    shown=$(log_time "visible after" $((2 * session)))
    xdotool mousemove 200 200 mousedown 1 mousemove 300 280 sleep 0.04 mousemove 400 350 sleep 0.04 \
      mousemove 500 420 sleep 0.04 mousemove 600 500 sleep 0.04
    # Before xdotool starts: its start-up counts against the page, never for it.
    released=$(now_ms)
    xdotool mouseup 1
    pressed=$(log_time "DOM mousedown" "$session")
    wait_for '[[ $(wc -l <"$work/image") -ge 2 ]]' "the image on screen ($session)"
    image=$(sed -n 2p "$work/image")
    [[ $image =~ ^[0-9]+$ ]] || { echo "the image never changed the probed pixel" >&2; exit 1; }
    takes=$(log_time "in-place editor takes input" "$session")
    ready=$(log_time "in-place canvas ready" "$session")
    selection[$kind]+="$((pressed - image)) "
    from_show[$kind]+="$((pressed - shown)) "
    taking[$kind]+="$((takes - released)) "
    editor[$kind]+="$((ready - released)) "
    echo "session $session ($kind): image $((image - shown)) ms after the show call, selection $((pressed - image)) ms" \
      "($((pressed - shown)) ms from the show call), editor takes input $((takes - released)) ms," \
      "painted $((ready - released)) ms, load $(cut -d' ' -f1 /proc/loadavg)" >&2
    "$program" --cancel >/dev/null 2>&1
    wait_for '[[ $(visible_overlays) -eq 0 ]]' "the overlays hidden ($session)"
    sleep "$gap"
  done
done
[[ -n ${KEEP:-} ]] && cp "$work/stamped" "$KEEP"
for kind in fresh warm; do
  # shellcheck disable=SC2086
  echo "$kind ($(echo ${selection[$kind]} | wc -w) sessions): image on screen -> drag taken median" \
    "$(printf '%s\n' ${selection[$kind]} | median) ms (max $(printf '%s\n' ${selection[$kind]} | sort -n | tail -1)," \
    "from the show call $(printf '%s\n' ${from_show[$kind]} | median) ms);" \
    "release -> editor takes input median $(printf '%s\n' ${taking[$kind]} | median) ms," \
    "and has painted median $(printf '%s\n' ${editor[$kind]} | median) ms (max $(printf '%s\n' ${editor[$kind]} | sort -n | tail -1))"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
