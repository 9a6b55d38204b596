#!/usr/bin/env bash
# CI step: the README's quick start, run as a user runs it against tarvo-server, checked
# against what the README says it does.
#   bash scripts/check-readme.sh [BUILD_DIR]      (default: build; built first if needed)
# The sh blocks of "Play from a server", "Talk back" and "Script it through `tarvo host`" run
# command by command in one shell (so `export` and the server started with `&` carry on),
# then the Python block. Four things differ from a user's terminal, and only these: the
# ports 5000 and 5001 become free ones (CI machines share ports); `build/` is BUILD_DIR;
# the machine has no sound card, so TARVO_AUDIO_OUT=null and TARVO_AUDIO_IN=tone:300 stand
# in for the speaker and the microphone; and a command that starts the server with `&` is
# followed by a wait for its port, which a person typing the next line gives it anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${1:-build}
[[ $build_dir == /* ]] || build_dir=$root/$build_dir

fail() {
  echo "check-readme: FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d)
cleanup() {
  local jobs
  jobs=$(jobs -p)
  if [[ -n $jobs ]]; then
    # shellcheck disable=SC2086  # the job ids are words
    kill $jobs 2> /dev/null || true
    wait 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $build_dir/apps/tarvo/tarvo ]] || { cmake -S . -B "$build_dir" > /dev/null && cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
hqm_port=$(free_port)
talkback_port=$(free_port)

# The code blocks of language $2 in the README's section $1, with the four changes above.
blocks() {
  awk -v heading="$1" -v language="$2" '
    $0 == heading { inside = 1; next }
    inside && /^##/ { exit }
    inside && $0 == "```" language { code = 1; next }
    inside && code && $0 == "```" { code = 0; next }
    inside && code { print }' README.md |
    sed -e "s#127\.0\.0\.1:5000#127.0.0.1:$hqm_port#g" -e "s#127\.0\.0\.1:5001#127.0.0.1:$talkback_port#g" \
      -e "s#, 5000\]#, $hqm_port]#g" -e "s#\"build/#\"$build_dir/#g" -e "s#^build/#$build_dir/#" \
      -e "s#| build/#| $build_dir/#g"
}

# The shell commands of those blocks: continuation lines joined, comments dropped.
commands=()
for section in "### Play from a server" "### Talk back" '### Script it through `tarvo host`'; do
  command=""
  while IFS= read -r line; do
    if [[ $line == *\\ ]]; then
      command+="${line%\\} "
      continue
    fi
    command+=$line
    command=${command%%  #*}
    [[ -n ${command// /} ]] && commands+=("$command")
    command=""
  done < <(blocks "$section" sh)
done
(( ${#commands[@]} >= 8 )) || fail "found ${#commands[@]} commands in the quick start, expected at least 8"
blocks '### Script it through `tarvo host`' python > "$work/loop.py"
[[ -s $work/loop.py ]] || fail "no Python block in the quick start"

export TARVO_AUDIO_OUT=null TARVO_AUDIO_IN=tone:300
cd "$work"
for i in "${!commands[@]}"; do
  command=${commands[$i]}
  echo "check-readme: \$ $command"
  status=0
  eval "$command" > "out.$i" 2> "err.$i" || status=$?
  echo "$status" > "status.$i"
  if [[ $command == *"&" ]]; then
    for _ in $(seq 100); do
      grep -q "^HQM listening on" "out.$i" && break
      sleep 0.1
    done
    grep -q "^HQM listening on 127.0.0.1:$hqm_port" "out.$i" || { cat "out.$i" "err.$i"; fail "the server did not start"; }
  fi
done

# What the README says each command does.
expect() {
  local pattern=$1 what=$2 found=""
  for i in "${!commands[@]}"; do
    [[ ${commands[$i]} == *"$pattern"* ]] || continue
    found=$i
    [[ $(cat "status.$i") == 0 ]] || { cat "out.$i" "err.$i"; fail "\"${commands[$i]}\" exited with $(cat "status.$i")"; }
    "$what" "$i" || { cat "out.$i" "err.$i"; fail "\"${commands[$i]}\" did not do what the README says"; }
  done
  [[ -n $found ]] || fail "the README has no command with \"$pattern\""
}
lists_recordings() { grep -qE "from 10:00:00 to 11:00:00 UTC at 127.0.0.1:$hqm_port: [0-9]+ recordings?$" "out.$1"; }
plays_to_the_end() { grep -qx "HQMEvent 13 (end of data)" "out.$1"; }
json_events() { python3 -c '
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
assert any(o.get("event") == "HQMEvent" and o["name"] == "end of data" for o in objects)
' "out.$1"; }
talks() { grep -q "stopped after 5 s" "err.$1"; }
host_answers() { grep -q '"id":2' "out.$1"; }

expect "list --server" lists_recordings
expect "--to 10:00:30" plays_to_the_end
expect "--to 100030 --out clip.wav" plays_to_the_end
expect "--json" json_events
expect "talk --server" talks
expect "tarvo host" host_answers
length=$(sox clip.wav -n stat 2>&1 | awk -F: '$1 ~ /Length/ { gsub(/ /, "", $2); print $2 }')
awk -v a="$length" 'BEGIN { exit !(a >= 4.5 && a <= 6.5) }' \
  || fail "clip.wav holds $length s, not the 5 s of the last play"

# The Python loop plays ten seconds and stops on the end of data with status 0.
export TARVO_PASSWORD=1234
status=0
timeout 60 python3 loop.py > loop.out 2>&1 || status=$?
[[ $status == 0 ]] || { cat loop.out; fail "the README's Python loop exited with $status"; }
grep -qx "end of data" loop.out || { cat loop.out; fail "the Python loop did not stop at the end of data"; }
# And it stops on a failure too: a server that refuses the login (HQMEvent 2).
sed -i "s/os.environ\[\"TARVO_PASSWORD\"\]/\"not-the-password\"/" loop.py
status=0
timeout 60 python3 loop.py > loop.out 2>&1 || status=$?
[[ $status == 1 ]] || { cat loop.out; fail "the Python loop exited with $status after a refused login, not 1"; }
grep -qx "the link failed" loop.out || { cat loop.out; fail "the Python loop did not name the failure"; }
echo "check-readme: OK (${#commands[@]} commands and the Python loop)"
