#!/usr/bin/env bash
# Installs the Debian packages Tarvo builds, tests and runs with. This is the one list of
# them; it installs only what is missing and does nothing when everything is present.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config clang clang-format libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # codecs (Debian's FFmpeg brings libmp3lame and libgsm)
  libavcodec-dev libavutil-dev libswresample-dev
  # speaker and microphone, and the ALSA file plugin used by the device tests
  libasound2-dev libasound2-plugins alsa-utils
  # command line and JSON
  libcli11-dev nlohmann-json3-dev
  # HTTP and WebSocket of the web bridge (Boost.Beast over Boost.Asio, header-only)
  libboost-dev
  # the browser tests of the web page: Chromium, driven from Node (its npm) by puppeteer-core
  chromium nodejs
  # independent decoders and parsers that tests cross-check against; speech for the demo
  ffmpeg sox espeak-ng
)

# Debian's nodejs comes without npm; a NodeSource nodejs brings its own (and conflicts with
# Debian's npm package).
if ! command -v npm > /dev/null; then
  packages+=(npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' JavaScript packages (puppeteer-core, which downloads no browser), as
# package-lock.json pins them; again only when missing or older than the lock file.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "Installing the browser tests' npm packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
fi
