#!/usr/bin/env bash
# CI step: runs the demo as `make demo` does (bash scripts/demo.sh BUILD_DIR) on a machine
# with no sound device, and checks what it made.
#   bash scripts/check-demo.sh [BUILD_DIR]      (default: build; built first if needed)
# No sound device is forced: TARVO_AUDIO_OUT and TARVO_AUDIO_IN unset, and a HOME whose
# .asoundrc points ALSA's default device at a card that does not exist, so the default
# device fails to open as on a machine without a card. Checks: the demo exits 0 within the
# time limit; demo-playback.wav holds speech (length and RMS level by sox); the server's
# talk-back WAV holds the 440 Hz tone (sox's frequency estimate); the AVI copy holds PCM
# audio and video (ffprobe).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
time_limit=60

fail() {
  echo "check-demo: FAILED: $*" >&2
  exit 1
}

if [[ ! -x $build_dir/apps/tarvo/tarvo || ! -x $build_dir/apps/tarvo-server/tarvo-server ]]; then
  cmake -S . -B "$build_dir"
  cmake --build "$build_dir" -j "$(nproc)" --target tarvo tarvo-server
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat > "$home/.asoundrc" << 'ASOUND'
pcm.!default { type hw card 99 device 0 }
ctl.!default { type hw card 99 }
ASOUND
out_dir=$build_dir/demo
rm -rf "$out_dir"

started=$(date +%s)
status=0
env -u TARVO_AUDIO_OUT -u TARVO_AUDIO_IN -u PULSE_SERVER HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  timeout --signal=INT --kill-after=10 "$time_limit" bash scripts/demo.sh "$build_dir" \
  | tee "$home/demo.log" || status=$?
elapsed=$(($(date +%s) - started))
echo "check-demo: the demo took ${elapsed} s, exit status $status"
[[ $status -eq 0 ]] || fail "the demo's exit status is $status"
((elapsed < time_limit)) || fail "the demo took ${elapsed} s (limit ${time_limit} s)"
grep -q "no sound output device opens" "$home/demo.log" \
  || fail "the demo did not find the default output device missing"
grep -q "talk-back sends a 440 Hz tone" "$home/demo.log" \
  || fail "the demo did not fall back to the tone for talk-back"
grep -q "^All 6 steps worked" "$home/demo.log" || fail "the summary does not say that all steps worked"

# sox's stat: a field of its report, as a number.
stat_field() {
  sox "$1" -n stat 2>&1 | awk -F: -v name="$2" '$1 ~ name { gsub(/ /, "", $2); print $2 }'
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
between() { awk -v a="$1" -v low="$2" -v high="$3" 'BEGIN { exit !(a >= low && a <= high) }'; }

playback=$out_dir/demo-playback.wav
[[ -f $playback ]] || fail "$playback is missing"
length=$(stat_field "$playback" "Length")
rms=$(stat_field "$playback" "RMS *amplitude")
echo "check-demo: $playback: $length s, RMS amplitude $rms"
at_least "$length" 3.5 || fail "$playback lasts $length s, less than the recording's speech"
at_least "$rms" 0.02 || fail "$playback is near silent (RMS amplitude $rms)"

talkback=$out_dir/demo-talkback.wav
[[ -f $talkback ]] || fail "$talkback is missing"
length=$(stat_field "$talkback" "Length")
frequency=$(stat_field "$talkback" "Rough *frequency")
echo "check-demo: $talkback: $length s, rough frequency $frequency Hz"
at_least "$length" 1.5 || fail "the server heard only $length s of talk-back"
between "$frequency" 420 460 || fail "the talk-back audio is at $frequency Hz, not the 440 Hz tone"

avi=$out_dir/demo-clip.avi
streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels \
  -of compact=p=0 "$avi")
echo "check-demo: $avi: $(echo "$streams" | tr '\n' ' ')"
grep -q "codec_name=pcm_s16le|codec_type=audio|sample_rate=8000|channels=1" <<< "$streams" \
  || fail "$avi holds no 8000 Hz mono PCM audio stream"
grep -q "codec_type=video" <<< "$streams" || fail "$avi holds no video stream"
echo "check-demo: OK"
