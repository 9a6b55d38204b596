#!/usr/bin/env bash
# Runs the demo with the programs of a build folder: `bash scripts/demo.sh [BUILD_DIR] [tarvo
# demo options]`. `make demo` calls it after building. The demo starts the demo recording
# server on loopback, then connects, lists, plays, saves an AVI copy and talks back as a host
# of the control does; its results go to BUILD_DIR/demo/. Exit status: the demo's (0 when
# every step worked).
set -euo pipefail
build_dir=${1:-build}
shift $(($# > 0 ? 1 : 0))
tarvo="$build_dir/apps/tarvo/tarvo"
if [[ ! -x $tarvo || ! -x $build_dir/apps/tarvo-server/tarvo-server ]]; then
  echo "demo.sh: $build_dir holds no built tarvo and tarvo-server; run 'make demo'" >&2
  exit 1
fi
for tool in espeak-ng sox ffmpeg ffprobe; do
  if ! command -v "$tool" > /dev/null; then
    echo "demo.sh: $tool is missing; run 'bash scripts/install-deps.sh'" >&2
    exit 1
  fi
done
# exec: a Ctrl-C reaches the demo itself, which ends everything it started.
exec "$tarvo" demo --out-dir "$build_dir/demo" "$@"
