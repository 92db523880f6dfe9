# Test services, sourced by scripts/test. Each start_* function starts one service, records its
# process ids and exports what clients need; services_stop_all stops every recorded process by id.
# A service that does not come up stops the run with a message.

QM_SERVICE_PIDS=()

services_stop_all() {
  local pid
  # A sound server that a test started again (kill_pulse, start_pulse) is no child of this
  # shell: its processes are listed in its folder.
  if [ -n "${QM_PULSE_DIR:-}" ] && [ -f "$QM_PULSE_DIR/pids" ]; then
    QM_SERVICE_PIDS+=($(cat "$QM_PULSE_DIR/pids"))
  fi
  for pid in "${QM_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${QM_SERVICE_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  QM_SERVICE_PIDS=()
}

_qm_wait_for() {  # _qm_wait_for <what> <tries of 0.1 s> <command...>
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "services: $what did not come up" >&2
  return 1
}

# PulseAudio with two null sinks: "speakers" (default sink; its monitor is what the computer
# plays) and "mic_feed", remapped as the source "virtual_mic" (default source). Its folder is
# exported as QM_PULSE_DIR; the server's process id is in $QM_PULSE_DIR/server.pid and every
# process of it in $QM_PULSE_DIR/pids.
start_pulse() {
  local dir=$1
  mkdir -p "$dir/state"
  export QM_PULSE_DIR=$dir
  cat >"$dir/test.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Test-Speakers
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 sink_properties=device.description=Test-Mic-Feed
load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic channels=1 channel_map=mono source_properties=device.description=Test-Virtual-Mic
set-default-sink speakers
set-default-source virtual_mic
PA
  export XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir PULSE_STATE_PATH=$dir/state
  export PULSE_SERVER=unix:$dir/native PULSE_COOKIE=$dir/state/cookie
  # Off the test bus and the X server, also when started again after them: a server on the bus
  # would hold the name that the tests' private sound servers need.
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    pulseaudio -n -F "$dir/test.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target="file:$dir/pulse.log" </dev/null >/dev/null 2>&1 &
  QM_SERVICE_PIDS+=($!)
  echo "$!" >"$dir/server.pid"
  echo "$!" >>"$dir/pids"
  _qm_wait_for "the sound server" 100 pactl info
  # Idle null sinks render in 2 s blocks; a tiny recorder on each keeps them ticking in small
  # steps so that a new recorder gets its first data at once.
  parec --raw --latency-msec=10 -d speakers.monitor >/dev/null 2>&1 &
  QM_SERVICE_PIDS+=($!)
  echo "$!" >>"$dir/pids"
  parec --raw --latency-msec=10 -d virtual_mic >/dev/null 2>&1 &
  QM_SERVICE_PIDS+=($!)
  echo "$!" >>"$dir/pids"
  _qm_wait_for "the sound server's keep-alive recorders" 100 \
    bash -c '[ "$(pactl list short source-outputs | wc -l)" -ge 2 ]'
  local sink
  for sink in speakers mic_feed; do
    pactl suspend-sink "$sink" 1
    pactl suspend-sink "$sink" 0
  done
}

# Ends the sound server started by start_pulse in <dir> (default $QM_PULSE_DIR) the hard way,
# as a crash would, and waits until it no longer answers; `start_pulse <dir>` starts it again
# with the same configuration. Tests of the clients' recovery use the two.
kill_pulse() {
  local dir=${1:-$QM_PULSE_DIR} pid
  kill -KILL "$(cat "$dir/server.pid")" 2>/dev/null || true
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 || break; sleep 0.1; done
  if pactl info >/dev/null 2>&1; then echo "services: the sound server did not end" >&2; return 1; fi
  # The keep-alive recorders end with their server; none of these processes is left to stop.
  for pid in $(cat "$dir/pids"); do kill "$pid" 2>/dev/null || true; done
  : >"$dir/pids"
}

# A private D-Bus session bus with an unlocked gnome-keyring serving the Secret Service. The bus
# has no service directories, so nothing but the keyring started here can take the secrets name.
start_keyring() {
  local dir=$1
  mkdir -p "$dir/share" "$dir/run"
  chmod 700 "$dir/run"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local info
  info=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1 --nosyslog)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$info" | sed -n 1p)
  QM_SERVICE_PIDS+=("$(echo "$info" | sed -n 2p)")
  printf 'test-keyring-password' >"$dir/password"
  env -u DISPLAY HOME="$dir" XDG_DATA_HOME="$dir/share" XDG_RUNTIME_DIR="$dir/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets <"$dir/password" >"$dir/keyring.log" 2>&1 &
  QM_SERVICE_PIDS+=($!)
  _qm_wait_for "the keyring" 100 bash -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"'
  # The login collection appears once the password has been read.
  _qm_wait_for "the keyring's login collection" 100 bash -c 'dbus-send --session --print-reply \
    --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Service string:Collections | grep -q collection/login'
}

# Xvfb on a free display number, for the tray, the global hotkey and window tests.
start_xvfb() {
  local dir=$1
  mkdir -p "$dir"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  QM_SERVICE_PIDS+=($!)
  _qm_wait_for "the X server" 100 test -s "$dir/display"
  export DISPLAY=":$(cat "$dir/display")"
  _qm_wait_for "the X server" 100 xdpyinfo
}

# Services of one test process's own, so that suites need not take turns on the shared ones:
# `private_services <dir> <pid> <service>...` (pulse, keyring, x11) starts each in a folder of
# <dir> and prints the variables that reach them (NAME=value, one a line). A keeper stops them all
# and removes <dir> once the process <pid> has ended, however it ended.
private_services() {
  local dir=$1 owner=$2 service
  shift 2
  mkdir -p "$dir"
  (
    while kill -0 "$owner" 2>/dev/null; do sleep 0.2; done
    QM_SERVICE_PIDS=($(cat "$dir/pids" 2>/dev/null))
    QM_PULSE_DIR=$dir/pulse
    services_stop_all
    rm -rf "$dir"
  ) </dev/null >/dev/null 2>&1 &
  for service in "$@"; do
    case $service in
      pulse) start_pulse "$dir/pulse" ;;
      keyring) start_keyring "$dir/keyring" ;;
      x11) start_xvfb "$dir/x11" ;;
      *) echo "services: no service named $service" >&2; false ;;
    esac || { printf '%s\n' "${QM_SERVICE_PIDS[@]}" >"$dir/pids"; return 1; }
  done
  printf '%s\n' "${QM_SERVICE_PIDS[@]}" >"$dir/pids"
  local name
  for name in DISPLAY DBUS_SESSION_BUS_ADDRESS QM_PULSE_DIR XDG_RUNTIME_DIR PULSE_RUNTIME_PATH PULSE_STATE_PATH \
    PULSE_SERVER PULSE_COOKIE; do
    if [ -n "${!name:-}" ]; then printf '%s=%s\n' "$name" "${!name}"; fi
  done
}
