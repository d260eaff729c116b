#!/usr/bin/env bash
# bench/run.sh: quillmoor next to nginx and h2o tuned as their operators tune them, on loopback.
#
# One command: builds the release binary, installs wrk, nginx and h2o when missing (Debian
# packages), captures the answers from quillmoor itself so the peers serve the same bytes,
# measures memory and allocations, then runs rounds of wrk with a browser's request headers in
# which the servers of each row take turns, reruns a row whose round the machine disturbed, and
# prints the report (bench/report.py; also to $OUT, with the chart next to it, when OUT is set).
#
# Settings (environment):
#   SERVER_CORES=          cores for the servers, the first ones of this process's set;
#                          default 4 with 8 or more cores, else 1; wrk gets the rest
#   SERVER_CPUS=           or the servers' CPUs as a list (e.g. 11-14), wrk on the others
#   ROUNDS=3               rounds; each round runs every row (workload × connections)
#   DURATION=5             seconds per wrk run
#   CONNS="64 512"         connection counts
#   WORKLOADS="page fragment home redirect css js woff2"
#                          or "article" alone: a content page of 5 KB body (bench/content), in a
#                          build of its own (build/bench-article) where /de/asdf is no page
#   SETS="main log compressed many metrics large"   main: the three servers quietly and the
#                          bare loop; log: quillmoor's log on a file and on a pipe next to
#                          nginx's access log on a file; compressed: css and js precompressed
#                          (QM_COMPRESS=1), when quillmoor offers it; many: the main servers at
#                          MANY_CONNS; metrics: quillmoor with QM_METRICS, scraped every second,
#                          next to quillmoor without; large: the main servers serving pictures of
#                          LARGE_WORKLOADS' sizes
#   METRICS_WORKLOADS="page css"   the metrics set's rows
#   MANY_CONNS=4096        connections of the many set
#   MANY_WORKLOADS="page css js"   its rows
#   LARGE_WORKLOADS="64k 256k 1m 4m"   the large set's rows: incompressible .jpg files of these
#                          sizes, compiled into a build of a copy of the tree (build/bench-src)
#   LARGE_CONNS=64         connections of the large set
#   BARE_MODES=send        the bare loop's ways of sending (qm_bare_loop --mode), each a peer of
#                          the main servers of its own: "bare" is send, the others "bare-MODE";
#                          ×bare is over the fastest of them in each round
#   STEAL_MAX=5            a run with more steal (% of the time of its cores) disturbs its row
#   FOREIGN_MAX=10         ... or with more foreign user CPU on the server cores (%)
#   FOREIGN_WRK_MAX=25     ... or on wrk's cores (%)
#   RERUNS=2               reruns of one disturbed row-round at most
#   RERUN_BUDGET=          reruns per round at most (default: a quarter of the rows), so a
#                          bad first round does not use up what the later ones may need
#   IDLE_CONNS=10000       idle keep-alive connections for the memory figure (0: skip)
#   NICE=0                 nice value for the servers and wrk (negative needs root)
#   BUILD_DIR=build/bench  where quillmoor is built (Release, no tests)
#   KEEP_WORK=0            1: keep the scratch directory (configurations, logs, raw results)
#   OUT=                   also write the report (markdown) here, and results.svg beside it
#
# Every load goes to 127.0.0.1 only; every run is bounded by DURATION; every process started here
# is stopped here by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-"64 512"}
WORKLOADS=${WORKLOADS:-"page fragment home redirect css js woff2"}
GROUPS_RUN=${SETS:-"main log compressed many metrics large"}
METRICS_WORKLOADS=${METRICS_WORKLOADS:-"page css"}
MANY_CONNS=${MANY_CONNS:-4096}
MANY_WORKLOADS=${MANY_WORKLOADS:-"page css js"}
LARGE_WORKLOADS=${LARGE_WORKLOADS:-"64k 256k 1m 4m"}
LARGE_CONNS=${LARGE_CONNS:-64}
BARE_MODES=${BARE_MODES:-send}
STEAL_MAX=${STEAL_MAX:-5}
FOREIGN_MAX=${FOREIGN_MAX:-10}
FOREIGN_WRK_MAX=${FOREIGN_WRK_MAX:-25}
RERUNS=${RERUNS:-2}
IDLE_CONNS=${IDLE_CONNS:-10000}
NICE=${NICE:-0}
has_group() { [[ " $GROUPS_RUN " == *" $1 "* ]]; }
# The article workload needs the site in content mode, which has no placeholder page: it runs
# alone, against a build of bench/content, and its page stands where the placeholder page does.
ARTICLE=0
if [[ " $WORKLOADS " == *" article "* ]]; then
  [ "$WORKLOADS" = article ] || { echo "the article workload runs alone: WORKLOADS=article" >&2; exit 2; }
  ARTICLE=1
fi
PAGE_PATH=/de/asdf FRAGMENT_TYPE="text/plain; charset=utf-8" CONTENT_DIR=content
if [ "$ARTICLE" = 1 ]; then PAGE_PATH=/de/article FRAGMENT_TYPE="text/html; charset=utf-8" CONTENT_DIR=bench/content; fi
# The large set's pictures are compiled in like every static file, into a build of a copy of the
# tree, so the tree itself never holds them; the other sets run that same binary.
SRC=$ROOT
if has_group large; then SRC=$ROOT/build/bench-src; fi
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench$([ "$SRC" = "$ROOT" ] || echo -large)$([ "$ARTICLE" = 0 ] || echo -article)}
OUT=${OUT:-}
# Below the kernel's ephemeral range (32768 and up by default), which no client's source port uses.
PORT_BASE=${PORT_BASE:-$((20000 + RANDOM % 10000))}
CLK_TCK=$(getconf CLK_TCK)

