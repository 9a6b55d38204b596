#!/usr/bin/env bash
# The merge of one minute of side audio into a 200 MB MJPEG AVI, timed against the copy limit
# (cp + sync -f: the bytes copied once and on the disk) and against ffmpeg -c copy + sync -f.
# Each contestant gets a fresh copy of the same source, flushed before its clock starts, and
# the three take turns in every round. "merge" is the merging process's run; "reported" is
# when the merge reported success, before it gave back the replaced video's storage (the
# host hears of it then). "rm" is the removal of such a copy: part of the merge, which
# replaces the video and so gives back the old file's storage, and of neither copy; so
# "merge/(cp+rm)" sets the whole merge against the copy limit of replacing a file (copy it,
# flush it, let the old one go).
#   bench/avi_merge_vs_copy.sh [BUILD_DIR] [ROUNDS]      (default build, 3 rounds)
# TARVO_BENCH_DIR chooses the folder of the files (default: a new one under /tmp); the
# merge and the copies need about 1 GB there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
merge_tool="$build/bench/avi_merge_bench"
[ -x "$merge_tool" ] || { echo "build $merge_tool first" >&2; exit 1; }
dir=${TARVO_BENCH_DIR:-$(mktemp -d /tmp/tarvo-merge-bench-XXXXXX)}
mkdir -p "$dir"
trap 'rm -f "$dir"/cam01* "$dir"/out.avi "$dir"/merge-times "$dir"/merge-rounds' EXIT
rm -f "$dir/merge-rounds"

if [ ! -s "$dir/source.avi" ]; then
  # 112 s of 720p MJPEG at quality 2 with PCM audio: about 200 MB.
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -f lavfi -i sine=sample_rate=8000 -t 112 -c:v mjpeg -q:v 2 -c:a pcm_s16le -ac 1 \
    "$dir/source.avi"
  head -c 960000 /dev/urandom >"$dir/side.raw"  # one minute of 16-bit mono at 8000/s
  ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i "$dir/side.raw" "$dir/side.wav"
fi
echo "source: $(stat -c %s "$dir/source.avi") bytes in $dir"

fresh_copy() {
  rm -f "$dir/cam01.avi" "$dir/cam01.aud" "$dir/out.avi"
  cp "$dir/source.avi" "$dir/cam01.avi"
  cp "$dir/side.raw" "$dir/cam01.aud"
  sync -f "$dir/cam01.avi"
}

seconds() {  # runs "$@" and prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

copy_and_sync() { cp "$dir/cam01.avi" "$dir/out.avi" && sync -f "$dir/out.avi"; }
ffmpeg_and_sync() {
  ffmpeg -nostdin -v error -y -i "$dir/cam01.avi" -i "$dir/side.wav" -map 1:a -map 0:v \
    -c copy "$dir/out.avi" && sync -f "$dir/out.avi"
}
merge() { "$merge_tool" --merge-once "$dir/cam01.avi" >"$dir/merge-times"; }

printf '%-6s %8s %12s %8s %9s %9s %13s %12s %7s %14s\n' round cp+sync ffmpeg+sync merge \
  reported merge/cp reported/cp merge/ffmpeg rm 'merge/(cp+rm)'
for round in $(seq 1 "$rounds"); do
  fresh_copy; cp_s=$(seconds copy_and_sync)
  fresh_copy; ff_s=$(seconds ffmpeg_and_sync)
  fresh_copy; merge_s=$(seconds merge)
  [ ! -e "$dir/cam01.aud" ] || { echo "the merge failed" >&2; exit 1; }
  reported_s=$(cut -d' ' -f1 "$dir/merge-times")
  fresh_copy; rm_s=$(seconds rm "$dir/cam01.avi")
  awk -v r="$round" -v c="$cp_s" -v f="$ff_s" -v m="$merge_s" -v p="$reported_s" -v d="$rm_s" \
    'BEGIN { printf "%-6s %8.3f %12.3f %8.3f %9.3f %9.2f %13.2f %12.2f %7.3f %14.2f\n",
             r, c, f, m, p, m / c, p / c, m / f, d, m / (c + d) }' | tee -a "$dir/merge-rounds"
done
# The median of every column over the rounds, under the table's own widths.
awk 'BEGIN { split("8 12 8 9 9 13 12 7 14", width) }
  { for (i = 2; i <= NF; ++i) column[i, NR] = $i; fields = NF; rounds = NR }
  END { printf "%-6s", "median"
        for (i = 2; i <= fields; ++i) {
          for (k = 1; k <= rounds; ++k) value[k] = column[i, k]
          for (a = 1; a <= rounds; ++a) for (b = a + 1; b <= rounds; ++b)
            if (value[b] < value[a]) { t = value[a]; value[a] = value[b]; value[b] = t }
          half = int((rounds + 1) / 2)
          median = rounds % 2 ? value[half] : (value[half] + value[half + 1]) / 2
          printf " %*.3f", width[i - 1], median
        }
        printf "\n" }' "$dir/merge-rounds"
