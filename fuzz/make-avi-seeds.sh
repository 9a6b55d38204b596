#!/usr/bin/env bash
# Makes the seed files of avi_reader_fuzzer (kept in fuzz/corpus/avi_reader_fuzzer): small
# AVI files from the ffmpeg CLI (MJPEG; MPEG-4 with PCM audio), and ffmpeg's MJPEG frames
# rewritten as a recorder's file with a text stream of 257-byte records, which ffmpeg cannot
# write itself.
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/corpus/avi_reader_fuzzer}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
video=(-f lavfi -t 0.6 -i testsrc2=size=32x24:rate=5)
ffmpeg -nostdin -v error -y "${video[@]}" -c:v mjpeg -q:v 20 -g 2 -f avi "$out/mjpeg.avi"
ffmpeg -nostdin -v error -y "${video[@]}" -f lavfi -t 0.1 -i sine=sample_rate=8000 \
  -c:v mpeg4 -q:v 25 -g 2 -c:a pcm_s16le -ac 1 -f avi "$out/mpeg4_pcm.avi"
ffmpeg -nostdin -v error -y "${video[@]}" -c:v mjpeg -q:v 20 -f mjpeg "$work/frames.mjpeg"
python3 - "$work/frames.mjpeg" "$out/mjpeg_text.avi" <<'PY'
import struct, sys
frames = [b"\xff\xd8" + f for f in open(sys.argv[1], "rb").read().split(b"\xff\xd8") if f]
def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")
def lst(kind, data):
    return b"LIST" + struct.pack("<I", len(data) + 4) + kind + data
def strl(kind, handler, fmt, sample_size=0):
    strh = struct.pack("<4s4sIHHIIIIIIII4h", kind, handler, 0, 0, 0, 0, 1, 5, 0,
                       len(frames), 0, 0, sample_size, 0, 0, 32, 24)
    return lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", fmt))
bitmap = struct.pack("<IiiHH4sIiiII", 40, 32, 24, 1, 24, b"MJPG", 0, 0, 0, 0, 0)
texts = [("Cam 1 2026-12-24 13:00:0%d" % i).encode().ljust(257, b"\0") for i in range(len(frames))]
avih = struct.pack("<14I", 200000, 0, 0, 0x10, len(frames), 0, 2, 0, 32, 24, 0, 0, 0, 0)
hdrl = lst(b"hdrl", chunk(b"avih", avih) + strl(b"vids", b"MJPG", bitmap) +
           strl(b"txts", b"\0\0\0\0", b"TX\0\0"))
movi, index = b"", b""
for i, (frame, text) in enumerate(zip(frames, texts)):
    for cid, data, flags in ((b"00dc", frame, 0x10 if i % 2 == 0 else 0), (b"01tx", text, 0)):
        index += cid + struct.pack("<III", flags, 4 + len(movi), len(data))
        movi += chunk(cid, data)
body = b"AVI " + hdrl + lst(b"movi", movi) + chunk(b"idx1", index)
open(sys.argv[2], "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
ls -l "$out"
