#!/usr/bin/env bash
# bench/run.sh: quillmoor's throughput, latency, CPU and memory next to nginx and h2o, on loopback.
#
# One command: builds the release binary, installs wrk, nginx and h2o when missing (Debian
# packages), captures the pages from quillmoor itself so the peers serve the same bytes, starts
# every server, measures idle memory and memory with 10,000 idle keep-alive connections, then
# alternates the servers through several rounds of wrk runs and prints one table (and writes it
# to $OUT when set, e.g. OUT=bench/RESULTS.md).
#
# Settings (environment):
#   SERVER_CORES=4         cores the servers are pinned to (the first ones of this process's set)
#   WRK_CORES=             taskset list for wrk; default: every core after the servers'
#   ROUNDS=3               rounds; each round runs every workload on every server
#   DURATION=5             seconds per wrk run
#   CONNS="64 512"         connection counts
#   WORKLOADS="page fragment home redirect css js woff2"
#   IDLE_CONNS=10000       idle keep-alive connections for the memory figure (0: skip)
#   SERVERS="quillmoor nginx h2o quillmoor-log"   quillmoor-log: stderr to a file, shown apart
#   BUILD_DIR=build/bench  where quillmoor is built (Release, no tests)
#   OUT=                   also write the report (markdown) to this file
#
# Every load goes to 127.0.0.1 only; every run is bounded by DURATION; every server started here
# is stopped here by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER_CORES=${SERVER_CORES:-4}
WRK_CORES=${WRK_CORES:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-"64 512"}
WORKLOADS=${WORKLOADS:-"page fragment home redirect css js woff2"}
IDLE_CONNS=${IDLE_CONNS:-10000}
SERVERS=${SERVERS:-"quillmoor nginx h2o quillmoor-log"}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
OUT=${OUT:-}
# Below the kernel's ephemeral range (32768 and up by default), which no client's source port uses.
PORT_BASE=${PORT_BASE:-$((20000 + RANDOM % 10000))}

log() { printf '%s\n' "$*" >&2; }

# ---- tools ---------------------------------------------------------------------------------
apt_updated=0
need() {  # need COMMAND PACKAGE
  if command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; then return; fi
  if [ "$apt_updated" = 0 ]; then
    log "installing missing tools (apt-get)"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >&2
}
need wrk wrk
need curl curl
need nginx nginx
need h2o h2o
need cmake cmake
need python3 python3
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ---- build ---------------------------------------------------------------------------------
# The revision the binary is built from (the tree may move on while the rounds run).
REV=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')
if [ -n "$(git -C "$ROOT" status --porcelain -- platform internal web cmd 2>/dev/null)" ]; then
  REV="$REV with uncommitted changes"