log() { printf '%s\n' "$*" >&2; }

# ---- tools ---------------------------------------------------------------------------------
apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    log "installing $* (apt-get)"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq >&2
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$@" >&2
}
need() {  # need COMMAND PACKAGE
  command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || apt_install "$2"
}
need wrk wrk
need curl curl
need nginx nginx
need h2o h2o
need cmake cmake
need python3 python3
need taskset util-linux
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ---- build ---------------------------------------------------------------------------------
# The revision the binary is built from (the tree may move on while the rounds run).
REV=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')
if [ -n "$(git -C "$ROOT" status --porcelain -- platform internal web cmd 2>/dev/null)" ]; then
  REV="$REV with uncommitted changes"
fi
if [ "$SRC" != "$ROOT" ]; then
  # Only files whose bytes differ are written (with a new time), and files gone from the tree are
  # removed, so the build after it stays incremental and sees every change.
  python3 - "$ROOT" "$SRC" $LARGE_WORKLOADS <<'EOF'
import filecmp, os, random, shutil, sys
root, src = sys.argv[1], sys.argv[2]
skip = {"build", "node_modules", ".git"}
seen = set()
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    dirs[:] = [x for x in dirs if not (rel == "." and x in skip)]
    os.makedirs(os.path.join(src, rel), exist_ok=True)
    for f in files:
        a, b = os.path.join(d, f), os.path.normpath(os.path.join(src, rel, f))
        seen.add(b)
        if not os.path.exists(b) or not filecmp.cmp(a, b, shallow=False):
            shutil.copy(a, b)
images = os.path.join(src, "web", "static", "images")
os.makedirs(images, exist_ok=True)
units = {"k": 1 << 10, "m": 1 << 20}
for name in sys.argv[3:]:
    size = int(name[:-1]) * units[name[-1]]
    path = os.path.join(images, f"bench-{name}.jpg")
    seen.add(path)
    if os.path.exists(path) and os.path.getsize(path) == size:
        continue
    # A JPEG's first and last markers around bytes that do not compress; the same bytes each time.
    body = b"\xff\xd8\xff\xe0" + random.Random(name).randbytes(size - 6) + b"\xff\xd9"
    with open(path, "wb") as fh:
        fh.write(body)
for d, _, files in os.walk(src):
    for f in files:
        if os.path.join(d, f) not in seen:
            os.remove(os.path.join(d, f))
EOF
fi
log "building quillmoor (Release) in $BUILD_DIR"
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && generator=(-G Ninja)
# The large set's pictures are no content page's: they are compiled in all the same.
images=OFF; [ "$SRC" = "$ROOT" ] || images=ON
cmake -S "$SRC" -B "$BUILD_DIR" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF \
  -DQM_CONTENT_DIR="$CONTENT_DIR" -DQM_EMBED_IMAGES=$images >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target quillmoor qm_idle_conns qm_bare_loop >/dev/null
QM="$BUILD_DIR/quillmoor"
IDLE="$BUILD_DIR/bench/qm_idle_conns"
BARE="$BUILD_DIR/bench/qm_bare_loop"
# The micro-benchmarks give the allocations per request; they need Google Benchmark.
MICRO=""
if [ "${ALLOCS:-1}" = 1 ]; then
  if [ ! -f /usr/include/benchmark/benchmark.h ]; then
    apt_install libbenchmark-dev || true
    cmake -S "$SRC" -B "$BUILD_DIR" >/dev/null
  fi
  if cmake --build "$BUILD_DIR" -j"$(nproc)" --target qm_bench >/dev/null 2>&1; then MICRO="$BUILD_DIR/bench/qm_bench"; fi
fi

