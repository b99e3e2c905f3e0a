# Sourced by the hand-run benchmarks: a private X desktop in a temporary folder ($work), ended and
# removed when the script exits. The script may set $app (the program), $wm and $comp; they are
# ended before the X server.
work=$(mktemp -d)
cleanup() {
  kill "${app:-}" "${wm:-}" "${comp:-}" "${pulse:-}" 2>/dev/null || true
  sleep 0.5
  kill "${xvfb:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An Xvfb of the given size ("3840x2160x24") on a display it picks itself, with no session bus, no
# accessibility bus and XDG configuration, data and cache folders in $work.
start_xvfb() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
  export DISPLAY=:$(head -n1 "$work/display") DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1
  export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
}

# A private runtime folder and the program's configuration folder.
make_program_folders() {
  export XDG_RUNTIME_DIR=$work/run
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/com.brimlow" && chmod 700 "$XDG_RUNTIME_DIR"
}

# Two monitors on a 3840x1440 screen: 2560x1440 (primary) and 1280x1024 beside it.
set_two_monitors() {
  xrandr --setmonitor '*LEFT' 2560/677x1440/381+0+0 screen >/dev/null
  xrandr --setmonitor RIGHT 1280/339x1024/271+2560+0 none >/dev/null
}

start_window_manager() {
  openbox >/dev/null 2>&1 &
  wm=$!
}

start_compositor() {
  xcompmgr >/dev/null 2>&1 &
  comp=$!
}

# The desktop the overlay benchmarks measure on: two monitors, openbox and xcompmgr.
start_two_monitor_desktop() {
  start_xvfb 3840x1440x24
  make_program_folders
  set_two_monitors
  start_window_manager
  start_compositor
}

# A 3840x2160 desktop-like picture as the root window's background, in the background: columns of
# text on a light background, a few coloured panels.
# Settings that skip the welcome page and open the in-place editor after a selection, with the
# program's debug log on: the benchmarks follow its lines.
use_editor_settings() {
  export BRIMLOW_DEBUG=1
  printf '{"welcomeShown": true, "autostart": false, "cliTriggers": true, "checkUpdates": false, "lastVersion": "1.2.1", "afterCapture": "editor"}\n' \
    >"$XDG_CONFIG_HOME/com.brimlow/settings.json"
}

show_desk_picture() {
  awk '{print}' /usr/share/common-licenses/GPL-3 >"$work/text"
  convert -size 3840x2160 xc:'#f4f4f6' \
    -fill '#2b5797' -draw 'rectangle 0,0 3840,48' -fill '#dfe6ee' -draw 'rectangle 0,48 520,2160' \
    -fill '#c8281e' -draw 'rectangle 2600,300 3500,900' -fill '#1c1c1e' -pointsize 15 \
    -annotate +560+80 "@$work/text" -annotate +1600+80 "@$work/text" -annotate +40+80 "@$work/text" \
    "$work/desk.png" 2>/dev/null && display -window root "$work/desk.png" 2>/dev/null &
}

# For benchmarks that follow the program's log in $work/out: how many lines hold a text; a wait of
# up to 20 s for a condition (shell code); the median of numbers read one per line; the time in
# milliseconds; whether the clipboard offers a whole PNG (kept in $work/clip.png).
lines() { grep -c "$1" "$work/out" || true; }
wait_for() { # condition, what
  for _ in $(seq 800); do eval "$1" && return 0; sleep 0.025; done
  echo "timed out waiting for $2" >&2; tail -20 "$work/out" >&2; return 1
}
# How many capture overlays are shown.
visible_overlays() { xdotool search --onlyvisible --name '^Capture$' 2>/dev/null | wc -l; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
png_on_clipboard() {
  xclip -selection clipboard -t image/png -o >"$work/clip.png" 2>/dev/null &&
    [[ $(head -c 8 "$work/clip.png" | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] &&
    tail -c 12 "$work/clip.png" | grep -q IEND
}

# A private sound server whose default source is a microphone that hears silence at a steady pace
# (MIC_MODULE: another source module, named mic, such as "module-sine-source source_name=mic",
# which delivers in bursts of about 2 s), ended when the script exits.
start_microphone() {
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse-native
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse-native" \
    -L "${MIC_MODULE:-module-null-source source_name=mic rate=48000 channels=2}" >/dev/null 2>&1 &
  pulse=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-source mic
}

# Settings that record with the system's ffmpeg and the microphone into $work/shots, with the
# program's debug log on.
use_ffmpeg_settings() {
  export BRIMLOW_DEBUG=1
  mkdir -p "$work/shots"
  printf '{"welcomeShown": true, "autostart": false, "cliTriggers": true, "checkUpdates": false, "lastVersion": "1.2.1", "ffmpegPath": "/usr/bin/ffmpeg", "mic": true, "saveDir": "%s"}\n' \
    "$work/shots" >"$XDG_CONFIG_HOME/com.brimlow/settings.json"
}

# The length in seconds of one stream of a media file ("v" or "a"), from its packets; "none".
stream_seconds() {
  ffprobe -v error -select_streams "$2" -show_entries packet=pts_time,duration_time -of csv=p=0 "$1" 2>/dev/null |
    awk -F, 'NF>=1 && $1!="" {if (f=="") f=$1; if ($1<f) f=$1; e=$1+$2; if (e>l) l=e} END {if (f=="") print "none"; else printf "%.2f", l-f}'
}

# The desktop the recorder benchmarks record: one screen of the given size ("1920x1080"), the
# microphone, and settings that record with ffmpeg.
start_recording_desktop() {
  start_xvfb "$1x24"
  make_program_folders
  start_microphone
  use_ffmpeg_settings
}
