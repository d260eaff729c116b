#!/usr/bin/env bash
# Three instances on loopback behind haproxy, under a steady load through it, in three phases:
#   steady    nothing happens;
#   rolling   each instance in turn gets SIGTERM, and once it has ended a new process takes its
#             port; the next waits until haproxy's health check sees the new one up;
#   sigkill   one instance is killed with SIGKILL.
# Prints the requests and the failed ones of each phase (a failure: no answer, an answer cut
# short, or a status other than 200). Everything it starts it ends by PID.
#   scripts/cluster.sh [BINARY]     default build/release/quillmoor
# CLUSTER_CLIENTS (default 4) load loops run, and CLUSTER_SLOW_CLIENTS (default 4) slow readers;
# each phase other than rolling lasts CLUSTER_PHASE_SECONDS (default 3). CLUSTER_RETRY=0 leaves
# haproxy's retries out, to show what they cover.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/quillmoor}")
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
clients=${CLUSTER_CLIENTS:-4}
slow_clients=${CLUSTER_SLOW_CLIENTS:-4}
phase_seconds=${CLUSTER_PHASE_SECONDS:-3}
retry_lines=$'    retries 3\n    option redispatch 1\n    retry-on conn-failure empty-response'
[[ ${CLUSTER_RETRY:-1} == 0 ]] && retry_lines="    retries 0"
[[ -x $bin ]] || { echo "cluster: no binary at $bin (build it first)" >&2; exit 2; }
[[ -x $haproxy ]] || { echo "cluster: haproxy missing (scripts/setup.sh --test installs it)" >&2; exit 2; }

