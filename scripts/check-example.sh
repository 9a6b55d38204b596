#!/usr/bin/env bash
# CI step: installs Tarvo as a user would and builds the C++ host of examples/ against the
# installed package, then runs it against a demo recording server.
#   bash scripts/check-example.sh [BUILD_DIR]      (default: build; built first if needed)
# Checks: `cmake --install` into a temporary prefix; the installed `tarvo regsvr` and
# `unregsvr` find and (un)register the installed module; examples/ configures with
# CMAKE_PREFIX_PATH=<prefix> (find_package(Tarvo) gives Tarvo::tarvo) and builds; the same
# source also builds from the pkg-config file alone, and again with GLib's TRUE and FALSE
# macros defined before "tarvo/tarvo.h"; the package's include path is include/ alone (no
# generic folder such as common/ or platform/ reaches the host); the example host, five lines
# over tarvo::Control, plays 3 s of the server's generated recording into a WAV file and
# exits 0 after the end of data.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

fail() {
  echo "check-example: FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B "$build_dir" > /dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"
echo "check-example: installed into $prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')
[[ -f $prefix/include/tarvo/tarvo.h ]] || fail "no include/tarvo/tarvo.h installed"
[[ -x $prefix/bin/tarvo && -x $prefix/bin/tarvo-server ]] || fail "tarvo and tarvo-server not installed"
# The completion and the man pages, generated from the --help texts.
completion=$prefix/share/bash-completion/completions/tarvo
[[ -f $completion ]] || fail "no bash completion installed"
# shellcheck disable=SC1090  # the installed file
words=$(source "$completion" && COMP_WORDS=(tarvo play --js) COMP_CWORD=2 && _tarvo && echo "${COMPREPLY[*]}")
[[ $words == --json ]] || fail "the completion of 'tarvo play --js' is '$words', not --json"
for page in tarvo tarvo-play tarvo-list tarvo-talk; do
  man -l "$prefix/share/man/man1/$page.1" 2> /dev/null | grep -q "Examples:" \
    || fail "the man page $page.1 is missing or holds no examples"
done

# The installed command finds the installed module (lib/libtarvo.so) and registers it.
if [[ -f $prefix/lib/libtarvo.so ]]; then
  registry=$work/registry.json
  TARVO_REGISTRY=$registry "$prefix/bin/tarvo" regsvr > "$work/regsvr.log" 2>&1 \
    || { cat "$work/regsvr.log"; fail "the installed tarvo regsvr cannot register the installed module"; }
  grep -q "HQMAudio_v7000" "$registry" || fail "the registry holds no HQMAudio_v7000 after regsvr"
  TARVO_REGISTRY=$registry "$prefix/bin/tarvo" unregsvr > "$work/regsvr.log" 2>&1 \
    || { cat "$work/regsvr.log"; fail "the installed tarvo unregsvr fails"; }
  echo "check-example: the installed tarvo registers and unregisters lib/libtarvo.so"
fi

# The CMake package.
cmake -S examples -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" \
  || { cat "$work/configure.log"; fail "examples/ does not configure against the package"; }
cmake --build "$work/example-build" > "$work/build.log" \
  || { cat "$work/build.log"; fail "examples/ does not build against the package"; }

# The pkg-config file, with nothing but its flags (and a run path, as for any library
# installed outside the system's folders).
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs tarvo) || fail "pkg-config does not find tarvo.pc"
libdir=$(pkg-config --variable=libdir tarvo)
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++20 -o "$work/tarvo_example_pc" examples/tarvo_example.cpp $pc_flags \
  "-Wl,-rpath,$libdir" || fail "examples/tarvo_example.cpp does not build with pkg-config's flags"

# Nothing but include/ on the include path, and nothing generic at its top.
for flag in $pc_flags; do
  case $flag in
    -I*/include/tarvo*) fail "pkg-config puts $flag on the host's include path" ;;
  esac
done
for folder in common module platform; do
  [[ ! -e $prefix/include/$folder ]] || fail "the package installs include/$folder"
done
# A GLib or GStreamer host has TRUE and FALSE as macros before it includes the control.
printf '#define FALSE (0)\n#define TRUE (!FALSE)\n' > "$work/glib_macros.h"
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++20 -Wall -Wextra -Werror -include "$work/glib_macros.h" -o "$work/tarvo_example_glib" \
  examples/tarvo_example.cpp $pc_flags "-Wl,-rpath,$libdir" \
  || fail "examples/tarvo_example.cpp does not build with TRUE and FALSE defined first"
# The host's own part, from the control's creation to the pump loop: five statements.
host_lines=$(sed -n '/tarvo::Control control(events);/,/control.Pump(/p' examples/tarvo_example.cpp \
  | grep -o ';' | wc -l)
[[ $host_lines -le 5 ]] || fail "the example host takes $host_lines statements, not five"

# A demo recording server on a free port; its first line names the port.
export TARVO_PASSWORD=example-pw
"$prefix/bin/tarvo-server" --listen 127.0.0.1:0 > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "^HQM listening on" "$work/server.log" && break
  sleep 0.1
done
port=$(sed -n 's/^HQM listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.log" | head -1)
[[ -n $port ]] || { cat "$work/server.log"; fail "tarvo-server named no port"; }

for example in "$work/example-build/tarvo_example" "$work/tarvo_example_pc" "$work/tarvo_example_glib"; do
  wav=$work/$(basename "$example").wav
  status=0
  TARVO_AUDIO_OUT=wav:$wav timeout 60 "$example" 127.0.0.1 "$port" admin 20240229 100000 100003 \
    > "$work/example.log" 2>&1 || status=$?
  sed 's/^/  /' "$work/example.log"
  [[ $status -eq 0 ]] || fail "$(basename "$example") exited with status $status"
  for event in 11 12 13; do
    grep -q "^HQMEvent $event " "$work/example.log" \
      || fail "$(basename "$example") printed no HQMEvent $event"
  done
  length=$(sox "$wav" -n stat 2>&1 | awk -F: '$1 ~ /Length/ { gsub(/ /, "", $2); print $2 }')
  awk -v a="$length" 'BEGIN { exit !(a >= 2.5) }' \
    || fail "$(basename "$example") played $length s, not the 3 s asked for"
  echo "check-example: $(basename "$example") played $length s"
done
echo "check-example: OK"
