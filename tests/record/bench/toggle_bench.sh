#!/usr/bin/env bash
# Hand-run benchmark: a recording toggled off 0.3 s after it was toggled on, with ffmpeg
# (configured) and a microphone. Each round must end "recorded" with a file that decodes, or as a
# failure that leaves no file. Reports each round's outcome and the file's picture and sound.
#
#   toggle_bench.sh [WxH] [rounds] [gap seconds]      (from the build folder's parent)
set -euo pipefail
size=${1:-1920x1080}
rounds=${2:-10}
gap=${3:-0.3}
program=${BRIMLOW:-$PWD/build/brimlow}
cd "$(dirname "$0")/../../.."
. tests/support/private_desktop.sh
start_recording_desktop "$size"
"$program" >"$work/out" 2>&1 &
app=$!
wait_for 'grep -q "settings page ready\|tray" "$work/out"' "the program"

good=0
for round in $(seq "$rounds"); do
  before=$(lines "\[brimlow\] recording ")
  done_before=$(( $(lines "\[brimlow\] recorded ") + $(lines "\[record\] recording failed") ))
  "$program" --record-full
  wait_for '(( $(lines "\[brimlow\] recording ") > before ))' "the recording"
  sleep "$gap"
  "$program" --record-full
  wait_for '(( $(lines "\[brimlow\] recorded ") + $(lines "\[record\] recording failed") > done_before ))' "the outcome"
  file=$(ls -t "$work/shots"/*.mp4 2>/dev/null | head -1 || true)
  outcome=$(grep -E "\[brimlow\] recorded |\[record\] recording failed" "$work/out" | tail -1 | cut -c1-160)
  still=$(grep -o "stood still for [0-9]* ms" "$work/out" | tail -1 || true)
  outcome="$outcome; picture count $still"
  if [[ -n $file ]]; then
    decodes=$(ffmpeg -v error -i "$file" -f null - >/dev/null 2>&1 && echo decodes || echo "DOES NOT DECODE")
    echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)): $outcome; file $decodes, video $(stream_seconds "$file" v) s, sound $(stream_seconds "$file" a) s"
    [[ $decodes == decodes && $outcome == *recorded* ]] && good=$((good + 1))
    rm -f "$file"
  else
    echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)): $outcome; no file"
    [[ $outcome == *"had not started recording"* ]] && good=$((good + 1))
  fi
done
echo "$good of $rounds rounds right"
