#!/usr/bin/env bash
# Hand-run: memory of the idle program after start-up with its hidden windows, under a private
# Xvfb. Prints RSS and PSS of the UI process and each of its children (the WebKit processes).
# Usage: tests/shell/bench/idle_memory.sh [path/to/brimlow] [settle seconds]
set -euo pipefail
program=${1:-build/brimlow}
settle=${2:-8}
source "$(dirname "${BASH_SOURCE[0]}")/../../support/private_desktop.sh"
start_xvfb 3840x2160x24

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
