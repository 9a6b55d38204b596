#!/usr/bin/env bash
# Builds the fuzz targets (HQM and talk-back messages, the AVI reader) with clang in a build folder of their own and runs each one for
# a bounded time. Exits non-zero when any target crashed, leaked or tripped a sanitizer;
# the input that did it is kept as BUILD/<target>-crash-* and the report in BUILD/<target>.log.
#   scripts/run-fuzzers.sh [SECONDS]     (default 30 s per target)
# TARVO_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz).
set -euo pipefail
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVO_FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target tarvo_fuzzers

status=0
for target in "$build_dir"/fuzz/*_fuzzer; do
  name=$(basename "$target")
  corpus="$build_dir/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # Seeds kept in the repository (fuzz/corpus/NAME) are read, never written.
  seeds=()
  if [ -d "$root/fuzz/corpus/$name" ]; then
    seeds=("$root/fuzz/corpus/$name")
  fi
  # -max_len covers the longest body a reader accepts into its area (a 10240-byte play
  # reply), and for AVI files the seeds with room to grow.
  max_len=12000
  case "$name" in
    avi_*) max_len=65536 ;;
  esac
  echo "== $name: ${seconds} s"
  if ! "$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$build_dir/$name-" "$corpus" "${seeds[@]}" 2>"$build_dir/$name.log"; then
    echo "!! $name failed; its report:" >&2
    tail -n 60 "$build_dir/$name.log" >&2
    status=1
    continue
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)' \
    "$build_dir/$name.log" || true
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found failures" >&2
fi
exit $status
