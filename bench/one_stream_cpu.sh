#!/usr/bin/env bash
# The CPU one played stream costs, per second of audio: `tarvo play` (TARVO_AUDIO_OUT=null)
# of a 60 s recording served as ADPCM by tarvo-server at real time, beside ffmpeg playing
# the same audio in real time to ALSA's null device (`ffmpeg -re -i X -f alsa null`).
# task-clock counts every thread of the process, start-up and log-in included; the server
# runs on other cores and is not counted. Everything else is pinned as the clients are.
#   bench/one_stream_cpu.sh [BUILD_DIR] [ROUNDS]      (default build, 3 rounds)
# The two contestants take turns in every round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
tarvo="$build/apps/tarvo/tarvo"
server="$build/apps/tarvo-server/tarvo-server"
[ -x "$tarvo" ] && [ -x "$server" ] || { echo "build tarvo and tarvo-server first" >&2; exit 1; }
dir=$(mktemp -d /tmp/tarvo-one-stream-XXXXXX)
export TARVO_PASSWORD=1234
server_pid=
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$dir"' EXIT

mkdir -p "$dir/rec"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 60 \
  -c:a pcm_s16le -ac 1 "$dir/rec/20240229-101500.wav"
port=$((20000 + RANDOM % 20000))
taskset -c 2,3 "$server" --listen "127.0.0.1:$port" --codec 1 --recordings "$dir/rec" \
  >"$dir/server.log" 2>&1 &
server_pid=$!
sleep 0.5

task_ms() {  # runs "$@" pinned to cores 0,1 and prints its task-clock in ms
  taskset -c 0,1 perf stat -x, -e task-clock -o "$dir/stat" "$@" >/dev/null 2>"$dir/err" ||
    { cat "$dir/err" >&2; exit 1; }
  awk -F, '/task-clock/ { printf "%.1f", $1 }' "$dir/stat"
}

printf '%-6s %10s %8s %12s %10s\n' round tarvo_ms ms/s ffmpeg_ms ms/s
for round in $(seq 1 "$rounds"); do
  t=$(task_ms env TARVO_AUDIO_OUT=null "$tarvo" play -q --server "127.0.0.1:$port" \
    --date 20240229 --from 10:15 --to 10:16:05)
  f=$(task_ms ffmpeg -nostdin -v error -re -i "$dir/rec/20240229-101500.wav" -f alsa null)
  awk -v r="$round" -v t="$t" -v f="$f" \
    'BEGIN { printf "%-6s %10.1f %8.2f %12.1f %10.2f\n", r, t, t / 60, f, f / 60 }'
done
