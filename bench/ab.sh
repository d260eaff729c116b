#!/usr/bin/env bash
# bench/ab.sh BINARY_A BINARY_B [URL_PATH] : two quillmoor builds, same load, taking turns.
#
# For judging one change: both binaries run at once on the server cores, and wrk alternates
# between them for ROUNDS rounds at each connection count; prints req/s, p99 and server CPU per
# request for every run and the median ratio B/A. Loopback only, every run bounded by DURATION.
#   SERVER_CORES=0-3  WRK_CORES=4-14  WRK_THREADS=(nproc - 4)  ROUNDS=5  DURATION=3  CONNS="64 512"
#   HEADER=  (e.g. "HX-Request: true")
set -euo pipefail
A=$1 B=$2 URLPATH=${3:-/}
SERVER_CORES=${SERVER_CORES:-0-3}
WRK_CORES=${WRK_CORES:-4-$(( $(nproc) - 1 ))}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-3}
CONNS=${CONNS:-"64 512"}
HEADER=${HEADER:-}
WRK_THREADS=${WRK_THREADS:-$(( $(nproc) - 4 ))}
source "$(dirname "$0")/../tests/support/server.sh"
PA=$(free_port)
PB=$(free_port)
while [ "$PB" = "$PA" ]; do PB=$(free_port); done
WORK=$(mktemp -d /tmp/qm-ab.XXXXXX)
cleanup() {
  for f in "$WORK"/*.pid; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$PA taskset -c "$SERVER_CORES" "$A" >/dev/null 2>&1 & echo $! >"$WORK/a.pid"
PORT=$PB taskset -c "$SERVER_CORES" "$B" >/dev/null 2>&1 & echo $! >"$WORK/b.pid"
wait_answering "$PA" "$(cat "$WORK/a.pid")" && wait_answering "$PB" "$(cat "$WORK/b.pid")" ||
  { echo "ab: a server did not come up" >&2; exit 1; }
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat; }
hdr=(); [ -n "$HEADER" ] && hdr=(-H "$HEADER")
for c in $CONNS; do
  t=$WRK_THREADS; [ "$t" -gt "$c" ] && t=$c
  ratios=()
  for r in $(seq "$ROUNDS"); do
    line="c=$c round $r:"
    rate=()
    for side in a b; do
      port=$PA; [ $side = b ] && port=$PB
      pid=$(cat "$WORK/$side.pid")
      before=$(ticks "$pid")
      out=$(taskset -c "$WRK_CORES" wrk --latency -t"$t" -c"$c" -d"${DURATION}s" "${hdr[@]}" "http://127.0.0.1:$port$URLPATH")
      after=$(ticks "$pid")
      rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
      p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
      reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
      cpu=$(python3 -c "print(f'{($after - $before) / $(getconf CLK_TCK) / $reqs * 1e6:.2f}')")
      line="$line  $side ${rps} req/s p99 $p99 ${cpu}µs/req"
      rate+=("$rps")
    done
    ratios+=("$(python3 -c "print(${rate[1]} / ${rate[0]})")")
    echo "$line"
  done
  list=$(IFS=,; echo "${ratios[*]}")
  echo "c=$c median B/A req/s: $(python3 -c "import statistics; print(f'{statistics.median([$list]):.3f}')")"
done
