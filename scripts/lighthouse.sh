#!/usr/bin/env bash
# Lighthouse (pinned in e2e/package.json) against the release binary in Debian's chromium, with
# QM_COMPRESS and QM_STATIC_MAX_AGE off and on, and against nginx serving the same bytes with
# gzip_static and an expiry: mobile and desktop presets, /de/ and /de/asdf. Prints FCP, LCP, the
# performance score and the two audits on compression and cache lifetimes, then the bytes on the
# wire for a first and a repeat visit (e2e/wire.mjs). A measurement, not a test: no test runs it.
#   scripts/lighthouse.sh            everything
#   WITH_NGINX=0 scripts/lighthouse.sh    quillmoor only
#   MAX_AGE=86400 scripts/lighthouse.sh     another lifetime (default a year: the cache audit
#                                           passes only from about 97 days on)
#   KEEP=DIR scripts/lighthouse.sh          also keep Lighthouse's JSON reports in DIR
#   RUNS=3 PRESETS=mobile PAGES=/de/ scripts/lighthouse.sh   repeat a part, to see the spread
#   FRONTS=1 scripts/lighthouse.sh          also three instances with both settings on behind the
#                                           TLS fronts of scripts/front.sh, nginx and haproxy,
#                                           over HTTP/2 (tls-nginx, tls-haproxy)
#   SERVERS="on tls-nginx" scripts/lighthouse.sh  only those servers (off, on, nginx, tls-...)
#   With RUNS above 1 the median of each server, preset and page follows the runs.
#   THROTTLING=devtools scripts/lighthouse.sh  throttle the real load (Lighthouse's default,
#                                           simulate, computes the metrics from an unthrottled
#                                           load and moves in steps of 75-100 ms with the timing of
#                                           requests and tasks; devtools measures the paints)
#   CATEGORIES=all scripts/lighthouse.sh    all four categories, not performance alone: their
#                                           scores follow the bytes column (a11y, bp, seo)
#   The example site, as the content targets are measured (both settings on, a page with a table
#   and code):
#     QM_BINARY=build/ci/example-site/quillmoor SERVERS=on WITH_NGINX=0 CATEGORIES=all \
#       PAGES="/de/ /de/moor /en/werkzeuge" scripts/lighthouse.sh
#   BLOCK_EXTERNAL=1 scripts/lighthouse.sh  block requests to other hosts (the home page's tile
#                                           images): where they cannot be reached they fail at
#                                           a time that decides whether Lighthouse's simulation
#                                           counts them, which moves LCP by about 100 ms
# Every server runs on 127.0.0.1 and is stopped by its PID on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_NGINX=${WITH_NGINX:-1}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
MAX_AGE=${MAX_AGE:-31536000}

binary=${QM_BINARY:-build/release/quillmoor}
[[ -x "$binary" ]] || { cmake --preset release >/dev/null && cmake --build --preset release --target quillmoor -j"$(nproc)"; }
[[ -x e2e/node_modules/.bin/lighthouse ]] || (cd e2e && npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d)
logs=$work
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
source tests/support/server.sh

declare -A url
start_server
url[off]="http://127.0.0.1:$port" pids+=("$server")
mv "$logs/stderr" "$work/off.stderr"
start_server QM_COMPRESS=1 QM_STATIC_MAX_AGE=$MAX_AGE
url[on]="http://127.0.0.1:$port" pids+=("$server")
names=(off on)
browser_env=()
if [[ ${FRONTS:-0} == 1 ]]; then
  source scripts/front.sh
  trap 'front_cleanup; cleanup' EXIT
  max_age=$MAX_AGE
  front_setup
  start_instances "$(realpath "$binary")"
  start_nginx plain
  url[tls-nginx]=$front_url
  start_haproxy
  url[tls-haproxy]=$front_url
  names+=(tls-nginx tls-haproxy)
  # The browser trusts the fronts' test CA through the NSS database of this HOME.
  browser_env=("$(front_browser_env)")
fi

if [[ "$WITH_NGINX" == 1 && -x "$nginx_bin" ]]; then
  # The same bytes: the pages as the server renders them, the files with their gzip forms.
  www="$work/www"
  mkdir -p "$www/de"
  cp -r web/static/. "$www/"
  (cd web/precompressed && find . -name '*.gz' -exec cp --parents {} "$www/" \;)
  curl -sf "${url[off]}/de/" -o "$www/de/index.html"
  curl -sf "${url[off]}/de/asdf" -o "$www/de/asdf.html"
  nport=$(free_port)
  user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user $(id -un) $(id -gn);"
  cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { text/css css; text/javascript js; font/woff2 woff2; image/png png; text/plain txt; }
  charset utf-8; charset_types text/css text/javascript text/plain;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    location = /de/ { default_type "text/html; charset=utf-8"; try_files /de/index.html =404; }
    location = /de/asdf { default_type "text/html; charset=utf-8"; try_files /de/asdf.html =404; }
    location / { gzip_static on; gzip_vary on; expires $MAX_AGE; add_header Cache-Control public; }
  }
}
CONF
  mkdir -p "$work/tmp"
  # nginx reads inherited sockets from a variable NGINX; none is meant here.
  env -u NGINX "$nginx_bin" -c "$work/nginx.conf" -p "$work" &
  pids+=("$!")
  # nginx refuses the probe of wait_answering (OPTIONS *), so a page is asked for instead.
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$nport/de/" && break
    sleep 0.1
  done
  url[nginx]="http://127.0.0.1:$nport"
  names+=(nginx)