# ---- cores -----------------------------------------------------------------------------------
mapfile -t CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
NCPU=${#CPUS[@]}
if [ -z "${SERVER_CORES:-}" ]; then
  if [ "$NCPU" -ge 8 ]; then SERVER_CORES=4; else SERVER_CORES=1; fi
fi
join() { local IFS=,; echo "$*"; }
PINNED=1
if [ "$NCPU" -le "$SERVER_CORES" ]; then
  PINNED=0
  SERVER_CORES=$NCPU
  log "only $NCPU cores: servers and wrk run unpinned, sharing every core"
  SERVER_SET=$(join "${CPUS[@]}"); WRK_SET=$SERVER_SET; WRK_THREADS=$NCPU
elif [ -n "${SERVER_CPUS:-}" ]; then
  SERVER_SET=$(python3 -c "
cpus = set()
for part in '$SERVER_CPUS'.split(','):
    a, _, b = part.partition('-')
    cpus.update(range(int(a), int(b or a) + 1))
print(','.join(str(c) for c in sorted(cpus)))")
  WRK_SET=$(join $(printf '%s\n' "${CPUS[@]}" | grep -vxF -f <(tr ',' '\n' <<<"$SERVER_SET")))
  SERVER_CORES=$(tr ',' '\n' <<<"$SERVER_SET" | wc -l)
  WRK_THREADS=$(tr ',' '\n' <<<"$WRK_SET" | wc -l)
else
  SERVER_SET=$(join "${CPUS[@]:0:SERVER_CORES}")
  WRK_SET=$(join "${CPUS[@]:SERVER_CORES}")
  WRK_THREADS=$((NCPU - SERVER_CORES))
fi
NICE_RUN=(); [ "$NICE" != 0 ] && NICE_RUN=(nice -n "$NICE")
SRV_RUN=("${NICE_RUN[@]}" taskset -c "$SERVER_SET")
WRK_RUN=("${NICE_RUN[@]}" taskset -c "$WRK_SET")
# nginx binds each worker to one of these (its mask: the rightmost digit is CPU 0).
NGINX_MASK=$(python3 -c "
cpus = [int(c) for c in '$SERVER_SET'.split(',')]
print(''.join('1' if i in cpus else '0' for i in range(max(cpus), -1, -1)))")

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
  sleep 0.5
  for f in "${PIDFILES[@]}"; do
    [ -s "$f" ] || continue
    pid=$(cat "$f")
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then log "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

wait_port() {  # wait_port PORT: until it answers, at most 5 s
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$1/robots.txt" && return 0
    sleep 0.1
  done
  log "server on port $1 did not come up"
  tail -n 5 "$WORK"/logs/*error.log >&2 2>/dev/null || true
  return 1
}

# PIDs of a process and its children (nginx's workers), comma separated.
pid_tree() {
  local pid=$1 kids
  kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true)
  join "$pid" $kids
}

# "utime stime" in clock ticks, summed over a PID list.
cpu_ticks() {
  local u=0 s=0 pid t
  for pid in ${1//,/ }; do
    if [ -r /proc/"$pid"/stat ]; then
      read -r -a t < <(sed 's/^.*) //' /proc/"$pid"/stat)
      u=$((u + t[11])); s=$((s + t[12]))
    fi
  done
  echo "$u $s"
}

# "user+nice steal all busy" in clock ticks, summed over a CPU list (comma separated), from
# /proc/stat; busy is all but idle, iowait and steal, so it holds the softirq time that no
# process's own CPU time counts (the loopback's delivery to the other end runs there).
core_ticks() {
  awk -v set="$1" 'BEGIN { n = split(set, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    ($1 in want) { un += $2 + $3; st += $9; for (i = 2; i <= 9; i++) all += $i; busy += $2 + $3 + $4 + $7 + $8 }
    END { print un, st, all, busy }' /proc/stat
}

# ---- browser request headers -------------------------------------------------------------------
# What a desktop browser sends for a page (Chromium on Linux): wrk adds Host, which makes 17.
cat >"$WORK/browser.lua" <<'EOF'
local h = wrk.headers
h["Connection"] = "keep-alive"
h["Cache-Control"] = "max-age=0"
h["sec-ch-ua"] = '"Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"'
h["sec-ch-ua-mobile"] = "?0"
h["sec-ch-ua-platform"] = '"Linux"'
h["Upgrade-Insecure-Requests"] = "1"
h["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"
h["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
h["Sec-Fetch-Site"] = "same-origin"
h["Sec-Fetch-Mode"] = "navigate"
h["Sec-Fetch-User"] = "?1"
h["Sec-Fetch-Dest"] = "document"
h["Referer"] = "http://localhost:8080/de/"
h["Accept-Encoding"] = "gzip, deflate, br, zstd"
h["Accept-Language"] = "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"
h["Priority"] = "u=0, i"
EOF
# htmx adds these to a background request for a fragment.
FRAGMENT_HEADERS=('HX-Request: true' 'HX-Current-URL: http://localhost:8080/de/' 'HX-Target: main' 'HX-Boosted: true')
BROWSER_AE='gzip, deflate, br, zstd'

# ---- answers from quillmoor itself ------------------------------------------------------------------
WWW="$WORK/www"
mkdir -p "$WWW/de" "$WWW/frag/de" "$WORK/tmp" "$WORK/logs"
(cd "$SRC/web/static" && find . -type f -print0 | while IFS= read -r -d '' f; do
  mkdir -p "$WWW/$(dirname "$f")"; cp "$f" "$WWW/$f"; done)
CAP_PORT=$PORT_BASE
QM_COMPRESS=1 PORT="$CAP_PORT" "$QM" >/dev/null 2>&1 &
echo $! >"$WORK/capture.pid"; PIDFILES+=("$WORK/capture.pid")
wait_port "$CAP_PORT"
curl -sf "http://127.0.0.1:$CAP_PORT$PAGE_PATH" -o "$WWW$PAGE_PATH.html"
curl -sf -H "${FRAGMENT_HEADERS[0]}" "http://127.0.0.1:$CAP_PORT$PAGE_PATH" -o "$WWW/frag$PAGE_PATH.txt"
curl -sf "http://127.0.0.1:$CAP_PORT/de/" -o "$WWW/de/index.html"
# The precompressed forms, as quillmoor sends them; without them there is no compressed group.
COMPRESSED=0
COMPRESSED_NOTE="not among this run's sets"
if has_group compressed; then
  COMPRESSED=1
  COMPRESSED_NOTE="quillmoor sent no Content-Encoding with QM_COMPRESS=1"
  for f in css/output.css js/htmx.min.js; do
    for enc in br gzip; do
      ext=$enc; [ $enc = gzip ] && ext=gz
      got=$(curl -sf -H "Accept-Encoding: $enc" -D - -o "$WWW/$f.$ext" "http://127.0.0.1:$CAP_PORT/$f" |
        tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" { print $2 }')
      if [ "$got" != "$enc" ]; then rm -f "$WWW/$f.$ext"; [ $enc = br ] || COMPRESSED=0; fi
    done
  done
fi
kill "$(cat "$WORK/capture.pid")"; : >"$WORK/capture.pid"
# Whole answers, head and body, as the main set's quillmoor sends them, for the bare loop to
# replay (the fragment under the peers' path for it).
ANSWERS="$WORK/answers"
mkdir -p "$ANSWERS"
BARE_ANSWERS=()
PORT="$CAP_PORT" "$QM" >/dev/null 2>&1 &
echo $! >"$WORK/capture.pid"
wait_port "$CAP_PORT"
capture_answer() {  # capture_answer PATH [HEADER]: into $ANSWERS, and PATH=FILE onto BARE_ANSWERS
  local path=$1 f; shift
  f="$ANSWERS/$(tr / _ <<<"$path").http"
  curl -sf --raw -i "$@" "http://127.0.0.1:$CAP_PORT$path" -o "$f"
  BARE_ANSWERS+=("$path=$f")
}
capture_answer "$PAGE_PATH"
capture_answer /de/
capture_answer /
capture_answer /css/output.css
capture_answer /js/htmx.min.js
capture_answer /fonts/Outfit-Latin-Variable.woff2
capture_answer /robots.txt
if has_group large; then
  for w in $LARGE_WORKLOADS; do capture_answer "/images/bench-$w.jpg"; done
fi
f="$ANSWERS/fragment.http"
curl -sf --raw -i -H "${FRAGMENT_HEADERS[0]}" "http://127.0.0.1:$CAP_PORT$PAGE_PATH" -o "$f"
BARE_ANSWERS+=("/frag$PAGE_PATH=$f")
kill "$(cat "$WORK/capture.pid")"; : >"$WORK/capture.pid"
for f in "${PAGE_PATH#/}.html" "frag$PAGE_PATH.txt" de/index.html; do
  [ -s "$WWW/$f" ] || { log "could not capture $f"; exit 1; }
done
chmod -R a+rX "$WWW"
BROTLI_MODULE=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
if [ "$COMPRESSED" = 1 ] && [ -f "$WWW/css/output.css.br" ] && [ ! -f "$BROTLI_MODULE" ]; then
  apt_install libnginx-mod-http-brotli-static || true
fi
NGINX_BROTLI=0; [ "$COMPRESSED" = 1 ] && [ -f "$BROTLI_MODULE" ] && NGINX_BROTLI=1
if has_group compressed && [ "$COMPRESSED" = 0 ]; then log "compressed group skipped: $COMPRESSED_NOTE"; fi

# ---- endpoints -------------------------------------------------------------------------------------
# An endpoint is one server configuration on its own port; nginx and h2o serve all of theirs
# from one process each.
declare -A PORT_OF PROC_OF GROUP_OF
ENDPOINTS=()
port=$((PORT_BASE + 1))
add_endpoint() {  # add_endpoint NAME PROCESS GROUP
  PORT_OF[$1]=$port; PROC_OF[$1]=$2; GROUP_OF[$1]=$3; ENDPOINTS+=("$1"); port=$((port + 1))
}
GROUP_LIST=()
if has_group main; then
  GROUP_LIST+=(main)
  add_endpoint quillmoor qm main; add_endpoint nginx nginx main; add_endpoint h2o h2o main
  for m in $BARE_MODES; do
    if [ "$m" = send ]; then add_endpoint bare bare main; else add_endpoint "bare-$m" "bare-$m" main; fi
  done
fi
# The many and large sets run the main set's servers; they have no endpoints of their own.
if has_group many && has_group main; then GROUP_LIST+=(many); fi
if has_group large && has_group main; then GROUP_LIST+=(large); fi
if has_group log; then
  GROUP_LIST+=(log)
  add_endpoint quillmoor-file qm-file log; add_endpoint quillmoor-pipe qm-pipe log
  add_endpoint nginx-log-buffered nginx log; add_endpoint nginx-log nginx log
fi
if [ "$COMPRESSED" = 1 ]; then
  GROUP_LIST+=(compressed)
  add_endpoint quillmoor-z qm-z compressed; add_endpoint nginx-z nginx compressed; add_endpoint h2o-z h2o compressed
fi
if has_group metrics; then
  GROUP_LIST+=(metrics)
  add_endpoint quillmoor-metrics-off qm-off metrics; add_endpoint quillmoor-metrics qm-metrics metrics
fi
ep_in() {  # endpoints of a group, in order
  local g=$1 e; [[ $g == many || $g == large ]] && g=main
  for e in "${ENDPOINTS[@]}"; do [ "${GROUP_OF[$e]}" = "$g" ] && echo "$e"; done; return 0
}
procs_used() {
  local e; for e in "${ENDPOINTS[@]}"; do echo "${PROC_OF[$e]}"; done | awk '!seen[$0]++'
}
workloads_of() {  # the rows of a group
  case $1 in
    compressed) echo "css-z js-z" ;;
    many) echo "$MANY_WORKLOADS" ;;
    metrics) echo "$METRICS_WORKLOADS" ;;
    large) echo "$LARGE_WORKLOADS" ;;
    *) echo "$WORKLOADS" ;;
  esac
}
conns_of() {  # the connection counts of a group's rows
  case $1 in
    many) echo "$MANY_CONNS" ;;
    large) echo "$LARGE_CONNS" ;;
    *) echo "$CONNS" ;;
  esac
}

# ---- nginx -----------------------------------------------------------------------------------------
nginx_locations() {  # nginx_locations ENDPOINT
  local vary='add_header Vary "HX-Request, HX-History-Restore-Request";'
  cat <<EOF
    location = / { return 302 /de/; }
    location = $PAGE_PATH { alias $WWW$PAGE_PATH.html; default_type "text/html; charset=utf-8"; $vary }
    location = /frag$PAGE_PATH { alias $WWW/frag$PAGE_PATH.txt; default_type "$FRAGMENT_TYPE"; $vary }
    location = /de/ { index index.html; }
    location = /de/index.html { default_type "text/html; charset=utf-8"; $vary }
    location = /css/output.css { default_type "text/css; charset=utf-8"; }
    location = /js/htmx.min.js { default_type "text/javascript; charset=utf-8"; }
    location = /fonts/Outfit-Latin-Variable.woff2 { default_type font/woff2; }
    location = /robots.txt { default_type "text/plain; charset=utf-8"; }
    location /images/ { default_type image/jpeg; }
EOF
}
if [[ " ${ENDPOINTS[*]} " == *" nginx"* ]]; then
  user_line=""; [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  affinity=""; [ "$PINNED" = 1 ] && affinity="worker_cpu_affinity auto $NGINX_MASK;"
  brotli_module=""; [ "$NGINX_BROTLI" = 1 ] && brotli_module="load_module $BROTLI_MODULE;"
  {
    cat <<EOF
$brotli_module
$user_line
worker_processes $SERVER_CORES;
$affinity
worker_rlimit_nofile $(ulimit -Hn);
pid $WORK/nginx.pid;
error_log $WORK/logs/nginx-error.log warn;
daemon off;
events { use epoll; worker_connections 12000; multi_accept on; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
  etag off;
  server_tokens off;
  absolute_redirect off;
  types {}
  default_type application/octet-stream;
  root $WWW;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
EOF
    for e in "${ENDPOINTS[@]}"; do
      [ "${PROC_OF[$e]}" = nginx ] || continue
      echo "  server {"
      echo "    listen 127.0.0.1:${PORT_OF[$e]} reuseport backlog=4096;"
      case $e in
        nginx-log-buffered) echo "    access_log $WORK/logs/$e.log combined buffer=64k flush=1s;" ;;
        nginx-log) echo "    access_log $WORK/logs/$e.log combined;" ;;
        nginx-z)
          echo "    gzip_static on; gzip_vary on;"
          [ "$NGINX_BROTLI" = 1 ] && echo "    brotli_static on;" ;;
      esac
      nginx_locations "$e"
      echo "  }"
    done
    echo "}"
  } >"$WORK/nginx.conf"
fi

# ---- h2o -------------------------------------------------------------------------------------------
if [[ " ${ENDPOINTS[*]} " == *" h2o"* ]]; then
  {
    [ "$(id -u)" = 0 ] && echo "user: $(id -un)"
    cat <<EOF
num-threads: $SERVER_CORES
max-connections: 40000
http1-request-timeout: 75
send-server-name: OFF
error-log: $WORK/logs/h2o-error.log
pid-file: $WORK/h2o.pid
file.etag: OFF
hosts:
EOF
    for e in "${ENDPOINTS[@]}"; do
      [ "${PROC_OF[$e]}" = h2o ] || continue
      send=OFF; [ "$e" = h2o-z ] && send=ON
      cat <<EOF
  "127.0.0.1:${PORT_OF[$e]}":
    listen:
      host: 127.0.0.1
      port: ${PORT_OF[$e]}
    file.send-compressed: $send
    file.mime.settypes:
      "text/html; charset=utf-8": [".html"]
      "text/plain; charset=utf-8": [".txt"]
      "text/css; charset=utf-8": [".css"]
      "text/javascript; charset=utf-8": [".js"]
      "font/woff2": [".woff2"]
      "image/png": [".png"]
      "image/jpeg": [".jpg"]
    paths:
      /:
        redirect:
          url: /de/
          status: 302
      $PAGE_PATH:
        file.file: $WWW$PAGE_PATH.html
        header.add: "Vary: HX-Request, HX-History-Restore-Request"
      /de/:
        file.file: $WWW/de/index.html
        header.add: "Vary: HX-Request, HX-History-Restore-Request"
      /frag$PAGE_PATH:
        file.file: $WWW/frag$PAGE_PATH.txt
        header.add: "Vary: HX-Request, HX-History-Restore-Request"
      /css:
        file.dir: $WWW/css
      /js:
        file.dir: $WWW/js
      /fonts:
        file.dir: $WWW/fonts
      /robots.txt:
        file.file: $WWW/robots.txt
      /images:
        file.dir: $WWW/images
EOF
    done
  } >"$WORK/h2o.conf"
fi

# ---- processes -------------------------------------------------------------------------------------
first_port() {  # the port of a process's first endpoint
  local e; for e in "${ENDPOINTS[@]}"; do [ "${PROC_OF[$e]}" = "$1" ] && { echo "${PORT_OF[$e]}"; return; }; done
}
port_of_proc() {
  local e; for e in "${ENDPOINTS[@]}"; do [ "${PROC_OF[$e]}" = "$1" ] && echo "${PORT_OF[$e]}"; done
}
declare -A PIDFILE_OF READER_PIDFILE
start_proc() {  # start_proc PROCESS
  local p f=$WORK/$1.pid
  p=$(first_port "$1")
  case $1 in
    qm|qm-off)
      PORT=$p "${SRV_RUN[@]}" "$QM" >/dev/null 2>&1 & ;;
    qm-metrics)
      # Its listener on the one port below the endpoints', scraped every second from wrk's cores
      # as a Prometheus on another machine would; the scraper counts as the server's reader.
      "${WRK_RUN[@]}" bash -c "while sleep 1; do curl -s -o /dev/null http://127.0.0.1:$PORT_BASE/metrics; done" &
      echo $! >"$WORK/qm-metrics-scraper.pid"; PIDFILES+=("$WORK/qm-metrics-scraper.pid")
      READER_PIDFILE[$1]="$WORK/qm-metrics-scraper.pid"
      QM_METRICS=$PORT_BASE PORT=$p "${SRV_RUN[@]}" "$QM" >/dev/null 2>&1 & ;;
    qm-z)
      QM_COMPRESS=1 PORT=$p "${SRV_RUN[@]}" "$QM" >/dev/null 2>&1 & ;;
    qm-file)
      : >"$WORK/logs/quillmoor.log"
      PORT=$p "${SRV_RUN[@]}" "$QM" >>"$WORK/logs/quillmoor.log" 2>&1 & ;;
    qm-pipe)
      # The reader drains on wrk's cores, as a log collector would on cores of its own.
      mkfifo "$WORK/quillmoor.fifo"
      "${WRK_RUN[@]}" cat "$WORK/quillmoor.fifo" >/dev/null &
      echo $! >"$WORK/qm-pipe-reader.pid"; PIDFILES+=("$WORK/qm-pipe-reader.pid")
      READER_PIDFILE[$1]="$WORK/qm-pipe-reader.pid"
      PORT=$p "${SRV_RUN[@]}" "$QM" >"$WORK/quillmoor.fifo" 2>&1 & ;;
    nginx)
      # Its own pid file is written by the master, which is this PID (daemon off).
      f=$WORK/nginx-master.pid
      "${SRV_RUN[@]}" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" >>"$WORK/logs/nginx-error.log" 2>&1 & ;;
    h2o)
      f=$WORK/h2o-master.pid
      "${SRV_RUN[@]}" h2o -c "$WORK/h2o.conf" >>"$WORK/logs/h2o-error.log" 2>&1 & ;;
    bare | bare-*)
      local mode=send; [ "$1" = bare ] || mode=${1#bare-}
      "${SRV_RUN[@]}" "$BARE" "$p" --mode="$mode" "${BARE_ANSWERS[@]}" >>"$WORK/logs/$1-error.log" 2>&1 & ;;
  esac
  echo $! >"$f"; PIDFILES+=("$f"); PIDFILE_OF[$1]=$f
  for p in $(port_of_proc "$1"); do wait_port "$p"; done
}
proc_pids() {  # the PIDs of a process, comma separated
  pid_tree "$(cat "${PIDFILE_OF[$1]}")"
}
reader_pid() {  # the PID of the process draining a process's pipe, or nothing
  [ -n "${READER_PIDFILE[$1]:-}" ] && cat "${READER_PIDFILE[$1]}"; return 0
}

path_of() {  # path_of ENDPOINT WORKLOAD
  case $2 in
    page | article) echo "$PAGE_PATH" ;;
    fragment) if [[ $1 == quillmoor* ]]; then echo "$PAGE_PATH"; else echo "/frag$PAGE_PATH"; fi ;;
    home) echo /de/ ;;
    redirect) echo / ;;
    css|css-z) echo /css/output.css ;;
    js|js-z) echo /js/htmx.min.js ;;
    woff2) echo /fonts/Outfit-Latin-Variable.woff2 ;;
    *) echo "/images/bench-$2.jpg" ;;
  esac
}
extra_headers() {  # the workload's headers beyond the browser's, one per line
  [ "$1" = fragment ] && printf '%s\n' "${FRAGMENT_HEADERS[@]}"; return 0
}

RES="$WORK/results"
mkdir -p "$RES"
: >"$RES/mem.tsv"; : >"$RES/runs.tsv"; : >"$RES/allocs.tsv"; : >"$RES/rows.tsv"; : >"$RES/affinity.tsv"

# Heap allocations per warm request, end to end through Conn and the real pipeline.
if [ -n "$MICRO" ] && has_group main; then
  for w in $WORKLOADS; do
    printf '%s\t%s\n' "$w" "$("$MICRO" --exchange="$w" --count=20000)" >>"$RES/allocs.tsv"
  done
fi

mapfile -t PROCS < <(procs_used)
for pr in "${PROCS[@]}"; do
  start_proc "$pr"
  sleep 0.5
  pids=$(proc_pids "$pr")
  # Where each thread may run, to show the pinning took.
  for pid in ${pids//,/ }; do
    for t in /proc/"$pid"/task/*; do awk '/^Cpus_allowed_list/ { print $2 }' "$t/status" 2>/dev/null; done
  done | sort | uniq -c | awk -v p="$pr" '{ printf "%s%s threads on %s", (NR > 1 ? ", " : p "\t"), $1, $2 } END { print "" }' \
    >>"$RES/affinity.tsv"
  if [[ $pr == qm || $pr == nginx || $pr == h2o || $pr == bare ]] && [ "$IDLE_CONNS" -gt 0 ]; then
    mem=$("$IDLE" "$(first_port "$pr")" "$pids" "$IDLE_CONNS" /robots.txt 1500 || true)
    printf '%s\t%s\t%s\n' "$pr" "$pids" "$mem" >>"$RES/mem.tsv"
    log "$pr (pids $pids): $mem"
  fi
done
# The answers each endpoint gives, for the check that the bodies are the same; then a warm-up.
for e in "${ENDPOINTS[@]}"; do
  ws=$(workloads_of "${GROUP_OF[$e]}")
  [ "${GROUP_OF[$e]}" = main ] && has_group large && ws="$ws $LARGE_WORKLOADS"
  for w in $ws; do
    mapfile -t xh < <(extra_headers "$w")
    hdr=(); for h in "${xh[@]}"; do hdr+=(-H "$h"); done
    [ "${GROUP_OF[$e]}" = compressed ] && hdr+=(-H "Accept-Encoding: $BROWSER_AE")
    curl -s "${hdr[@]}" -D "$RES/head-$e-$w" -o "$RES/body-$e-$w" \
      "http://127.0.0.1:${PORT_OF[$e]}$(path_of "$e" "$w")" || true
  done
  "${WRK_RUN[@]}" wrk -t"$WRK_THREADS" -c64 -d1s -s "$WORK/browser.lua" \
    "http://127.0.0.1:${PORT_OF[$e]}$PAGE_PATH" >/dev/null
done

# ---- rounds ------------------------------------------------------------------------------------------
# One run: wrk against one endpoint, with the CPU of the server, of wrk and of the cores around it.
# Prints the run's disturbance: "steal% foreign-server% foreign-wrk%".
one_run() {  # one_run ENDPOINT WORKLOAD CONNS ROUND ATTEMPT
  local e=$1 w=$2 c=$3 round=$4 attempt=$5 pids t out hdr xh
  pids=$(proc_pids "${PROC_OF[$e]}")
  mapfile -t xh < <(extra_headers "$w")
  hdr=(); for h in "${xh[@]}"; do hdr+=(-H "$h"); done
  t=$WRK_THREADS; [ "$t" -gt "$c" ] && t=$c
  out="$RES/wrk-$e-$w-$c-$round-$attempt.txt"
  local s0 s1 k0 k1 w0 w1 wt r0 r1 reader
  reader=$(reader_pid "${PROC_OF[$e]}")
  read -r -a r0 < <(cpu_ticks "$reader")
  read -r -a s0 < <(cpu_ticks "$pids"); read -r -a k0 < <(core_ticks "$SERVER_SET"); read -r -a w0 < <(core_ticks "$WRK_SET")
  { time "${WRK_RUN[@]}" wrk --latency -t"$t" -c"$c" -d"${DURATION}s" -s "$WORK/browser.lua" "${hdr[@]}" \
      "http://127.0.0.1:${PORT_OF[$e]}$(path_of "$e" "$w")" >"$out"; } 2>"$out.time"
  read -r -a s1 < <(cpu_ticks "$pids"); read -r -a k1 < <(core_ticks "$SERVER_SET"); read -r -a w1 < <(core_ticks "$WRK_SET")
  read -r -a r1 < <(cpu_ticks "$reader")
  read -r -a wt <"$out.time"
  local su=$((s1[0] - s0[0])) ss=$((s1[1] - s0[1])) ru=$((r1[0] - r0[0])) rs=$((r1[1] - r0[1]))
  local kun=$((k1[0] - k0[0])) kst=$((k1[1] - k0[1])) kall=$((k1[2] - k0[2]))
  local wun=$((w1[0] - w0[0])) wst=$((w1[1] - w0[1])) wall=$((w1[2] - w0[2]))
  # Disturbance: steal on all cores used, and user time nobody of the run accounts for: on the
  # server cores beyond the server's (it is pinned there), on wrk's beyond wrk's and the reader's.
  local d
  d=$(awk -v su="$su" -v kun="$kun" -v kst="$kst" -v kall="$kall" -v ru="$ru" \
      -v wun="$wun" -v wst="$wst" -v wall="$wall" -v wu="${wt[0]}" -v clk="$CLK_TCK" -v pinned="$PINNED" 'BEGIN {
    steal = (kst + wst) / ((kall + wall) > 0 ? kall + wall : 1) * 100
    if (pinned == 1) {
      fs = (kun - su) / (kall > 0 ? kall : 1) * 100
      fw = (wun - wu * clk - ru) / (wall > 0 ? wall : 1) * 100
    } else {
      steal = kst / (kall > 0 ? kall : 1) * 100
      fs = (kun - su - wu * clk - ru) / (kall > 0 ? kall : 1) * 100; fw = fs
    }
    printf "%.1f %.1f %.1f\n", steal, (fs > 0 ? fs : 0), (fw > 0 ? fw : 0) }')
  # What the run wrote to its log file, before it is emptied for the next.
  local logged=0
  case $e in
    quillmoor-file) logged=$(stat -c %s "$WORK/logs/quillmoor.log") ;;
    nginx-log-buffered) sleep 1.1; logged=$(stat -c %s "$WORK/logs/$e.log") ;;  # after its flush=1s
    nginx-log) logged=$(stat -c %s "$WORK/logs/$e.log") ;;
  esac
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$e" "$w" "$c" "$round" "$attempt" "$out" "$su" "$ss" "${wt[0]}" "${wt[1]}" "$((ru + rs))" "$d" "$logged" \
    "$((k1[3] - k0[3]))" >>"$RES/runs.tsv"
  echo "$d"
  for f in "$WORK"/logs/quillmoor.log "$WORK"/logs/nginx-log*.log; do [ -f "$f" ] && : >"$f"; done
  return 0
}

TIMEFORMAT="%3U %3S"
ROWS_TOTAL=0
for g in "${GROUP_LIST[@]}"; do
  for w in $(workloads_of "$g"); do for c in $(conns_of "$g"); do ROWS_TOTAL=$((ROWS_TOTAL + 1)); done; done
done
RERUN_BUDGET=${RERUN_BUDGET:-$(( (ROWS_TOTAL + 3) / 4 ))}
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u +%s)
for round in $(seq "$ROUNDS"); do
  reruns_used=0
  printf '%s\t%s at %s\n' "$round" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u +%H:%M:%S)" >>"$RES/rounds.tsv"
  for g in "${GROUP_LIST[@]}"; do
    mapfile -t eps < <(ep_in "$g")
    n=${#eps[@]}
    for w in $(workloads_of "$g"); do
      for c in $(conns_of "$g"); do
        attempt=1
        while :; do
          worst="0 0 0"; reason=""
          # The servers take turns, each round starting with the next one.
          for i in $(seq 0 $((n - 1))); do
            e=${eps[$(((i + round - 1) % n))]}
            d=$(one_run "$e" "$w" "$c" "$round" "$attempt")
            worst=$(awk -v a="$worst" -v b="$d" 'BEGIN { split(a, x, " "); split(b, y, " ");
              for (i = 1; i <= 3; i++) if (y[i] > x[i]) x[i] = y[i]; print x[1], x[2], x[3] }')
            log "round $round $g $w c=$c $e (attempt $attempt): $(grep -E '^Requests/sec' "$RES/wrk-$e-$w-$c-$round-$attempt.txt" || echo failed); steal/foreign-server/foreign-wrk % $d"
          done
          reason=$(awk -v a="$worst" -v sm="$STEAL_MAX" -v fm="$FOREIGN_MAX" -v wm="$FOREIGN_WRK_MAX" 'BEGIN {
            split(a, x, " "); r = ""
            if (x[1] > sm) r = r "steal " x[1] "% "
            if (x[2] > fm) r = r "foreign on server cores " x[2] "% "
            if (x[3] > wm) r = r "foreign on wrk cores " x[3] "% "
            print r }')
          read -r st fs fw <<<"$worst"
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$g" "$w" "$c" "$round" "$attempt" "$st" "$fs" "$fw" \
            "${reason% }" >>"$RES/rows.tsv"
          [ -z "$reason" ] && break
          if [ "$attempt" -gt "$RERUNS" ] || [ "$reruns_used" -ge "$RERUN_BUDGET" ]; then
            log "round $round $g $w c=$c disturbed ($reason), no rerun left"; break
          fi
          log "round $round $g $w c=$c disturbed ($reason): rerun"
          reruns_used=$((reruns_used + 1)); attempt=$((attempt + 1))
        done
      done
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED=$(( $(date -u +%s) - STARTED ))

SVG_OUT="$WORK/results.svg"
[ -n "$OUT" ] && SVG_OUT="$(dirname "$OUT")/results.svg"
python3 "$ROOT/bench/report.py" "$RES" --svg "$SVG_OUT" \
  --load "before the rounds $LOAD_BEFORE, after them $LOAD_AFTER" \
  --command "ROUNDS=$ROUNDS DURATION=$DURATION CONNS=\"$CONNS\" SETS=\"$GROUPS_RUN\" BARE_MODES=\"$BARE_MODES\" ${SERVER_CPUS:+SERVER_CPUS=$SERVER_CPUS }NICE=$NICE bench/run.sh" \
  --server-cores "$SERVER_CORES" --server-set "$SERVER_SET" --wrk-cores "$WRK_SET" \
  --wrk-threads "$WRK_THREADS" --pinned "$PINNED" --ncpu "$NCPU" --duration "$DURATION" \
  --rounds "$ROUNDS" --conns "$CONNS" --many-conns "$MANY_CONNS" --many-workloads "$MANY_WORKLOADS" --metrics-workloads "$METRICS_WORKLOADS" \
  --large-conns "$(has_group large && echo "$LARGE_CONNS")" --large-workloads "$LARGE_WORKLOADS" --endpoints "${ENDPOINTS[*]}" --workloads "$WORKLOADS" \
  --clk-tck "$CLK_TCK" --idle-conns "$IDLE_CONNS" --elapsed "$ELAPSED" \
  --limits "$STEAL_MAX $FOREIGN_MAX $FOREIGN_WRK_MAX $RERUNS $RERUN_BUDGET" \
  --compressed "$COMPRESSED" --compressed-note "$COMPRESSED_NOTE" --nginx-brotli "$NGINX_BROTLI" \
  --versions "quillmoor $REV; $("$NGINX" -v 2>&1); $(h2o --version | head -1); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)" \
  >"$WORK/report.md"
cat "$WORK/report.md"
if [ -n "$OUT" ]; then cp "$WORK/report.md" "$OUT"; log "report written to $OUT, chart to $SVG_OUT"; fi
