# Sourced by run.sh and scripts/screenshots.sh: starts the release binary (or $QM_BINARY) on a
# free loopback port and stops it again when the calling script exits. Sets port and server (the
# PID). The server's output goes to $logs/stdout and $logs/stderr.

binary=${QM_BINARY:-build/release/quillmoor}
if [[ ! -x "$binary" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quillmoor -j"$(nproc)"
fi
if [[ ! -d e2e/node_modules/playwright-core ]]; then
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

logs=$(mktemp -d)
source tests/support/server.sh
trap 'stop_server; rm -rf "$logs"' EXIT
