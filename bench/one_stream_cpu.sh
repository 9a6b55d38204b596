#!/usr/bin/env bash
# The CPU one played stream costs, per second of audio: `tarvo play` (TARVO_AUDIO_OUT=null)
# of a 60 s recording served as ADPCM by tarvo-server at real time, beside ffmpeg playing
# the same audio in real time to ALSA's null device (`ffmpeg -re -i X -f alsa null`).
# task-clock counts every thread of the process, start-up and log-in included; the server
# runs on other cores and is not counted. Everything else is pinned as the clients are.
#   bench/one_stream_cpu.sh [BUILD_DIR] [ROUNDS] [OTHER_TARVO...]   (default build, 3 rounds)
# TARVO_BENCH_AWAKE=1 keeps the two cores from idling with a spinning SCHED_IDLE process on
# each (it yields to any other thread at once): on a virtual machine an idle core's halt and
# resume is counted in the task-clock of every thread it wakes, so an idle-core figure grows
# with the wake-ups far more than the work does.
# OTHER_TARVO: further tarvo programs (say, one built before a change) to run beside it.
# The contestants take turns in every round; each line gives the CPU ms of the run, the ms
# per second of audio and the context switches (each wake-up of a thread is one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
others=("${@:3}")
tarvo="$build/apps/tarvo/tarvo"
server="$build/apps/tarvo-server/tarvo-server"
[ -x "$tarvo" ] && [ -x "$server" ] || { echo "build tarvo and tarvo-server first" >&2; exit 1; }
dir=$(mktemp -d /tmp/tarvo-one-stream-XXXXXX)
export TARVO_PASSWORD=1234
server_pid=
spinners=()
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
      [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null; rm -rf "$dir"' EXIT
if [ "${TARVO_BENCH_AWAKE:-0}" = 1 ]; then
  for core in 0 1; do
    taskset -c "$core" chrt -i 0 bash -c 'while :; do :; done' &
    spinners+=($!)
  done
fi

mkdir -p "$dir/rec"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 60 \
  -c:a pcm_s16le -ac 1 "$dir/rec/20240229-101500.wav"
port=$((20000 + RANDOM % 20000))
taskset -c 2,3 "$server" --listen "127.0.0.1:$port" --codec 1 --recordings "$dir/rec" \
  >"$dir/server.log" 2>&1 &
server_pid=$!
sleep 0.5

run() {  # NAME COMMAND...: runs COMMAND pinned to cores 0,1 and prints its figures
  local name=$1
  shift
  taskset -c 0,1 perf stat -x, -e task-clock,context-switches -o "$dir/stat" "$@" \
    >/dev/null 2>"$dir/err" || { cat "$dir/err" >&2; exit 1; }
  awk -F, -v name="$name" '/task-clock/ { ms = $1 } /context-switches/ { cs = $1 }
    END { printf "%-28s %10.1f %8.2f %10d\n", name, ms, ms / 60, cs }' "$dir/stat"
}
play() {  # TARVO
  run "$1" env TARVO_AUDIO_OUT=null "$1" play -q --server "127.0.0.1:$port" \
    --date 20240229 --from 10:15 --to 10:16:05
}

printf '%-28s %10s %8s %10s\n' "round / program" cpu_ms ms/s switches
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  play "$tarvo"
  for other in "${others[@]}"; do
    play "$other"
  done
  run "ffmpeg -re -f alsa null" \
    ffmpeg -nostdin -v error -re -i "$dir/rec/20240229-101500.wav" -f alsa null
done
