#!/usr/bin/env python3
"""The server's metrics as Prometheus sees them.

Starts the test server (the site's pipeline with short time limits) with QM_METRICS on a free
loopback port, and Debian's prometheus scraping it every second from a scratch configuration and
data folder. Sends a known mix (pages, fragments, redirects, files, a 404, a malformed request,
a connection that sends nothing and one left idle after its answer), then reads every count back
through Prometheus' HTTP API and compares it exactly. The exposition passes `promtool check
metrics`, and the README's three queries give an answer.

usage: prometheus_test.py TEST_SERVER
Everything stays on loopback and ends within about a minute; both processes are ended by PID.
"""

import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

DEADLINE = time.monotonic() + 90
READ_MS = 500
IDLE_MS = 1000


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def free_ports(n):
    """Ports below the kernel's ephemeral range that could be bound on every address just now."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    span = min(20000, low - 1024)
    ports = []
    while len(ports) < n:
        p = low - span + random.randrange(span)
        if p in ports:
            continue
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", p))
            ports.append(p)
        except OSError:
            pass
        finally:
            s.close()
    return ports


def exchange(port, data, wait=5.0):
    """Sends data on a new connection; everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as c:
        c.sendall(data)
        out = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return out
            out += chunk


def get(port, target, extra=""):
    req = f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n"
    raw = exchange(port, req.encode())
    return int(raw.split(b" ", 2)[1]), len(raw)


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def wait_for(what, check, limit=30):
    end = min(DEADLINE, time.monotonic() + limit)
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except OSError as e:
            last = e
        time.sleep(0.1)
    fail(f"{what}: not within {limit}s (last: {last!r})")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    server_bin = sys.argv[1]
    for tool in ("prometheus", "promtool"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/setup.sh --test installs it)")
    site, metrics, prom = free_ports(3)
    work = tempfile.mkdtemp(prefix="qm-prometheus-")
    procs = []
    try:
        env = dict(os.environ, PORT=str(site), QM_METRICS=str(metrics), QM_TEST_THREADS="2",
                   QM_TEST_READ_TIMEOUT_MS=str(READ_MS), QM_TEST_IDLE_TIMEOUT_MS=str(IDLE_MS))
        with open(os.path.join(work, "server.err"), "w") as err:
            procs.append(subprocess.Popen([server_bin], env=env, stdout=subprocess.DEVNULL, stderr=err))
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillmoor
    static_configs:
      - targets: ["127.0.0.1:{metrics}"]
