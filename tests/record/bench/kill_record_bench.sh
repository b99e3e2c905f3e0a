#!/usr/bin/env bash
# Hand-run benchmark: the program records the whole screen with ffmpeg (configured) and a
# microphone, and is killed (SIGKILL) after a while; its ffmpeg processes must still finish the
# file. In the same round a plain single ffmpeg with the same grab, microphone and output options
# is told SIGTERM after the same time. Reports, for both: video and sound kept, how long ffmpeg took to end, whether the
# file plays.
#
#   kill_record_bench.sh [WxH] [seconds] [rounds]      (from the build folder's parent)
set -euo pipefail
size=${1:-1920x1080}
seconds=${2:-3}
rounds=${3:-3}
program=${BRIMLOW:-$PWD/build/brimlow}
cd "$(dirname "$0")/../../.."
. tests/support/private_desktop.sh
start_recording_desktop "$size"
# The screen changes colour 4 times a second, so that every stretch of picture can be told apart.
(while :; do for c in red green blue white; do xsetroot -solid $c; sleep 0.25; done; done) &
painter=$!
trap 'kill $painter 2>/dev/null || true; cleanup' EXIT

now_ms() { date +%s%3N; }
plays() { ffmpeg -v error -i "$1" -f null - >/dev/null 2>&1 && echo yes || echo NO; }

for round in $(seq "$rounds"); do
  rm -f "$work/shots"/*.mp4 "$work/out"
  "$program" --record-full >"$work/out" 2>&1 &
  app=$!
  wait_for 'grep -q "\[brimlow\] recording " "$work/out"' "the recording"
  wait_for 'pgrep -P "$app" -x ffmpeg >/dev/null' "ffmpeg"
  sleep "$seconds"
  ffs=$(pgrep -P "$app" -x ffmpeg)
  kill -9 "$app"
  killed=$(now_ms)
  # Ended: gone, or a zombie waiting for its new parent.
  for ff in $ffs; do
    while grep -q '^State:.[^Z]' "/proc/$ff/status" 2>/dev/null; do sleep 0.005; done
  done
  ended=$(( $(now_ms) - killed ))
  wait "$app" 2>/dev/null || true
  app=
  file=$(ls "$work/shots"/*.mp4)
  echo "program round $round $size ${seconds}s (load $(cut -d' ' -f1 /proc/loadavg)): ffmpeg ended ${ended} ms after the kill; video $(stream_seconds "$file" v) s, sound $(stream_seconds "$file" a) s, plays $(plays "$file")"

  plain="$work/plain.mp4"
  offset=-$(date +%s.%6N)
  ffmpeg -hide_banner -loglevel error -y -itsoffset "$offset" -f x11grab -framerate 30 \
    -video_size "$size" -i "$DISPLAY" -itsoffset "$offset" -thread_queue_size 1024 \
    -fragment_size 3840 -f pulse -i default -copyts -af aresample=async=1000,atrim=start=0 \
    -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -c:a aac -b:a 128k \
    -flush_packets 1 -movflags frag_keyframe+delay_moov+default_base_moof -frag_duration 1000000 \
    "$plain" >/dev/null 2>&1 &
  pf=$!
  sleep "$seconds"
  kill -TERM "$pf"
  t=$(now_ms)
  wait "$pf" || true
  echo "program's log: $(grep -E 'sound:|\[record\]' "$work/out" | tr '\n' ' ' | cut -c1-300)"
  echo "plain   round $round $size ${seconds}s (load $(cut -d' ' -f1 /proc/loadavg)): ffmpeg ended $(( $(now_ms) - t )) ms after SIGTERM; video $(stream_seconds "$plain" v) s, sound $(stream_seconds "$plain" a) s, plays $(plays "$plain")"
  rm -f "$plain"
done
