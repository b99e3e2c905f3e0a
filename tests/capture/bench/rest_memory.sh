#!/usr/bin/env bash
# Hand-run benchmark (not a test): memory of the program and its WebKit processes at rest after
# start-up, after ten capture sessions ended with Escape, and the per-process split. Runs a private
# Xvfb with two monitors (2560x1440 primary, 1280x1024 beside it), openbox and xcompmgr.
# Usage: tests/capture/bench/rest_memory.sh [path/to/brimlow] [sessions] [settle seconds]
# ANNOTATE=1 annotates in place in every session (see below). DETAIL=1 adds each process's largest
# private mappings. PSS and private both shift with whatever else on the machine maps the same
# libraries: a page of library code that no other process maps counts as this process's own
# (private clean). Held memory (heap, buffers, relocated data: private dirty) does not depend on
# that; compare it first, and compare two builds side by side (two runs started at once, each on
# its own display) rather than against a figure taken on another day.
# UNSHARED=1 runs the program on its own copies of the WebKit, JavaScriptCore and LLVM libraries,
# as on a desktop where nothing else uses them: their pages are then all counted to it, whatever
# else runs on this machine.
# PEER=flameshot or PEER=ksnip measures that program the same way instead (on a private session
# bus; its capture command per session, every process of that name counted).
set -euo pipefail
program=${PEER:-$(realpath "${1:-build/brimlow}")}
sessions=${2:-10}
settle=${3:-10}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_two_monitor_desktop
# A settings file that skips the welcome page, so only the hidden windows stay.
printf '{"welcomeShown": true, "autostart": false, "cliTriggers": true, "checkUpdates": false, "lastVersion": "1.2.1"}\n' >"$XDG_CONFIG_HOME/com.brimlow/settings.json"

# The program and its helper processes; a peer's every process of its name.
processes() {
  if [[ -n ${PEER:-} ]]; then pgrep -x "$PEER" || true; else echo "$app" $(pgrep -P "$app"); fi
}

pss_table() {
  local total_rss=0 total_pss=0 total_uss=0 total_dirty=0 pid rss pss uss dirty
  for pid in $(processes); do
    rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
    pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup")
    uss=$(awk '/^Private_(Clean|Dirty):/{s += $2} END {print s}' "/proc/$pid/smaps_rollup")
    dirty=$(awk '/^Private_Dirty:/{print $2}' "/proc/$pid/smaps_rollup")
    printf '    %-18s RSS %7d kB  PSS %7d kB  private %7d kB (dirty %7d, clean %6d)\n' \
      "$(cat "/proc/$pid/comm")" "$rss" "$pss" "$uss" "$dirty" "$((uss - dirty))"
    total_rss=$((total_rss + rss)) total_pss=$((total_pss + pss)) total_uss=$((total_uss + uss))
    total_dirty=$((total_dirty + dirty))
  done
  echo "    total RSS $((total_rss / 1024)) MB, PSS $((total_pss / 1024)) MB, private $((total_uss / 1024)) MB" \
    "(dirty $((total_dirty / 1024)) MB), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A peer draws one window over the whole screen while it captures.
if [[ -n ${PEER:-} ]]; then
  screen_windows() { xdotool search --onlyvisible --name '' getwindowgeometry %@ 2>/dev/null | grep -c 'Geometry: 3840x1440' || true; }
  screen_windows_at_rest=$(screen_windows)
  visible_overlays() { echo $((2 * ($(screen_windows) - screen_windows_at_rest))); }
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 <<<"$bus")
  trap 'kill $(sed -n 2p <<<"$bus") 2>/dev/null; cleanup' EXIT
fi
case ${PEER:-} in
  '') start=("$program" --minimized) capture=("$program" --capture) ;;
  flameshot) start=(flameshot) capture=(flameshot gui) ;;
  ksnip) start=(ksnip) capture=(ksnip -r) ;;
  *) echo "PEER is flameshot or ksnip" >&2; exit 2 ;;
esac
largest_mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name = $6 == "" ? "[anon]" : $6}
       /^Private_(Clean|Dirty):/{sum[name] += $2}
       END {for (n in sum) if (sum[n] > 2000) printf "      %8d kB %s\n", sum[n], n}' "/proc/$1/smaps" |
    sort -rn | head -8
}
report() {
  echo "$1:"
  pss_table
  if [[ -n ${DETAIL:-} ]]; then
    for pid in $(processes); do
      echo "    -- $(cat "/proc/$pid/comm")"
      largest_mappings "$pid"
    done
  fi
}
wait_for() { # condition, what
  for _ in $(seq "${WAIT_TICKS:-400}"); do eval "$1" && return 0; sleep 0.025; done
  echo "timed out waiting for $2" >&2; return 1
}

# CPU time of the program and all its processes, in clock ticks.
cpu_ticks() {
  local pid sum=0
  for pid in $(processes); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$sum"
}

if [[ -n ${UNSHARED:-} ]]; then
  mkdir "$work/lib"
  # LLVM: the one software GL draws with.
  for name in libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 \
    $(ldd /usr/lib/*/dri/swrast_dri.so 2>/dev/null | awk '/libLLVM/ && !seen++ {print $1}'); do
    path=$(ldconfig -p | awk -v n="$name" '$1 == n && !seen++ {print $NF}')
    if [[ -n $path ]]; then cp -L "$path" "$work/lib/$name"; fi
  done
  # Written back now: pages of a file not yet on disk would count as dirty.
  sync "$work"/lib/*
  export LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi
"${start[@]}" >"$work/out" 2>&1 &
app=$!
sleep "$settle"
report "at rest after start-up"
# CPU_SECONDS=0 skips the CPU figure.
if ((${CPU_SECONDS:=60} > 0)); then
  before=$(cpu_ticks)
  sleep "$CPU_SECONDS"
  ticks=$(($(cpu_ticks) - before))
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$CPU_SECONDS" \
    'BEGIN {printf "  CPU at rest over %d s: %.3f %% of one core, all processes\n", s, 100 * t / hz / s}'
fi

# ANNOTATE=1: each session selects a region on the large monitor, which opens in-place
# annotation, draws a box with the tool under key 'r' and ends with Escape (twice when the first
# only drops the drawing's selection).
for i in $(seq "$sessions"); do
  "${capture[@]}" >/dev/null 2>&1 &
  wait_for '[[ $(visible_overlays) -ge 2 ]]' "overlays shown ($i)"
  sleep 0.3
  if [[ -n ${ANNOTATE:-} ]]; then
    xdotool mousemove 300 300 mousedown 1 mousemove 600 500 mousemove 1200 900 mouseup 1
    sleep 0.5
    xdotool key r mousemove 500 500 mousedown 1 mousemove 700 650 mousemove 800 700 mouseup 1
    sleep 0.3
  fi
  # Escape again while the overlays stay: the first may only drop the drawing's selection, or
  # come before a peer listens for keys.
  for try in $(seq 20); do
    xdotool key Escape
    WAIT_TICKS=40 wait_for '[[ $(visible_overlays) -eq 0 ]]' "" 2>/dev/null && break
    ((try < 20)) || { echo "overlays not hidden ($i)" >&2; exit 1; }
  done
done
sleep "$settle"
report "after $sessions sessions${ANNOTATE:+ annotated in place,} ended with Escape ($settle s later)"
