#!/usr/bin/env bash
# The application at rest: starts the real binary against a sound server, keyring and X server of
# its own (scripts/services.sh, as the tests use them), waits until the Whisper model is loaded and
# both capture streams deliver, then measures for a while (default 10 s) the process's CPU and,
# for every thread, its CPU and its wake-ups per second (voluntary context switches, from /proc).
# In the same period two `parecord --latency-msec=50` record the same two sources (the default
# output's monitor and the default source): the plain client the capture is compared with; each
# measurement ends with both and their ratio. It measures twice: with the test services' 10 ms
# recorders still on both sources (as a call program's would be), then without them.
#
#   bench/idle_cpu.sh [seconds]       (QM_BUILD_DIR: the build folder, default build/)
#
# Nobody speaks: the sound server's null sinks deliver silence, as a quiet room does. The goals:
# at most 1 % of one core for the whole process, and at most twice what the two recorders cost.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QM_BUILD_DIR:-$ROOT/build}
APP=$BUILD/src/app/quillmere
MEASURE=${1:-10}
[ -x "$APP" ] || { echo "idle_cpu: no $APP; build first" >&2; exit 1; }

# shellcheck source=scripts/services.sh
source "$ROOT/scripts/services.sh"
WORK=$(mktemp -d /tmp/quillmere-idle-XXXXXX)
APP_PID=
RECORDER_PIDS=()
cleanup() {
  local pid
  for pid in $APP_PID "${RECORDER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  services_stop_all
  rm -rf "$WORK"
}
trap cleanup EXIT
start_pulse "$WORK/pulse"
start_keyring "$WORK/keyring"
start_xvfb "$WORK/x11"

# A home of its own, with the small test model already in the model cache (no download).
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR/config/Quillmere" "$HOME_DIR/cache/Quillmere/models"
cp "$ROOT/tests/fixtures/whisper-tiny-en/model.bin" "$HOME_DIR/cache/Quillmere/models/ggml-base.en.bin"
printf '[General]\nwhisperModel=base.en\nmigratedFromTessivane=true\n' >"$HOME_DIR/config/Quillmere/Quillmere.conf"
LOG=$HOME_DIR/state/Quillmere/quillmere.log

HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/share XDG_CONFIG_HOME=$HOME_DIR/config \
  XDG_STATE_HOME=$HOME_DIR/state XDG_CACHE_HOME=$HOME_DIR/cache QUILLMERE_DEBUG=0 \
  "$APP" >"$WORK/app.out" 2>&1 &
APP_PID=$!

ready() {
  grep -q 'audio tap started (system audio + microphone' "$LOG" 2>/dev/null &&
    grep -q 'Whisper (CPU) ready' "$LOG" 2>/dev/null
}
for _ in $(seq 300); do ready && break; kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
if ! ready; then
  echo "idle_cpu: the application did not come up at rest" >&2
  cat "$LOG" "$WORK/app.out" >&2 2>/dev/null || true
  exit 1
fi
# The plain clients, on the sources the application records from.
for source in "$(pactl get-default-sink).monitor" "$(pactl get-default-source)"; do
  parecord --latency-msec=50 -d "$source" "$WORK/recorded-${#RECORDER_PIDS[@]}.wav" >/dev/null 2>&1 &
  RECORDER_PIDS+=($!)
done
sleep 2  # let start-up work settle
for pid in "${RECORDER_PIDS[@]}"; do
  kill -0 "$pid" 2>/dev/null || { echo "idle_cpu: parecord did not keep recording" >&2; exit 1; }
done

# One line per thread: tid, name, CPU time in ns, voluntary and involuntary context switches;
# the recorders' threads are named "parecord:<thread>".
snapshot() {
  local task name ns rest key value vol invol
  for task in /proc/"$APP_PID"/task/* /proc/"${RECORDER_PIDS[0]}"/task/* /proc/"${RECORDER_PIDS[1]}"/task/*; do
    { read -r name <"$task/comm" && read -r ns rest <"$task/schedstat"; } 2>/dev/null || continue
    vol=0 invol=0
    while read -r key value; do
      case $key in
        voluntary_ctxt_switches:) vol=$value ;;
        nonvoluntary_ctxt_switches:) invol=$value ;;
      esac
    done <"$task/status"
    [[ $task == /proc/"$APP_PID"/* ]] || name="parecord:$name"
    printf '%s\t%s\t%s\t%s\t%s\n' "${task##*/}" "${name// /_}" "$ns" "$vol" "$invol"
  done
}
# Measures for $MEASURE seconds and prints the threads, the process and the recorders.
measure() {
  local T0 T1
  snapshot >"$WORK/before"
  T0=$(date +%s%N)
  sleep "$MEASURE"
  snapshot >"$WORK/after"
  T1=$(date +%s%N)
  echo "$1, measured over $(( (T1 - T0) / 1000000 )) ms (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  awk -F'\t' -v wall_ns=$((T1 - T0)) '
    NR == FNR { ns[$1] = $3; vol[$1] = $4; invol[$1] = $5; next }
    ($1 in ns) {
      cpu = $3 - ns[$1]; wake = $4 - vol[$1]; pre = $5 - invol[$1]
      if ($2 ~ /^parecord:/) { recorders += cpu; recorderWake += wake }
      else total += cpu
      if (cpu == 0 && wake == 0) { asleep++; next }
      printf "  %-18s %7.3f %% of a core  %7.1f wake-ups/s  %6.1f preemptions/s\n", $2, 100 * cpu / wall_ns, wake * 1e9 / wall_ns, pre * 1e9 / wall_ns
    }
    END {
      printf "  (%d other threads slept throughout)\n", asleep
      printf "  process: %.3f %% of one core (goal: at most 1 %%)\n", 100 * total / wall_ns
      printf "  two parecord --latency-msec=50 on the same sources: %.3f %% of one core, %.1f wake-ups/s\n",
             100 * recorders / wall_ns, recorderWake * 1e9 / wall_ns
      if (recorders > 0) printf "  ratio: %.2f (goal: at most 2)\n", total / recorders
    }
  ' "$WORK/before" "$WORK/after"
}

# First as the test services run the server: a recorder of 10 ms on each source (as a call
# program recording the microphone would be) makes the sources hand out 10 ms blocks.
measure "Quillmere at rest, the sources also recorded at 10 ms"
# Then a quiet desktop: without those recorders the sources run at the 50 ms the clients ask.
for pid in $(tail -n +2 "$QM_PULSE_DIR/pids"); do kill "$pid" 2>/dev/null || true; done
sleep 1
measure "Quillmere at rest, nothing else recording"