fi
log "building quillmoor (Release) in $BUILD_DIR"
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S "$ROOT" -B "$BUILD_DIR" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target quillmoor qm_idle_conns >/dev/null
QM="$BUILD_DIR/quillmoor"
IDLE="$BUILD_DIR/bench/qm_idle_conns"
# The micro-benchmarks give the allocations per request; they need Google Benchmark.
MICRO=""
if [ "${ALLOCS:-1}" = 1 ]; then
  if [ ! -f /usr/include/benchmark/benchmark.h ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libbenchmark-dev >&2 || true
    cmake -S "$ROOT" -B "$BUILD_DIR" >/dev/null
  fi
  if cmake --build "$BUILD_DIR" -j"$(nproc)" --target qm_bench >/dev/null 2>&1; then MICRO="$BUILD_DIR/bench/qm_bench"; fi
fi

# ---- cores -----------------------------------------------------------------------------------
mapfile -t CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
NCPU=${#CPUS[@]}
PINNED=1
if [ "$NCPU" -lt $((SERVER_CORES + 2)) ]; then
  PINNED=0
  SERVER_CORES=$NCPU
  log "only $NCPU cores: servers and wrk run unpinned, sharing every core"
fi
join() { local IFS=,; echo "$*"; }
if [ "$PINNED" = 1 ]; then
  SERVER_SET=$(join "${CPUS[@]:0:SERVER_CORES}")
  if [ -z "$WRK_CORES" ]; then WRK_CORES=$(join "${CPUS[@]:SERVER_CORES}"); fi
  WRK_THREADS=$(python3 -c "
n = 0
for part in '$WRK_CORES'.split(','):
    a, _, b = part.partition('-')
    n += int(b or a) - int(a) + 1
print(n)")
  SRV_RUN=(taskset -c "$SERVER_SET")
  WRK_RUN=(taskset -c "$WRK_CORES")
else
  SERVER_SET="all"; WRK_CORES="all"; WRK_THREADS=$NCPU
  SRV_RUN=(); WRK_RUN=()
fi

# ---- work directory and clean-up ---------------------------------------------------------------
WORK=$(mktemp -d /tmp/qm-bench.XXXXXX)
chmod 755 "$WORK"
PIDFILES=()
cleanup() {
  local f pid
  for f in "${PIDFILES[@]}"; do
    [ -s "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
  done
  sleep 0.3
  for f in "${PIDFILES[@]}"; do
    [ -s "$f" ] || continue
    pid=$(cat "$f")
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

wait_port() {  # wait_port PORT: until it answers, at most 5 s
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$1/robots.txt" && return 0
    sleep 0.1
  done
  log "server on port $1 did not come up"; return 1
}

# PIDs of a process and its children (nginx's workers), comma separated.
pid_tree() {
  local pid=$1 kids
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true)
  join "$pid" $kids
}

# utime+stime in clock ticks, summed over a PID list.
cpu_ticks() {
  local sum=0 pid
  for pid in ${1//,/ }; do
    if [ -r /proc/"$pid"/stat ]; then
      sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$pid"/stat)))
    fi
  done
  echo "$sum"
}

# ---- pages from quillmoor itself ------------------------------------------------------------------
WWW="$WORK/www"
mkdir -p "$WWW/de" "$WWW/frag/de"
(cd "$ROOT/web/static" && find . -type f ! -name input.css -print0 | while IFS= read -r -d '' f; do
  mkdir -p "$WWW/$(dirname "$f")"; cp "$f" "$WWW/$f"; done)
cp "$ROOT/web/static/css/input.css" "$WWW/css/input.css"
CAP_PORT=$PORT_BASE
PORT="$CAP_PORT" "$QM" >/dev/null 2>&1 &
echo $! >"$WORK/capture.pid"; PIDFILES+=("$WORK/capture.pid")
wait_port "$CAP_PORT"
curl -sf "http://127.0.0.1:$CAP_PORT/de/asdf" -o "$WWW/de/asdf.html"
curl -sf -H 'HX-Request: true' "http://127.0.0.1:$CAP_PORT/de/asdf" -o "$WWW/frag/de/asdf.html"
curl -sf "http://127.0.0.1:$CAP_PORT/de/" -o "$WWW/de/index.html"
kill "$(cat "$WORK/capture.pid")"; : >"$WORK/capture.pid"
for f in de/asdf.html frag/de/asdf.html de/index.html; do
  [ -s "$WWW/$f" ] || { log "could not capture $f"; exit 1; }
done
chmod -R a+rX "$WWW"

# ---- configurations -------------------------------------------------------------------------------
declare -A PORT_OF PIDFILE_OF
port=$((PORT_BASE + 1))
for s in $SERVERS; do PORT_OF[$s]=$port; PIDFILE_OF[$s]="$WORK/$s.pid"; port=$((port + 1)); done

if [[ " $SERVERS " == *" nginx "* ]]; then
cat >"$WORK/nginx.conf" <<EOF
worker_processes $SERVER_CORES;
worker_rlimit_nofile 40000;
pid $WORK/nginx.pid;
error_log /dev/null;
daemon off;
events { worker_connections 12000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  absolute_redirect off;
  server_tokens off;
  charset utf-8;
  charset_types text/css text/javascript text/plain;
  types {
    text/html html; text/css css; text/javascript js; font/woff2 woff2; image/png png; text/plain txt;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${PORT_OF[nginx]} reuseport backlog=4096;
    root $WWW;
    location = / { return 302 /de/; }
    location = /de/ { try_files /de/index.html =404; }
    location = /de/asdf { try_files /de/asdf.html =404; }
    location = /frag/de/asdf { try_files /frag/de/asdf.html =404; }
  }
}
EOF
fi

if [[ " $SERVERS " == *" h2o "* ]]; then
cat >"$WORK/h2o.conf" <<EOF
user: nobody
num-threads: $SERVER_CORES
max-connections: 40000
http1-request-timeout: 75
error-log: /dev/null
listen:
  host: 127.0.0.1
  port: ${PORT_OF[h2o]}
hosts:
  default:
    paths:
      /:
        redirect:
          url: /de/
          status: 302
      /de/asdf:
        file.file: $WWW/de/asdf.html
      /de/:
        file.file: $WWW/de/index.html
      /frag/de/asdf:
        file.file: $WWW/frag/de/asdf.html
      /css:
        file.dir: $WWW/css
      /js:
        file.dir: $WWW/js
      /fonts:
        file.dir: $WWW/fonts
      /favicon.png:
        file.file: $WWW/favicon.png
      /robots.txt:
        file.file: $WWW/robots.txt
EOF
fi

start_server() {  # start_server NAME
  local s=$1 p=${PORT_OF[$1]}
  case $s in
    quillmoor)
      PORT=$p "${SRV_RUN[@]}" "$QM" >/dev/null 2>/dev/null &
      echo $! >"${PIDFILE_OF[$s]}" ;;
    quillmoor-log)
      : >"$WORK/quillmoor-stderr.log"
      PORT=$p "${SRV_RUN[@]}" "$QM" >/dev/null 2>>"$WORK/quillmoor-stderr.log" &
      echo $! >"${PIDFILE_OF[$s]}" ;;
    nginx)
      "${SRV_RUN[@]}" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" >/dev/null 2>&1 &
      echo $! >"${PIDFILE_OF[$s]}" ;;
    h2o)
      "${SRV_RUN[@]}" h2o -c "$WORK/h2o.conf" >/dev/null 2>&1 &
      echo $! >"${PIDFILE_OF[$s]}" ;;
  esac
  PIDFILES+=("${PIDFILE_OF[$s]}")
  wait_port "$p"
}

path_of() {  # path_of SERVER WORKLOAD
  case $2 in
    page) echo /de/asdf ;;
    fragment) if [[ $1 == quillmoor* ]]; then echo /de/asdf; else echo /frag/de/asdf; fi ;;
    home) echo /de/ ;;
    redirect) echo / ;;
    css) echo /css/output.css ;;
    js) echo /js/htmx.min.js ;;
    woff2) echo /fonts/Outfit-Latin-Variable.woff2 ;;
  esac
}

