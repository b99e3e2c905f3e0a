#!/usr/bin/env bash
# Hand-run: memory of the idle program after start-up with its hidden windows, under a private
# Xvfb. Prints RSS and PSS of the UI process and each of its children (the WebKit processes).
# Usage: tests/shell/bench/idle_memory.sh [path/to/brimlow] [settle seconds]
set -euo pipefail
program=${1:-build/brimlow}
settle=${2:-8}
work=$(mktemp -d)
trap 'kill "${app:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display") DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache

"$program" >"$work/out" 2>&1 &
app=$!
sleep "$settle"
total_rss=0 total_pss=0
for pid in $app $(pgrep -P "$app"); do
  rss=$(awk '/^VmRSS/{print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup")
  printf '  %-8s %-18s RSS %7d kB  PSS %7d kB\n' "$pid" "$(cat "/proc/$pid/comm")" "$rss" "$pss"
  total_rss=$((total_rss + rss)) total_pss=$((total_pss + pss))
done
echo "  total RSS $((total_rss / 1024)) MB, PSS $((total_pss / 1024)) MB"
