#!/usr/bin/env bash
# The play command's exit status tells how the play ended.
#   play_command_test.sh MORVU_PLAY FIXTURE_DIR
set -uo pipefail
play=$1 fixtures=$2
work=$(mktemp -d)
trap 'kill $listener 2>/dev/null; rm -rf "$work"' EXIT
fail=0

# expect NAME STATUS TEXT ARGS...: runs the command, checks its status and
# that its standard error holds TEXT (and no sanitizer report).
expect() {
  local name=$1 want=$2 text=$3 got
  shift 3
  timeout 60 "$play" "$@" --out "$work/out" >"$work/stdout" 2>"$work/stderr"
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit status $got, expected $want"; cat "$work/stderr" | tail -20; fail=1
  elif [ -n "$text" ] && ! grep -q -- "$text" "$work/stderr"; then
    echo "FAIL $name: no \"$text\" in its messages"; tail -20 "$work/stderr"; fail=1
  elif grep -q -E 'Sanitizer|runtime error' "$work/stderr"; then
    echo "FAIL $name: sanitizer report"; grep -A20 -E 'Sanitizer|runtime error' "$work/stderr" | head -40; fail=1
  else
    echo "ok   $name (exit $got)"
  fi
}

expect played_to_end 0 "" "$fixtures/av.mp4"
expect time_limit_while_playing 3 "before the end" "$fixtures/av.mp4" --seconds 1
expect nothing_decoded 1 "without a decoded picture or sample" "$fixtures/hostile/flac_no_frames.flac"
expect error 1 "playback failed" "$fixtures/hostile/garbage.bin"
# A failed open frees everything (LeakSanitizer in the ASan build).
expect failed_open 1 "" "zandel://garbage"

# A source that connects and then sends nothing: the time limit stops it
# before anything was shown.
port_file="$work/port"
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
conns = []
while True:
    c, _ = s.accept(); conns.append(c)
' "$port_file" &
listener=$!
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
expect silent_source 1 "before anything was shown" "tcp://127.0.0.1:$(cat "$port_file")" --seconds 1

exit $fail