RES="$WORK/results"
mkdir -p "$RES"
: >"$RES/mem.tsv"
: >"$RES/runs.tsv"
: >"$RES/allocs.tsv"

# Heap allocations per warm request, end to end through Conn and the real pipeline.
if [ -n "$MICRO" ]; then
  for w in $WORKLOADS; do
    printf '%s\t%s\n' "$w" "$("$MICRO" --exchange="$w" --count=20000)" >>"$RES/allocs.tsv"
  done
fi

for s in $SERVERS; do
  start_server "$s"
  sleep 0.5
  pids=$(pid_tree "$(cat "${PIDFILE_OF[$s]}")")
  # The answers the servers give, for the check that the bodies are the same.
  for w in $WORKLOADS; do
    hdr=(); [ "$w" = fragment ] && hdr=(-H 'HX-Request: true')
    curl -s "${hdr[@]}" -o "$RES/body-$s-$w" -w '%{http_code}' "http://127.0.0.1:${PORT_OF[$s]}$(path_of "$s" "$w")" >"$RES/status-$s-$w"
  done
  if [ "$IDLE_CONNS" -gt 0 ]; then
    mem=$("$IDLE" "${PORT_OF[$s]}" "$pids" "$IDLE_CONNS" /robots.txt 1500 || true)
  else
    mem="conns=0"
  fi
  printf '%s\t%s\t%s\n' "$s" "$pids" "$mem" >>"$RES/mem.tsv"
  log "$s on port ${PORT_OF[$s]} (pids $pids): $mem"
  # Warm-up.
  "${WRK_RUN[@]}" wrk -t"$WRK_THREADS" -c64 -d1s "http://127.0.0.1:${PORT_OF[$s]}/de/asdf" >/dev/null
done

TIMEFORMAT='%3U %3S'
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$ROUNDS"); do
  for w in $WORKLOADS; do
    for c in $CONNS; do
      for s in $SERVERS; do
        p=${PORT_OF[$s]}
        pids=$(pid_tree "$(cat "${PIDFILE_OF[$s]}")")
        hdr=(); [ "$w" = fragment ] && hdr=(-H 'HX-Request: true')
        t=$WRK_THREADS; [ "$t" -gt "$c" ] && t=$c
        out="$RES/wrk-$s-$w-$c-$round.txt"
        before=$(cpu_ticks "$pids")
        { time "${WRK_RUN[@]}" wrk --latency -t"$t" -c"$c" -d"${DURATION}s" "${hdr[@]}" \
            "http://127.0.0.1:$p$(path_of "$s" "$w")" >"$out"; } 2>"$out.time"
        after=$(cpu_ticks "$pids")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$w" "$c" "$round" "$out" "$((after - before))" \
          "$(cat "$out.time")" >>"$RES/runs.tsv"
        [ "$s" = quillmoor-log ] && : >"$WORK/quillmoor-stderr.log"
        log "round $round $w c=$c $s: $(grep -E '^Requests/sec' "$out" || echo failed)"
      done
    done
  done
done

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$ROOT/bench/report.py" "$RES" \
  --load "before the rounds $LOAD_BEFORE, after them $LOAD_AFTER" \
  --command "SERVER_CORES=$SERVER_CORES ROUNDS=$ROUNDS DURATION=$DURATION CONNS=\"$CONNS\" IDLE_CONNS=$IDLE_CONNS bench/run.sh" \
  --server-cores "$SERVER_CORES" --server-set "$SERVER_SET" --wrk-cores "$WRK_CORES" \
  --wrk-threads "$WRK_THREADS" --pinned "$PINNED" --ncpu "$NCPU" --duration "$DURATION" \
  --rounds "$ROUNDS" --conns "$CONNS" --servers "$SERVERS" --workloads "$WORKLOADS" \
  --clk-tck "$(getconf CLK_TCK)" --idle-conns "$IDLE_CONNS" \
  --versions "quillmoor $REV; $("$NGINX" -v 2>&1); $(h2o --version | head -1); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)" \
  >"$WORK/report.md"
cat "$WORK/report.md"
if [ -n "$OUT" ]; then cp "$WORK/report.md" "$OUT"; log "report written to $OUT"; fi
