#!/usr/bin/env bash
# Browser tests: starts the release binary (or $QM_BINARY) on a free loopback port, a second one
# with QM_COMPRESS and QM_STATIC_MAX_AGE set, and the example site's build beside it (built when
# missing), runs every e2e/*.test.mjs with node's test
# runner against them (Debian's chromium, or $CHROMIUM, driven by playwright-core), stops the
# servers by their PIDs and exits non-zero when a test failed. Every page has to come over
# HTTP/1.1 (QM_PROTOCOL), as scripts/front.sh asks for h2 through a TLS front.
# scripts/setup.sh --test installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source e2e/server.sh
# The server with both file settings on comes first; its output is moved aside (it keeps writing
# there) and its PID kept apart, so that stop_server and $logs/stderr belong to the plain one.
start_server QM_COMPRESS=1 QM_STATIC_MAX_AGE=3600
encoded_port=$port encoded=$server
mv "$logs/stdout" "$logs/encoded.stdout"
mv "$logs/stderr" "$logs/encoded.stderr"
# The example site's pages (examples/content) from a build of their own, for the tests of content
# pages (QM_CONTENT_URL); QM_CONTENT_BINARY names another.
main_binary=$binary
binary=${QM_CONTENT_BINARY:-$(dirname "$binary")/example-site/quillmoor}
[[ -x "$binary" ]] || tests/content/build_example.sh "$PWD" "$(dirname "$binary")" "Unix Makefiles"
start_server
content_port=$port content=$server
mv "$logs/stdout" "$logs/content.stdout"
mv "$logs/stderr" "$logs/content.stderr"
binary=$main_binary
trap 'kill "$encoded" "$content" 2>/dev/null || true; wait "$encoded" "$content" 2>/dev/null || true; stop_server; rm -rf "$logs"' EXIT
start_server

# One browser per test file at a time, at most four at once.
jobs=$(nproc)
((jobs > 4)) && jobs=4
status=0
QM_BASE_URL="http://127.0.0.1:$port" QM_ENCODED_URL="http://127.0.0.1:$encoded_port" QM_CONTENT_URL="http://127.0.0.1:$content_port" QM_PROTOCOL=http/1.1 node --test --test-concurrency="$jobs" --test-timeout=120000 e2e/*.test.mjs || status=$?
if ((status != 0)); then
  echo "e2e: the last lines the server wrote to stderr:" >&2
  tail -n 40 "$logs/stderr" >&2
  echo "e2e: and the one with the file settings on:" >&2
  tail -n 20 "$logs/encoded.stderr" >&2
  echo "e2e: and the example site's:" >&2
  tail -n 20 "$logs/content.stderr" >&2
fi
exit "$status"
