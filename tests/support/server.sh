# Sourced by the shell scripts that start a server for a test or a measurement.
#   free_port                  prints a port that was free a moment ago
#   take_port VAR              sets VAR to a free port that no earlier take_port of this shell gave
#   wait_answering PORT [PID]  waits until an HTTP server answers on 127.0.0.1:PORT; fails when
#                              the process PID ends first, or after 20 seconds
#   start_server [NAME=VALUE...]  starts $binary on a free port, with those variables in its
#                              environment and its output in $logs/stdout and $logs/stderr, and
#                              waits until it answers; sets port and server (the PID)
#   stop_server                ends that server by its PID
# The port comes from below the kernel's ephemeral range, which it never hands to a connecting
# socket: no client's source port takes it before the server binds it, and a probe cannot connect
# to itself. Callers start at random places in the range, so parallel ones rarely meet; should
# another process bind the port first, the server exits and the caller tries another.

# Ports a script takes before it binds them: free_port alone could give one of them twice.
# It sets a variable rather than printing, since a $(...) would keep the list in a subshell.
ports_taken=" "
take_port() {
  local candidate  # not a name a caller passes: printf -v would set this local instead
  for _ in 1 2 3 4 5; do
    candidate=$(free_port) || return 1
    if [[ $ports_taken != *" $candidate "* ]]; then
      ports_taken+="$candidate "
      printf -v "$1" '%s' "$candidate"
      return 0
    fi
  done
  echo "take_port: no free port" >&2
  return 1
}

free_port() {
  node - <<'JS'
const fs = require("fs");
const net = require("net");
const low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
const span = Math.min(20000, low - 1024);
if (!(span > 0)) {
  console.error("free_port: no ports below the ephemeral range");
  process.exit(1);
}
let port = low - span + Math.floor(Math.random() * span);
let host = "::";
let tries = 0;
function attempt() {
  // Every address, as the server binds it.
  const probe = net.createServer();
  probe.once("error", (err) => {
    if (host === "::" && err.code === "EAFNOSUPPORT") host = "0.0.0.0";
    else if (++tries >= span) process.exit(1);
    else port = port + 1 < low ? port + 1 : low - span;
    attempt();
  });
  probe.listen({ port, host, ipv6Only: false }, () => {
    console.log(port);
    probe.close();
  });
}
attempt();
JS
}

# The probe is the server's own answer to OPTIONS *, which writes no request-log line.
wait_answering() {
  local port=$1 pid=${2:-} _
  for _ in $(seq 400); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X OPTIONS --request-target '*' \
      "http://127.0.0.1:$port/" 2>/dev/null) == 200 ]] && return 0
    [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.05
  done
  return 1
}

server=""
# Should another process bind the port first, the server cannot listen and another is tried.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    port=$(free_port)
    env PORT="$port" "$@" "$binary" >"$logs/stdout" 2>"$logs/stderr" &
    server=$!
    wait_answering "$port" "$server" && return 0
    stop_server
    echo "server did not come up on port $port (attempt $attempt):" >&2
    cat "$logs/stderr" >&2
  done
  return 1
}

stop_server() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
