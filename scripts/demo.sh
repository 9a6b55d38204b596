#!/usr/bin/env bash
# Runs the demo. Until the recording-server demo exists this shows the script host's help.
set -euo pipefail
build_dir=${1:-build}
echo "The full demo is not built yet; showing what 'tarvo host' (the script host) offers:"
"$build_dir/apps/tarvo/tarvo" host --help
