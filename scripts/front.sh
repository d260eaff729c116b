#!/usr/bin/env bash
# The site behind a TLS proxy on this machine, as visitors on the internet reach it: HTTPS and
# HTTP/2 at the front, plain HTTP/1.1 to the server. Three instances run on loopback with
# QM_COMPRESS=1 and QM_STATIC_MAX_AGE=3600, as scripts/cluster.sh runs them, and in front of them,
# each from its configuration file in docs/ with only ports, addresses and paths replaced:
#   nginx        docs/nginx-quillmoor.conf, to the first instance
#   haproxy      docs/haproxy-quillmoor.cfg, to all three
#   nginx-cache  the nginx file with its proxy_cache lines on
#   nginx-novary the same with proxy_ignore_headers Vary: the fault the cache's Vary handling
#                guards against, so here the history test has to fail
#   nginx-key    Vary ignored, but the headers it names in the cache key: passes again
# Each row checks the answers with curl over HTTP/2 (HSTS, the redirect from plain HTTP, the
# Brotli form with its ETag and a 304) and runs browser tests through the front
# (QM_PROTOCOL=h2 makes every browser test check the protocol of its page).
# The certificate is made for the run, signed by a test CA made for the run too; Chromium is
# given that CA in the NSS database of a throw-away HOME, so it checks the certificate as it
# would any other. Nothing here is kept: every key is made in a temporary folder and removed.
#   scripts/front.sh [BINARY]            every row; BINARY defaults to build/release/quillmoor
#   FRONT_ROWS="nginx haproxy" scripts/front.sh   only some rows
# Sourced (by scripts/lighthouse.sh) it only defines the functions: front_setup, then
# start_instances, start_nginx VARIANT and start_haproxy, which set front_url; front_browser_env
# gives the environment a browser needs to trust the CA. Everything started is ended by PID.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source tests/support/server.sh

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
max_age=3600

front_pids=()
front_cleanup() {
  local p
  for p in "${front_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${front_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -z ${front_dir:-} ]] || rm -rf "$front_dir"
}


# The test CA and a certificate for 127.0.0.1 and localhost signed by it, and an NSS database
# holding the CA as a trusted issuer of server certificates, in $front_dir/home/.pki/nssdb, where
# Chromium on Linux looks for one.
front_setup() {
  front_dir=$(mktemp -d /tmp/qm-front-XXXXXX)
  local d=$front_dir/tls
  mkdir -p "$d" "$front_dir/home/.pki/nssdb"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Quillmoor test CA $$" -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$d/site.key" -out "$d/site.csr" 2>/dev/null
  printf '%s\n' 'subjectAltName=IP:127.0.0.1,DNS:localhost' 'extendedKeyUsage=serverAuth' \
    'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' >"$d/site.ext"
  openssl x509 -req -in "$d/site.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 1 -extfile "$d/site.ext" -out "$d/site.pem" 2>/dev/null
  cat "$d/site.pem" "$d/site.key" >"$d/site-and-key.pem"
  certutil -N -d "sql:$front_dir/home/.pki/nssdb" --empty-password
  certutil -A -d "sql:$front_dir/home/.pki/nssdb" -n "quillmoor-test-ca" -t "C,," -i "$d/ca.pem"
  front_ca=$d/ca.pem
}

# The environment under which a browser trusts the test CA: Chromium reads the NSS database of
# $HOME.
front_browser_env() {
  echo "HOME=$front_dir/home"
}

# Three instances with both file settings on; their ports in instance_port.
instance_port=()
start_instances() {
  local bin=$1 i p pid
  for i in 0 1 2; do
    for attempt in 1 2 3; do
      take_port p
      env PORT="$p" QM_COMPRESS=1 QM_STATIC_MAX_AGE=$max_age "$bin" >/dev/null 2>>"$front_dir/q$i.log" &
      pid=$!
      if wait_answering "$p" "$pid"; then
        front_pids+=("$pid")
        instance_port[i]=$p
        break
      fi
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      ((attempt < 3)) || { echo "front: instance $i did not start" >&2; cat "$front_dir/q$i.log" >&2; return 1; }
    done
  done
}

