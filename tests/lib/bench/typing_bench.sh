#!/usr/bin/env bash
# Hand-run check (not a test) of typing followed at once by a click, on the settings page as a user
# makes them: the "File name prefix" field clicked, Ctrl+A, a new prefix typed ("Zab1" and the
# try's number) and the checkbox below clicked straight away, in one go; then Tab on to Save
# settings and Return. A try counts when the saved file holds the whole prefix and the checkbox's
# new state. Private Xvfb (1280x1024, no window manager: the window is where the test
# KeysTypedJustBeforeAClickOnTheNextControlAllReachTheirField finds it). Run it beside
# `stress-ng --cpu 4` for the loaded case. Prints the count and the load.
# Usage: tests/lib/bench/typing_bench.sh [path/to/brimlow] [tries]
set -euo pipefail
program=$(realpath "${1:-build/brimlow}")
tries=${2:-20}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_xvfb 1280x1024x24
make_program_folders
export BRIMLOW_DEBUG=1
settings=$XDG_CONFIG_HOME/com.brimlow/settings.json
printf '{"welcomeShown": true, "autostart": false, "checkUpdates": false, "copyOnSave": true, "lastVersion": "1.2.1"}\n' >"$settings"

"$program" --minimized >"$work/out" 2>&1 &
app=$!
wait_for '[[ $(lines "created overlay-") -ge 1 ]]' "the program started"
"$program" >/dev/null 2>&1
wait_for '[[ -n $(xdotool search --onlyvisible --name "^Brimlow Settings$" 2>/dev/null) ]]' "the settings window"
wait_for '[[ $(lines "settings page ready") -ge 1 ]]' "the settings page"
window=$(xdotool search --onlyvisible --name "^Brimlow Settings$" | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")"
stored() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d.get('filePrefix'), d.get('copyOnSave'))" "$settings"; }

good=0
copy=True
for i in $(seq "$tries"); do
  prefix=Zab1$i
  copy=$([[ $copy == True ]] && echo False || echo True)
  # Back to the top of the page, where the field and the checkbox are.
  xdotool mousemove $((X + 520)) $((Y + 20)) key Home
  sleep 0.3
  # shellcheck disable=SC2046
  xdotool mousemove $((X + 340)) $((Y + 556)) click 1 key ctrl+a Z a b 1 $(echo "$i" | sed 's/./& /g') \
    mousemove $((X + 44)) $((Y + 590)) click 1
  xdotool key --delay 30 Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Return
  ok=no
  for _ in $(seq 400); do
    [[ $(stored) == "$prefix $copy" ]] && { ok=yes; break; }
    sleep 0.05
  done
  [[ $ok == yes ]] && good=$((good + 1))
  echo "try $i: $ok (stored: $(stored)), load $(cut -d' ' -f1 /proc/loadavg)" >&2
  # A try whose keys went astray leaves the checkbox as it found it or the prefix cut: on from
  # what was saved.
  [[ $ok == yes ]] || copy=$(stored | cut -d' ' -f2)
done
echo "typing then a click: $good/$tries tries kept every key; load $(cut -d' ' -f1-3 /proc/loadavg)"