dir=$(mktemp -d /tmp/qm-cluster-XXXXXX)
declare -A live=()  # PIDs started here and not yet reaped
cleanup() {
  for p in "${!live[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${!live[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# free_port: from below the ephemeral range, so no outgoing connection of haproxy's takes an
# instance's port while that instance restarts.
source tests/support/server.sh

take_port front
take_port stats
ports=()
for i in 0 1 2; do take_port p; ports+=("$p"); done

inst_pid=()
start_instance() {  # index
  PORT=${ports[$1]} "$bin" >/dev/null 2>>"$dir/q$1.log" &
  inst_pid[$1]=$!
  live[$!]=1
  local deadline=$((SECONDS + 20))
  until curl -sf -o /dev/null "http://127.0.0.1:${ports[$1]}/robots.txt"; do
    ((SECONDS < deadline)) || { echo "cluster: instance $1 did not start" >&2; exit 1; }
    sleep 0.02
  done
}
# Ends instance index with signal; its exit status goes to stopped_status.
stop_instance() {
  local pid=${inst_pid[$1]}
  kill "-$2" "$pid"
  stopped_status=0
  wait "$pid" || stopped_status=$?
  unset "live[$pid]"
}

# haproxy's view of a server: UP, DOWN, ...
server_state() {
  curl -s "http://127.0.0.1:$stats/;csv" | awk -F, -v s="q$1" '$1 == "quillmoor" && $2 == s { print $18 }'
}
# The backend's connection errors, response errors, retries and redispatches so far.
backend_counters() {
  curl -s "http://127.0.0.1:$stats/;csv" | awk -F, '$1 == "quillmoor" && $2 == "BACKEND" { print $14, $15, $16, $17 }'
}
wait_up() {
  local deadline=$((SECONDS + 30))
  until [[ $(server_state "$1") == UP ]]; do
    ((SECONDS < deadline)) || { echo "cluster: haproxy did not see instance $1 up" >&2; exit 1; }
    sleep 0.05
  done
}

for i in 0 1 2; do start_instance "$i"; done

# Retrying is safe here: the load only sends GET. A connection refused or reset, or closed
# before any answer (an idle kept-alive connection that the server closed meanwhile), goes
# again, to another server once one fails.
cat >"$dir/haproxy.cfg" <<EOF
global
    maxconn 1024

defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout http-keep-alive 10s
$retry_lines

frontend web
    bind 127.0.0.1:$front
    default_backend quillmoor

backend quillmoor
    balance roundrobin
    option httpchk
    http-check send meth GET uri /robots.txt ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server check inter 500ms fall 2 rise 2
    server q0 127.0.0.1:${ports[0]}
    server q1 127.0.0.1:${ports[1]}
    server q2 127.0.0.1:${ports[2]}

listen stats
    bind 127.0.0.1:$stats
    stats enable
    stats uri /
EOF
"$haproxy" -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
haproxy_pid=$!
live[$haproxy_pid]=1
deadline=$((SECONDS + 20))
until curl -s -o /dev/null "http://127.0.0.1:$stats/"; do
  ((SECONDS < deadline)) || { echo "cluster: haproxy did not start" >&2; cat "$dir/haproxy.log" >&2; exit 1; }
  sleep 0.05
done
for i in 0 1 2; do wait_up "$i"; done

# One load loop: twelve requests on one kept-alive connection (pages, fragments, the script
# file), then three on new connections. Each answer gives a line: phase, status, curl's exit
# code (0 only for an answer read whole, as its Content-Length or last chunk says).
base="http://127.0.0.1:$front"
load() {
  local out="$dir/load$1" phase
  : >"$out"
  while phase=$(<"$dir/phase") && [[ $phase != stop ]]; do
    local w="$phase %{http_code} %{exitcode}\n"
    local args=()
    for _ in 1 2 3 4; do
      args+=(-s -o /dev/null --max-time 30 -w "$w" "$base/de/asdf" --next)
      args+=(-s -o /dev/null --max-time 30 -w "$w" -H "HX-Request: true" "$base/en/asdf" --next)
      args+=(-s -o /dev/null --max-time 30 -w "$w" "$base/js/htmx.min.js" --next)
    done
    unset 'args[-1]'
    curl "${args[@]}" >>"$out" 2>/dev/null || true
    for url in "$base/en/asdf" "$base/de/" "$base/css/output.css"; do
      curl -s -o /dev/null --max-time 30 -w "$w" "$url" >>"$out" 2>/dev/null || true
    done
  done
}

# A slow reader: the script file at 200 kB/s, a quarter of a second each, so some answers are
# always on their way when an instance ends.
slow_load() {
  local out="$dir/slow$1" phase
  : >"$out"
  while phase=$(<"$dir/phase") && [[ $phase != stop ]]; do
    curl -s -o /dev/null --max-time 30 --limit-rate 200k -w "$phase %{http_code} %{exitcode}\n" \
      "$base/js/htmx.min.js" >>"$out" 2>/dev/null || true
  done
}

echo steady >"$dir/phase"
load_pids=()
for ((c = 0; c < clients; c++)); do
  load "$c" &
  load_pids+=($!)
  live[$!]=1
done
for ((c = 0; c < slow_clients; c++)); do
  slow_load "$c" &
  load_pids+=($!)
  live[$!]=1
done
sleep "$phase_seconds"
counters_steady=$(backend_counters)

echo rolling >"$dir/phase"
exits=()
for i in 0 1 2; do
  stop_instance "$i" TERM
  exits+=("$stopped_status")
  start_instance "$i"
  wait_up "$i"
  sleep 0.5
done

counters_rolling=$(backend_counters)

echo sigkill >"$dir/phase"
stop_instance 1 KILL
sleep "$phase_seconds"
counters_sigkill=$(backend_counters)

echo stop >"$dir/phase"
for p in "${load_pids[@]}"; do
  wait "$p" || true
  unset "live[$p]"
done

echo "binary: $bin"
echo "exit statuses after SIGTERM in the rolling restart: ${exits[*]}"
# haproxy's own counts per phase: connection errors, response errors, retries, redispatches.
haproxy_counts=$(printf '%s\n' "0 0 0 0" "$counters_steady" "$counters_rolling" "$counters_sigkill" | awk '
  NR > 1 { printf "econ=%d eresp=%d retries=%d redispatches=%d;", $1 - a, $2 - b, $3 - c, $4 - d }
  { a = $1; b = $2; c = $3; d = $4 }')
cat "$dir"/load* "$dir"/slow* | awk -v hc="$haproxy_counts" '
  { total[$1]++; if ($2 != "200" || $3 != "0") failed[$1]++ }
  END {
    split("steady rolling sigkill", order, " ")
    split(hc, h, ";")
    for (i = 1; i <= 3; i++) {
      p = order[i]
      printf "%-8s requests=%d failed=%d  haproxy: %s\n", p, total[p], failed[p], h[i]
    }
  }'