# Replaces text in a configuration file, and fails when the text is not there: the file in docs/
# changed, and what is tested would no longer be what the README shows.
replace() {  # FILE FROM TO
  local text
  text=$(<"$1")
  [[ $text == *"$2"* ]] || { echo "front: \"$2\" is not in $1 any more" >&2; return 1; }
  printf '%s\n' "${text//"$2"/"$3"}" >"$1"
}

# Starts a front listening on TLS_PORT (and PLAIN_PORT), its output appended to LOG, and waits
# until it answers over HTTPS. Sets front_pid, front_url and front_plain_url. Fails, with the
# front stopped, when the process ends first (a port taken meanwhile) or after 30 seconds.
# The caller sets front_redirect, where the plain port's redirect leads.
launch_front() {  # TLS_PORT PLAIN_PORT LOG COMMAND...
  local tls=$1 plain=$2 log=$3 deadline=$((SECONDS + 30))
  shift 3
  "$@" >>"$log" 2>&1 &
  front_pid=$!
  front_pids+=("$front_pid")
  front_url=https://127.0.0.1:$tls
  front_plain_url=http://127.0.0.1:$plain
  until curl -sf -o /dev/null --max-time 5 --cacert "$front_ca" "$front_url/robots.txt"; do
    if ! kill -0 "$front_pid" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "front: no answer from $front_url" >&2
      cat "$log" >&2
      stop_front
      return 1
    fi
    sleep 0.05
  done
}

stop_front() {
  [[ -n ${front_pid:-} ]] || return 0
  kill "$front_pid" 2>/dev/null || true
  wait "$front_pid" 2>/dev/null || true
  front_pid=""
}

# nginx from docs/nginx-quillmoor.conf, to the first instance; VARIANT is plain, cache (its
# proxy_cache lines on), novary (cache, and Vary ignored) or key (Vary ignored, the key with the
# headers it names). Sets front_url, front_plain_url and front_pid.
start_nginx() {
  local variant=$1 n=$front_dir/nginx-$1 tls plain attempt
  mkdir -p "$n/tmp" "$n/cache"
  for attempt in 1 2 3; do
    take_port tls
    take_port plain
    cp docs/nginx-quillmoor.conf "$n/site.conf"
    replace "$n/site.conf" 'server 127.0.0.1:8080;' "server 127.0.0.1:${instance_port[0]};"
    replace "$n/site.conf" 'listen 80;' "listen 127.0.0.1:$plain;"
    replace "$n/site.conf" 'listen 443 ssl http2;' "listen 127.0.0.1:$tls ssl http2;"
    replace "$n/site.conf" 'https://$host$request_uri' "https://\$host:$tls\$request_uri"
    replace "$n/site.conf" /etc/ssl/certs/example.org.pem "$front_dir/tls/site.pem"
    replace "$n/site.conf" /etc/ssl/private/example.org.key "$front_dir/tls/site.key"
    if [[ $variant != plain ]]; then
      replace "$n/site.conf" '# proxy_cache_path /var/cache/nginx/quillmoor ' "proxy_cache_path $n/cache "
      replace "$n/site.conf" '# proxy_cache quillmoor;' 'proxy_cache quillmoor;'
      replace "$n/site.conf" '# proxy_cache_valid 200 1m;' 'proxy_cache_valid 200 1m;'
    fi
    [[ $variant != novary && $variant != key ]] ||
      replace "$n/site.conf" 'proxy_cache_valid 200 1m;' 'proxy_cache_valid 200 1m; proxy_ignore_headers Vary;'
    [[ $variant != key ]] || replace "$n/site.conf" '# proxy_cache_key ' 'proxy_cache_key '
    local user_line=""
    [[ $(id -u) -ne 0 ]] || user_line="user $(id -un) $(id -gn);"
    cat >"$n/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log;
events {}
http {
  access_log $n/access.log;
  client_body_temp_path $n/tmp; proxy_temp_path $n/tmp; fastcgi_temp_path $n/tmp;
  uwsgi_temp_path $n/tmp; scgi_temp_path $n/tmp;
  include $n/site.conf;
}
CONF
    # nginx reads inherited sockets from a variable NGINX; none is meant here.
    # The redirect leads to the TLS port.
    front_redirect=https://127.0.0.1:$tls
    launch_front "$tls" "$plain" "$n/error.log" env -u NGINX "$nginx_bin" -e "$n/error.log" -c "$n/nginx.conf" -p "$n" &&
      return 0
  done
  return 1
}

