#!/usr/bin/env bash
# SRT receive benchmark on loopback, in one run:
# - the raw-UDP ceiling: `morvu-peer srt` sending as fast as its loop goes
#   into a plain UDP receiver (same sender loop, no SRT receive side);
# - goodput of the stack as a caller at rising send rates, direct (0 % loss);
# - 0.1 %, 1 % and 5 % random loss through `morvu-peer udp-relay` (5 ms each
#   way) at 20 Mbit/s with 120 ms latency: unrecovered messages, dropped and
#   retransmitted packets;
# - delivery latency p50/p99 from the send time in each message to the
#   return of recvmsg, against the 120 ms latency;
# - receiver CPU seconds per Mbit/s (stack and raw receiver; sender and
#   relay run in their own processes);
# - connect time in RTTs through a 20 ms relay delay each way.
#   bench/srt_receive_bench.sh            MORVU_BENCH_SECONDS=N (default 5)
# The stack asks for a 12 MB UDP receive buffer, which net.core.rmem_max
# caps: run as root, the script raises it for the run and restores it.
# Targets: >= 500 Mbit/s at 0 % loss; no unrecovered loss at 5 % with
# 120 ms latency at 20 Mbit/s. 8192 packets x 1316 bytes per 120 ms (about
# 718 Mbit/s) bounds what a gap may hold back with the default window.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"
cmake --preset default >/dev/null
cmake --build --preset default --target morvu-peer srt-receive-bench >/dev/null
build="$here/build/default"
peer="$build/tools/peers/morvu-peer"
rb="$build/bench/srt-receive-bench"
secs=${MORVU_BENCH_SECONDS:-5}

tmp=$(mktemp -d)
pids=()
rmem_orig=$(cat /proc/sys/net/core/rmem_max)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$(id -u)" = 0 ]; then sysctl -qw net.core.rmem_max="$rmem_orig" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
if [ "$(id -u)" = 0 ]; then sysctl -qw net.core.rmem_max=$((12 << 20)); fi
echo "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max) (was $rmem_orig); load $(cut -d' ' -f1-3 /proc/loadavg)"

# start NAME COMMAND...: runs it in the background, waits for its first
# output line (the URL) and prints the port from it.
start() {
  local name=$1; shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do
    if [ -s "$tmp/$name.out" ]; then sed -E 's/.*:([0-9]+)$/\1/' "$tmp/$name.out" | head -1; return; fi
    sleep 0.02
  done
  echo "bench: $name did not start" >&2; cat "$tmp/$name.err" >&2; exit 1
}
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }   # KEY < line

printf '\n%-34s %10s %9s %9s %9s %12s %s\n' case Mbit/s p50_ms p99_ms missing CPUs/Mbit/s notes

# Raw UDP ceiling: the sender unthrottled (10 Gbit/s asked).
n=$((secs * 200000))
port=$(start rawpeer "$peer" srt --listen 0 --rate 10000000000 --messages "$n")
line=$("$rb" raw "$port" "$((secs * 10))")
stop_all
printf '%-34s %10s %9s %9s %9s %12s %s\n' "raw UDP receiver, sender unthrottled" \
  "$(field goodput_mbps <<<"$line")" - - - "$(field cpu_s_per_mbps <<<"$line")" \
  "datagrams=$(field received <<<"$line") udp_rcvbuf_effective=$(field udp_rcvbuf_effective <<<"$line")"

# srt_case NAME RATE_BPS LOSS_PERCENT DELAY_MS: the stack receiving N s.
srt_case() {
  local name=$1 rate=$2 loss=$3 delay=$4
  local pps=$((rate / (1316 * 8)))
  local n=$((pps * secs))
  local pport port
  pport=$(start peer "$peer" srt --listen 0 --rate "$rate" --messages "$n")
  port=$pport
  if [ "$loss" != 0 ] || [ "$delay" != 0 ]; then
    port=$(start relay "$peer" udp-relay "$pport" --seed 5 --back-loss "$loss" --delay "$delay" --back-delay "$delay")
  fi
  line=$("$rb" srt "$port" "$n" 120) || { echo "bench: $name failed" >&2; cat "$tmp/peer.err" >&2; exit 1; }
  stop_all
  printf '%-34s %10s %9s %9s %9s %12s %s\n' "$name" "$(field goodput_mbps <<<"$line")" \
    "$(field p50_ms <<<"$line")" "$(field p99_ms <<<"$line")" "$(field missing <<<"$line")" \
    "$(field cpu_s_per_mbps <<<"$line")" \
    "dropped=$(field dropped <<<"$line") retrans=$(field retrans <<<"$line") bad=$(field bad <<<"$line") rtt_ms=$(field rtt_ms <<<"$line") connect_rtts=$(field connect_rtts <<<"$line")"
}

for r in 100 300 500 700 900; do
  srt_case "SRT direct, 0 % loss, $r Mbit/s sent" $((r * 1000000)) 0 0
done
for l in 0.1 1 5; do
  srt_case "SRT relay 5 ms, $l % loss, 20 Mbit/s" 20000000 "$l" 5
done
srt_case "SRT relay 20 ms, connect" 2000000 0 20
