#!/usr/bin/env bash
# Source this file, then `desk_up` brings up what the desktop tests need and
# `desk_down` (also run on exit) ends it all by pid:
# a private D-Bus session bus, Xvfb 1920x1080 with openbox and a system tray
# (trayer, at the top right), PulseAudio with two null sinks, and
# gnome-keyring's secret service unlocked with a throw-away password.
#
# The services keep their own state in a private folder that `desk_down`
# deletes. By default the command gets private XDG_CONFIG_HOME, XDG_DATA_HOME
# and XDG_CACHE_HOME in that folder too, so nothing a test writes outlives it;
# `desk_up --keep-user-dirs` leaves the caller's own to the command instead, so
# that what it stores (Lumora's data root and settings) is still there after.
DESK_PIDS=()
desk_wait() { local i; for i in $(seq 100); do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "desk: timeout: $1" >&2; return 1; }
desk_up() {
  local keep_user_dirs=false
  case "${1:-}" in
    --keep-user-dirs) keep_user_dirs=true ;;
    "") ;;
    *) echo "desk: unknown option: $1" >&2; return 1 ;;
  esac
  DESK_DIR=$(mktemp -d /tmp/lumora-desk.XXXXXX)
  # Whatever happens from here, the services and the folder end with the shell.
  trap desk_down EXIT
  export XDG_RUNTIME_DIR=$DESK_DIR/run
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$DESK_DIR/config" "$DESK_DIR/data" "$DESK_DIR/cache"
  # The services run with the private folders whichever folders the command
  # gets: the keyring, the sound server and the window manager never write to
  # the caller's own. (env execs the service, so $! stays the service's pid.)
  local private=(env XDG_CONFIG_HOME="$DESK_DIR/config" XDG_DATA_HOME="$DESK_DIR/data" XDG_CACHE_HOME="$DESK_DIR/cache")
  if [ "$keep_user_dirs" = false ]; then
    export XDG_CONFIG_HOME=$DESK_DIR/config XDG_DATA_HOME=$DESK_DIR/data XDG_CACHE_HOME=$DESK_DIR/cache
    # Tells scripts/run that a data root here would be deleted with the desktop.
    export DESK_THROWAWAY_DIR=$DESK_DIR
  else
    # The private sound server's cookie (same-user clients are let in anyway).
    export PULSE_COOKIE=$DESK_DIR/config/pulse/cookie
  fi
  # The session bus first, so that nothing starts one of its own.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  "${private[@]}" dbus-daemon --session --nofork --nosyslog --address="$DBUS_SESSION_BUS_ADDRESS" >"$DESK_DIR/dbus.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "test -S $XDG_RUNTIME_DIR/bus" || return 1
  # No screen saver and no power saving: a long build before the tests would
  # otherwise blank the screen, and Lumora rightly records nothing then.
  "${private[@]}" Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -s 0 -dpms 5>"$DESK_DIR/display" >"$DESK_DIR/xvfb.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "test -s $DESK_DIR/display" || return 1
  export DISPLAY=:$(head -n1 "$DESK_DIR/display")
  "${private[@]}" openbox --sm-disable >"$DESK_DIR/openbox.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || return 1
  # The system tray a desktop panel offers: Lumora's icon lives in it.
  "${private[@]}" trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
    >"$DESK_DIR/trayer.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "xdotool search --class trayer" || return 1
  # meeting_sink is the default sink (system audio); mic_sink.monitor the default
  # source (the microphone). norewinds=1 keeps the monitors delivering on time.
  cat >"$DESK_DIR/ci.pa" <<PA
load-module module-native-protocol-unix
load-module module-null-sink sink_name=meeting_sink norewinds=1 sink_properties=device.description=MeetingSink
load-module module-null-sink sink_name=mic_sink norewinds=1 sink_properties=device.description=MicSink
set-default-sink meeting_sink
set-default-source mic_sink.monitor
PA
  "${private[@]}" pulseaudio -n -F "$DESK_DIR/ci.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    >"$DESK_DIR/pulse.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "pactl info" || return 1
  # A non-empty password on standard input creates and unlocks the login collection.
  printf '%s' desk-keyring-pass | "${private[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$DESK_DIR/keyring.log" 2>&1 & DESK_PIDS+=($!)
  desk_wait "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true" || return 1
}
# Says, for a person at the terminal, that the program runs on this private
# display, which no screen shows, how to look at it, and what to do instead on
# a machine with a desktop of its own. (On the error output, which is the
# terminal's, beside the program's own output.)
desk_say_private_display() {
  local display="${DESK_PRIVATE_DISPLAY:-$DISPLAY}"
  echo "with-desktop: Lumora runs on the private display $display (Xvfb, 1920x1080), which no screen shows:" \
    "its windows and its tray icon (top right) are there, and it ends with Lumora." >&2
  echo "with-desktop: to see and use it, from another terminal: x11vnc -display $display -localhost -forever," \
    "then a VNC viewer at localhost:5900 (Debian: apt-get install x11vnc xtightvncviewer);" \
    "for one picture of it: xwd -root -display $display | convert xwd:- screen.png (x11-apps, imagemagick)." >&2
  echo "with-desktop: on a machine with an X session of your own, run scripts/run there instead, without scripts/with-desktop." >&2
}
desk_down() {
  local i
  for (( i=${#DESK_PIDS[@]}-1; i>=0; i-- )); do kill "${DESK_PIDS[i]}" 2>/dev/null || true; done
  for i in "${DESK_PIDS[@]}"; do wait "$i" 2>/dev/null || true; done
  DESK_PIDS=()
  if [ -n "${DESK_DIR:-}" ]; then rm -rf "$DESK_DIR"; fi
  return 0
}