# HAProxy from docs/haproxy-quillmoor.cfg, to the three instances. Sets front_url,
# front_plain_url and front_pid.
start_haproxy() {
  local h=$front_dir/haproxy tls plain attempt i
  mkdir -p "$h"
  for attempt in 1 2 3; do
    take_port tls
    take_port plain
    cp docs/haproxy-quillmoor.cfg "$h/haproxy.cfg"
    replace "$h/haproxy.cfg" 'bind :443 ssl crt /etc/haproxy/example.org.pem' \
      "bind 127.0.0.1:$tls ssl crt $front_dir/tls/site-and-key.pem"
    replace "$h/haproxy.cfg" 'bind :80' "bind 127.0.0.1:$plain"
    replace "$h/haproxy.cfg" 'check inter 2s' 'check inter 500ms'
    for i in 0 1 2; do
      replace "$h/haproxy.cfg" "10.0.0.$((i + 1)):8080" "127.0.0.1:${instance_port[i]}"
    done
    # redirect scheme keeps the port the request named, as it should on 80 and 443.
    front_redirect=https://127.0.0.1:$plain
    launch_front "$tls" "$plain" "$h/haproxy.log" "$haproxy_bin" -db -f "$h/haproxy.cfg" && return 0
  done
  return 1
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

bin=$(realpath "${1:-build/release/quillmoor}")
[[ -x $bin ]] || { echo "front: no binary at $bin (build it first)" >&2; exit 2; }
for tool in "$nginx_bin" "$haproxy_bin" "$(command -v openssl)" "$(command -v certutil)"; do
  [[ -x $tool ]] || { echo "front: nginx, haproxy, openssl or certutil missing (scripts/setup.sh --test installs them)" >&2; exit 2; }
done
[[ -d e2e/node_modules/playwright-core ]] || (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
# What is tested is what the README shows.
for conf in docs/nginx-quillmoor.conf docs/haproxy-quillmoor.cfg; do
  [[ $(<README.md) == *"$(<"$conf")"* ]] || { echo "front: README.md does not show $conf as it is" >&2; exit 1; }
done
trap front_cleanup EXIT
trap 'exit 143' TERM INT
front_setup
start_instances "$bin"

failures=0
fail() {
  echo "front: $row: $*" >&2
  failures=$((failures + 1))
}

fcurl() { curl -s --http2 --max-time 20 --cacert "$front_ca" "$@"; }

# What curl sees over HTTP/2: the page with HSTS, the plain port's redirect, and the stylesheet's
# Brotli form with its lifetime and ETag, which a conditional request turns into a 304.
check_answers() {
  local h
  h=$(fcurl -o /dev/null -D - "$front_url/de/asdf")
  grep -q '^HTTP/2 200' <<<"$h" || fail "no HTTP/2 200 for /de/asdf: $h"
  grep -qi '^strict-transport-security: max-age=31536000' <<<"$h" || fail "no HSTS on /de/asdf: $h"
  grep -qi '^vary: HX-Request, HX-History-Restore-Request' <<<"$h" || fail "the page's Vary is lost: $h"
  h=$(curl -s --max-time 20 -o /dev/null -D - "$front_plain_url/de/asdf")
  grep -q '^HTTP/1.1 301' <<<"$h" || fail "plain HTTP is not redirected: $h"
  grep -qi "^location: $front_redirect/de/asdf" <<<"$h" || fail "the redirect leads elsewhere: $h"
  h=$(fcurl -H 'Accept-Encoding: gzip, deflate, br, zstd' -o "$front_dir/css.br" -D - "$front_url/css/output.css")
  grep -qi '^content-encoding: br' <<<"$h" || fail "the stylesheet came without Brotli: $h"
  grep -qi '^vary: Accept-Encoding' <<<"$h" || fail "the stylesheet's Vary is lost: $h"
  grep -qi "^cache-control: public, max-age=$max_age" <<<"$h" || fail "the stylesheet's lifetime is lost: $h"
  cmp -s "$front_dir/css.br" web/precompressed/css/output.css.br || fail "the Brotli form was changed on its way"
  local etag
  etag=$(sed -n 's/^etag: *//Ip' <<<"$h" | tr -d '\r')
  [[ -n $etag ]] || fail "the stylesheet came without an ETag: $h"
  h=$(fcurl -H 'Accept-Encoding: gzip, deflate, br, zstd' -H "If-None-Match: $etag" -o /dev/null -D - "$front_url/css/output.css")
  grep -q '^HTTP/2 304' <<<"$h" || fail "no 304 for the ETag $etag: $h"
}

# Asks the cache for a page twice whole and twice as a fragment, and counts what reached the
# server: with Vary honoured, one request per form, each answered with its own form.
check_cache() {  # VARY: honoured or ignored
  local path=/cache-probe-$RANDOM whole fragment1 fragment2 reached
  whole=$(fcurl "$front_url/de$path")
  fcurl -o /dev/null "$front_url/de$path"
  fragment1=$(fcurl -H 'HX-Request: true' "$front_url/de$path")
  fragment2=$(fcurl -H 'HX-Request: true' "$front_url/de$path")
  reached=$(grep -c "request method=GET path=$path " "$front_dir/q0.log" || true)
  [[ $whole == '<!doctype html>'* ]] || fail "no whole page for $path: $whole"
  if [[ $1 == honoured ]]; then
    [[ $reached == 2 ]] || fail "the server saw $reached requests for $path, not one per form"
    [[ $fragment1 == "<h2>${path#/}</h2>" && $fragment2 == "$fragment1" ]] || fail "no fragment for $path: $fragment1 / $fragment2"
  else
    [[ $reached == 1 && $fragment2 == "$whole" ]] || fail "with Vary ignored, the fragment request of $path should get the cached page"
  fi
}

# Runs browser test files through the front; their output goes to $front_dir/$row.tap.
browser_tests() {  # node --test arguments
  local jobs
  jobs=$(nproc)
  ((jobs > 4)) && jobs=4
  env "$(front_browser_env)" QM_BASE_URL="$front_url" QM_ENCODED_URL="$front_url" QM_PROTOCOL=h2 \
    node --test --test-concurrency="$jobs" --test-timeout=120000 --test-reporter=tap "$@" \
    >"$front_dir/$row.tap" 2>&1
}

whole_suite=(e2e/landing.test.mjs e2e/look.test.mjs e2e/navigation.test.mjs e2e/encoding.test.mjs)
history_test='back and forward show whole pages when htmx has no copy of the entry'
rows=${FRONT_ROWS:-nginx haproxy nginx-cache nginx-novary nginx-key}
for row in $rows; do
  case $row in
    nginx) start_nginx plain ;;
    nginx-cache) start_nginx cache ;;
    nginx-novary) start_nginx novary ;;
    nginx-key) start_nginx key ;;
    haproxy) start_haproxy ;;
    *) echo "front: no row $row" >&2; exit 2 ;;
  esac
  echo "front: $row through $front_url (at ${SECONDS}s)"
  case $row in
    nginx | haproxy)
      check_answers
      browser_tests "${whole_suite[@]}" || fail "browser tests failed"
      ;;
    nginx-cache | nginx-key)
      check_cache honoured
      browser_tests e2e/navigation.test.mjs || fail "navigation through the cache failed"
      ;;
    nginx-novary)
      check_cache ignored
      # Expected to fail: a restore after a click gets the cached fragment in place of the body.
      if browser_tests --test-name-pattern="$history_test" e2e/navigation.test.mjs; then
        fail "the history test passed with Vary ignored"
      elif ! grep -q "^not ok [0-9]* - $history_test" "$front_dir/$row.tap" ||
        ! grep -q "one header" "$front_dir/$row.tap"; then
        fail "the history test failed, but not by showing the bare fragment"
      else
        echo "$row: the history test failed, as it should: a restore got the cached fragment"
      fi
      ;;
  esac
  grep -E '^# (tests|pass|fail|skipped) ' "$front_dir/$row.tap" | tr '\n' ' ' | sed 's/# //g; s/ $/\n/' || true
  if ((failures)); then
    echo "front: $row: the browser tests' output:" >&2
    grep -vE '^ *# Subtest' "$front_dir/$row.tap" | tail -n 80 >&2
    exit 1
  fi
  stop_front
done
echo "front: every row as expected: $rows"