""")
        with open(os.path.join(work, "prometheus.err"), "w") as err:
            procs.append(subprocess.Popen(
                ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
                 f"--web.listen-address=127.0.0.1:{prom}", "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=err, cwd=work))

        def scrape():
            return http_get(f"http://127.0.0.1:{metrics}/metrics")[1].decode()

        # Serving once its loops are counted: the site's socket is bound before they start.
        # (Probing the site's port instead would add a connection to the counts.)
        wait_for("the server's loops", lambda: "\nquillmoor_loops 2\n" in scrape())

        def query(q):
            url = f"http://127.0.0.1:{prom}/api/v1/query?" + urllib.parse.urlencode({"query": q})
            body = json.loads(http_get(url)[1])
            if body.get("status") != "success":
                raise OSError(f"query {q}: {body}")
            return body["data"]["result"]

        wait_for("prometheus ready", lambda: http_get(f"http://127.0.0.1:{prom}/-/ready")[0] == 200)
        wait_for("the first scrape", lambda: [r for r in query('up{job="quillmoor"}') if r["value"][1] == "1"])

        # The mix, each request on a connection of its own, and what it should add up to.
        want = {}
        sizes = {}
        connections = 0

        def send(kind, target, status, extra=""):
            nonlocal connections
            got, size = get(site, target, extra)
            if got != status:
                fail(f"{target}: status {got}, wanted {status}")
            key = f'quillmoor_requests_total{{kind="{kind}",code="{status}"}}'
            want[key] = want.get(key, 0) + 1
            sizes[kind] = sizes.get(kind, 0) + size
            connections += 1

        for _ in range(5):
            send("page", "/de/asdf", 200)
        send("page", "/en/", 200)
        for _ in range(3):
            send("fragment", "/de/asdf", 200, "HX-Request: true\r\n")
        send("redirect", "/asdf", 302)
        send("redirect", "/", 302)
        send("redirect", "/de//x", 307)
        for target in ("/css/output.css", "/favicon.png", "/robots.txt", "/js/htmx.min.js"):
            send("file", target, 200)
        send("file", "/de/no/such/file", 404)

        exchange(site, b"garbage\r\n\r\n")
        connections += 1
        want['quillmoor_refusals_total{cause="malformed"}'] = 1

        # A connection that sends nothing meets the read limit; one kept alive after an answer,
        # the idle limit. Both are closed by the server.
        silent = socket.create_connection(("127.0.0.1", site))
        idle = socket.create_connection(("127.0.0.1", site))
        idle.sendall(b"GET /en/asdf HTTP/1.1\r\nHost: localhost\r\n\r\n")
        connections += 2
        for s in (silent, idle):
            s.settimeout(10)
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            s.close()
            if s is idle:
                want['quillmoor_requests_total{kind="page",code="200"}'] += 1
                sizes["page"] += len(received)
        want['quillmoor_timeouts_total{limit="read"}'] = 1
        want['quillmoor_timeouts_total{limit="idle"}'] = 1

        want["quillmoor_connections_accepted_total"] = connections
        want["quillmoor_connections_open"] = 0
        for kind, size in sizes.items():
            want[f'quillmoor_response_bytes_total{{kind="{kind}"}}'] = size
            answers = sum(n for k, n in want.items() if k.startswith(f'quillmoor_requests_total{{kind="{kind}"'))
            want[f'quillmoor_request_duration_seconds_count{{kind="{kind}"}}'] = answers
            want[f'quillmoor_request_duration_seconds_bucket{{kind="{kind}",le="+Inf"}}'] = answers
        # Nothing else: every other cause, limit and kind stays at 0.
        want['sum(quillmoor_requests_total)'] = sum(
            n for k, n in want.items() if k.startswith("quillmoor_requests_total"))
        want['sum(quillmoor_refusals_total)'] = 1
        want['sum(quillmoor_timeouts_total)'] = 2
        want['sum(quillmoor_log_lines_lost_total)'] = 0
        want["quillmoor_loops"] = 2

        def counts():
            got = {}
            for q in want:
                result = query(q)
                got[q] = float(result[0]["value"][1]) if len(result) == 1 else None
            return got

        # The next scrape after the mix has it all.
        got = {}

        def settled():
            got.update(counts())
            return all(got[q] == float(n) for q, n in want.items())

        end = min(DEADLINE, time.monotonic() + 20)
        while time.monotonic() < end and not settled():
            time.sleep(0.5)
        wrong = [f"  {q}: {got.get(q)} (wanted {n})" for q, n in want.items() if got.get(q) != float(n)]
        if wrong:
            fail("counts read back through Prometheus differ:\n" + "\n".join(wrong))

        text = scrape()
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
        if check.returncode != 0:
            fail("promtool check metrics:\n" + check.stdout.decode() + check.stderr.decode())

        # The README's queries, over the last minute.
        for q in ('sum by (kind) (rate(quillmoor_requests_total[1m]))',
                  'histogram_quantile(0.99, sum by (le, kind) (rate(quillmoor_request_duration_seconds_bucket[1m])))',
                  'sum by (cause) (increase(quillmoor_refusals_total[1m]))'):
            if not query(q):
                fail(f"no answer to {q}")
        print(f"prometheus: {len(want)} counts read back exactly after {connections} connections")
        print("1 passed, 0 failed")
    except SystemExit:
        for name in ("server.err", "prometheus.err"):
            with open(os.path.join(work, name)) as f:
                tail = f.read()[-3000:]
            print(f"--- {name} (tail)\n{tail}", file=sys.stderr)
        raise
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
