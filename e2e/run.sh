#!/usr/bin/env bash
# Browser tests: starts the release binary (or $QM_BINARY) on a free loopback port, runs every
# e2e/*.test.mjs with node's test runner against it (Debian's chromium, or $CHROMIUM, driven by
# playwright-core), stops the server by its PID and exits non-zero when a test failed.
# scripts/setup.sh --test installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source e2e/server.sh
start_server

# One browser per test file at a time, at most four at once.
jobs=$(nproc)
((jobs > 4)) && jobs=4
status=0
QM_BASE_URL="http://127.0.0.1:$port" node --test --test-concurrency="$jobs" --test-timeout=120000 e2e/*.test.mjs || status=$?
if ((status != 0)); then
  echo "e2e: the last lines the server wrote to stderr:" >&2
  tail -n 40 "$logs/stderr" >&2
fi
exit "$status"
