#!/usr/bin/env bash
# The play command on a live SRT stream with loss: the independent peer
# sends the MPEG-TS fixture at its own bit rate (real time) through a relay
# that drops 2 % of the datagrams each way. The play must show every
# picture of a plain decode of the file (same checksums, same order), print its events, first picture and A/V line, and
# its SRT statistics must show losses and NAKs, repaired by the peer's
# retransmissions: nothing dropped (a dropped message would change or
# lose a picture; the engine's properties carry no drop count).
# The receiver latency is 200 ms as a user would set it; losses are
# repaired within it even on a loaded machine (loopback round trips).
#   srt_play_command_test.sh MORVU_PLAY MORVU_PEER FIXTURE_DIR
set -uo pipefail
play=$1 peer=$2 fixtures=$3
ts="$fixtures/av.ts"
work=$(mktemp -d)
pids=()
trap 'for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

# port_of FILE: the port of the URL a peer prints first (waits up to 10 s).
port_of() {
  for _ in $(seq 200); do [ -s "$1" ] && break; sleep 0.05; done
  sed -n '1s/.*://p' "$1"
}

# The reference: the file played with every picture shown.
timeout 60 "$play" "$ts" --out "$work/file" --checksums "$work/file.sum" >"$work/file.out" 2>&1 ||
  { bad "plain play of $ts"; tail -20 "$work/file.out"; exit 1; }

# Payload bit rate of the file over its 3 s.
rate=$(( $(stat -c %s "$ts") * 8 / 3 ))
"$peer" srt --listen 0 --file "$ts" --rate "$rate" --seconds 40 >"$work/peer.out" 2>"$work/peer.err" &
pids+=($!); peer_pid=$!
peer_port=$(port_of "$work/peer.out")
"$peer" udp-relay "$peer_port" --loss 2 --back-loss 2 --seed 5 --seconds 40 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!); relay_pid=$!
relay_port=$(port_of "$work/relay.out")
[ -n "$peer_port" ] && [ -n "$relay_port" ] || { bad "the peer or the relay did not start"; exit 1; }

url="srt://127.0.0.1:$relay_port?streamid=live/a&latency=200000"
timeout 60 "$play" "$url" --out "$work/srt" --checksums "$work/srt.sum" >"$work/play.out" 2>"$work/play.err"
status=$?
# The peer ends after its linger; the relay on the signal, with its counts.
wait "$peer_pid" 2>/dev/null
kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null
tr '\r' '\n' <"$work/play.out" >"$work/play.txt"
echo "--- play (exit $status)"; tail -30 "$work/play.txt"; tail -5 "$work/play.err"
echo "--- peer"; cat "$work/peer.err"; echo "--- relay"; cat "$work/relay.err"

if grep -q -E 'Sanitizer|runtime error' "$work/play.err"; then bad "sanitizer report"; fi
# The stream ends with the peer's shutdown: the input's end comes first;
# the engine then reports the gone socket as an error (exit 1) or ends (0).
[ "$status" = 0 ] || [ "$status" = 1 ] || bad "exit status $status"
grep -q "end of input" "$work/play.txt" || bad "no end of input: it did not play to the peer's end"
for text in "first picture shown" "first audio played" "^first picture: " "last A/V difference: "; do
  grep -q -- "$text" "$work/play.txt" || bad "no \"$text\" in the output"
done
grep -q "port $peer_port: streamid live/a$" "$work/peer.err" || bad "the peer did not see the stream id live/a"

read -r _ lost naks < <(sed -n 's/^srt: [0-9]* packets received, \([0-9]*\) lost, \([0-9]*\) NAKs sent.*/x \1 \2/p' "$work/play.txt")
retrans=$(sed -n 's/.* \([0-9]*\) retransmitted.*/\1/p' "$work/peer.err")
back_dropped=$(sed -n 's/.*to client: [0-9]* forwarded, \([0-9]*\) dropped.*/\1/p' "$work/relay.err")
[ "${back_dropped:-0}" -gt 0 ] || bad "the relay dropped nothing towards the player"
[ "${lost:-0}" -gt 0 ] || bad "the statistics show no loss (${lost:-none})"
[ "${retrans:-0}" -gt 0 ] || bad "the peer retransmitted nothing"
[ "${naks:-0}" -gt 0 ] || bad "the statistics show no NAK sent"

if ! cmp -s "$work/file.sum" "$work/srt.sum"; then
  bad "the shown pictures differ from a plain decode ($(wc -l <"$work/srt.sum") vs $(wc -l <"$work/file.sum"))"
  diff "$work/file.sum" "$work/srt.sum" | head -10
fi
[ -s "$work/srt.sum" ] || bad "no picture shown"
[ $fail = 0 ] && echo "ok   srt play with loss: $(wc -l <"$work/srt.sum") pictures, $lost lost, $retrans retransmitted"
exit $fail
