# Sourced by run.sh and scripts/screenshots.sh: starts the release binary on a free loopback
# port and stops it again when the calling script exits. Sets port and server (the PID).
# The server's output goes to $logs/stdout and $logs/stderr.

binary=${QM_BINARY:-build/release/quillmoor}
if [[ ! -x "$binary" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quillmoor -j"$(nproc)"
fi
if [[ ! -d e2e/node_modules/playwright-core ]]; then
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

logs=$(mktemp -d)
server=""
stop_server() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
  rm -rf "$logs"
}
trap stop_server EXIT

source tests/support/port.sh

# Should another process bind the port first, the server cannot listen and another is tried.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    port=$(free_port)
    PORT="$port" "$binary" >"$logs/stdout" 2>"$logs/stderr" &
    server=$!
    wait_answering "$port" "$server" && return 0
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
    echo "server did not come up on port $port (attempt $attempt):" >&2
    cat "$logs/stderr" >&2
  done
  return 1
}