fi
if [[ -n ${SERVERS:-} ]]; then
  chosen=()
  for name in "${names[@]}"; do [[ " $SERVERS " != *" $name "* ]] || chosen+=("$name"); done
  names=("${chosen[@]}")
fi

flags="--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update --disable-sync"
[[ $(id -u) -eq 0 ]] && flags+=" --no-sandbox"
chrome=${CHROMIUM:-$(command -v chromium)}

categories=(--only-categories="${CATEGORIES:-performance}")
[[ ${CATEGORIES:-} == all ]] && categories=()
printf '%-11s %-8s %-9s %8s %8s %6s %12s %12s %10s %5s %5s %5s\n' server preset path FCP_ms LCP_ms score compression cache-ttl bytes a11y bp seo
for run in $(seq "${RUNS:-1}"); do
for name in "${names[@]}"; do
  for preset in ${PRESETS:-mobile desktop}; do
    for path in ${PAGES:-/de/ /de/asdf}; do
      out="$work/lh-$name-$preset-${path//\//_}-$run.json"
      extra=()
      [[ $preset == desktop ]] && extra+=(--preset=desktop)
      [[ -n ${THROTTLING:-} ]] && extra+=("--throttling-method=$THROTTLING")
      [[ ${BLOCK_EXTERNAL:-0} == 1 ]] && extra+=("--blocked-url-patterns=https://*")
      env "${browser_env[@]}" e2e/node_modules/.bin/lighthouse "${url[$name]}$path" --quiet "${categories[@]}" \
        --output=json --output-path="$out" --chrome-path="$chrome" --chrome-flags="$flags" "${extra[@]}" \
        >/dev/null 2>"$work/lh.log" || { cat "$work/lh.log" >&2; exit 1; }
      node -e '
        const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const a = r.audits;
        const pass = (id) => (a[id].score === 1 ? "pass" : a[id].scoreDisplayMode === "notApplicable" ? "n/a" : "FAIL");
        console.log([process.argv[2].padEnd(11), process.argv[3].padEnd(8), process.argv[4].padEnd(9),
          a["first-contentful-paint"].numericValue.toFixed(0).padStart(8),
          a["largest-contentful-paint"].numericValue.toFixed(0).padStart(8),
          String(Math.round(r.categories.performance.score * 100)).padStart(6),
          pass("uses-text-compression").padStart(12), pass("uses-long-cache-ttl").padStart(12),
          String(a["total-byte-weight"].numericValue).padStart(10),
          ...["accessibility", "best-practices", "seo"].map((c) =>
            (r.categories[c] ? String(Math.round(r.categories[c].score * 100)) : "-").padStart(5))].join(" "));
      ' "$out" "$name" "$preset" "$path" | tee -a "$work/runs"
      [[ -z "${KEEP:-}" ]] || { mkdir -p "$KEEP" && cp "$out" "$KEEP/"; }
    done
  done
done
done

if ((${RUNS:-1} > 1)); then
  echo
  echo "median of ${RUNS} runs:"
  sort -k1,3 -s "$work/runs" | awk '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function flush() {
      if (key != "") printf "%-30s %8s %8s %6s %12s %12s %10s\n", key, median(fcp), median(lcp), median(score), comp, ttl, median(bytes)
      fcp = lcp = score = bytes = ""
    }
    { k = sprintf("%-11s %-8s %-9s", $1, $2, $3) }
    k != key { flush(); key = k }
    { fcp = fcp " " $4; lcp = lcp " " $5; score = score " " $6; comp = $7; ttl = $8; bytes = bytes " " $9 }
    END { flush() }'
fi

echo
echo "bytes on the wire (response headers and bodies), first visit and a repeat visit in the same profile:"
for name in "${names[@]}"; do
  for path in ${PAGES:-/de/ /de/asdf}; do
    env "${browser_env[@]}" QM_BASE_URL=${url[off]} QM_ENCODED_URL=${url[on]} node e2e/wire.mjs "${url[$name]}" "$path" |
      node -e '
        const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
        console.log(`${process.argv[1].padEnd(11)} ${r.path.padEnd(9)} first ${r.first.bytes} B (${r.first.fetched.length} fetched)` +
          `  repeat ${r.repeat.bytes} B: fetched [${r.repeat.fetched.join(", ")}], from cache [${r.repeat.fromCache.join(", ")}]`);
      ' "$name"
  done
done
