#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into one markdown report on standard output.

Reads RESULTS/runs.tsv (one line per wrk run: server, workload, connections, round, wrk output
file, server CPU ticks, wrk user and system seconds), RESULTS/mem.tsv (server, pids, the line of
qm_idle_conns) and the bodies each server gave (body-SERVER-WORKLOAD).
"""

import argparse
import datetime
import os
import re
import statistics
import sys

UNITS_TIME = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
UNITS_SIZE = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}

# What quillmoor should reach, as a ratio of its requests/s to nginx's in the same round.
TARGETS = {"page": 1.0, "fragment": 1.0, "home": 1.0, "redirect": 1.45, "css": 1.3, "js": 1.0, "woff2": 1.0}
P99_LIMIT = 1.5  # quillmoor's p99 at most this times nginx's
IDLE_RSS_LIMIT_MIB = 8
CONNS_RSS_LIMIT_MIB = 10

WORKLOAD_TEXT = {
    "page": "full page GET /de/asdf",
    "fragment": "fragment (HX-Request: true)",
    "home": "home page GET /de/",
    "redirect": "language redirect GET /",
    "css": "/css/output.css",
    "js": "/js/htmx.min.js",
    "woff2": "/fonts/Outfit-Latin-Variable.woff2",
}


def parse_time(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * UNITS_TIME[m.group(2)] if m else None


def parse_wrk(path):
    out = {"rps": None, "p50": None, "p99": None, "requests": 0, "bytes": 0, "errors": 0, "non2xx": 0}
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return out
    if m := re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M):
        out["rps"] = float(m.group(1))
    for pct, key in (("50", "p50"), ("99", "p99")):
        if m := re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M):
            out[key] = parse_time(m.group(1))
    if m := re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+)(\w+) read", text):
        out["requests"] = int(m.group(1))
        out["bytes"] = float(m.group(2)) * UNITS_SIZE.get(m.group(3), 1)
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text):
        out["errors"] = sum(int(x) for x in m.groups())
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", text):
        out["non2xx"] = int(m.group(1))
    return out


def fmt_time(sec):
    if sec is None:
        return "-"
    if sec < 1e-3:
        return f"{sec * 1e6:.0f}µs"
    if sec < 1:
        return f"{sec * 1e3:.2f}ms"
    return f"{sec:.2f}s"


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}×"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    for opt in ("server-cores", "server-set", "wrk-cores", "wrk-threads", "pinned", "ncpu", "duration", "rounds",
                "conns", "servers", "workloads", "clk-tck", "idle-conns", "versions", "load", "command"):
        ap.add_argument("--" + opt, default="")
    a = ap.parse_args()
    clk = float(a.clk_tck or 100)
    servers = a.servers.split()
    workloads = a.workloads.split()
    conns = [int(c) for c in a.conns.split()]
    main_servers = [s for s in servers if s != "quillmoor-log"]

    runs = {}  # (server, workload, conns) -> list of per-round dicts
    for line in open(os.path.join(a.results, "runs.tsv"), encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) < 7:
            continue
        server, workload, c, rnd, path, ticks, wrk_time = f[:7]
        r = parse_wrk(path)
        r["round"] = int(rnd)
        r["server_cpu"] = int(ticks) / clk
        user, _, sys_ = wrk_time.partition(" ")
        r["wrk_cpu"] = float(user or 0) + float(sys_ or 0)
        runs.setdefault((server, workload, int(c)), []).append(r)

    def by_round(s, w, c):
        return {r["round"]: r for r in runs.get((s, w, c), [])}

    def ratio_to_nginx(s, w, c, key):
        mine, ref = by_round(s, w, c), by_round("nginx", w, c)
        xs = [mine[k][key] / ref[k][key] for k in mine if k in ref and mine[k][key] and ref[k][key]]
        return median(xs)

    mem = {}
    for line in open(os.path.join(a.results, "mem.tsv"), encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if len(f) >= 3:
            mem[f[0]] = dict(kv.split("=", 1) for kv in f[2].split() if "=" in kv)

    p = print
    p("# Quillmoor next to nginx and h2o")
    p()
    p(f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} by `bench/run.sh`.")
    p()
    pinned = a.pinned == "1"
    if pinned:
        p(f"- Machine: {a.ncpu} cores. Servers pinned to {a.server_cores} cores ({a.server_set}) with taskset; "
          f"wrk pinned to the other {a.wrk_threads} ({a.wrk_cores}) with {a.wrk_threads} threads "
          f"(fewer when there are fewer connections).")
    else:
        p(f"- Machine: {a.ncpu} cores, too few to pin: servers and wrk ran unpinned, sharing every core, so "
          f"the figures say less about the servers than a pinned run does.")
    p(f"- Each server: {a.server_cores} event loops / worker processes / threads. quillmoor with standard output "
      f"and standard error on /dev/null; nginx with `worker_processes {a.server_cores}`, `reuseport`, "
      f"`access_log off`, `error_log /dev/null`, `sendfile on`, `keepalive_requests 100000000`; h2o with "
      f"`num-threads: {a.server_cores}`, no access log, error log on /dev/null. The peers serve the bytes "
      f"captured from quillmoor (page, fragment at /frag/de/asdf, home) and the static files.")
    p(f"- `wrk --latency -d{a.duration}s -c64|-c512`, {a.rounds} rounds; within a round the servers take turns "
      f"on each workload. Figures are medians over the rounds; ×nginx is the median of the per-round ratios.")
    if a.command:
        p(f"- Command: `{a.command}`. Each run: `taskset -c {a.wrk_cores} wrk --latency -t{a.wrk_threads} "
          f"-c64|512 -d{a.duration}s [-H 'HX-Request: true'] http://127.0.0.1:PORT/PATH` against "
          f"`taskset -c {a.server_set} quillmoor` (PORT set, stdout and stderr to /dev/null), "
          f"`nginx -c nginx.conf` and `h2o -c h2o.conf` (both written by run.sh).")
    p(f"- Versions: {a.versions}.")
    if a.load:
        p(f"- Load average (1, 5, 15 min) {a.load}. The servers and wrk account for about "
          f"{int(a.server_cores or 0) + int(a.wrk_threads or 0)} of it; more means other work shared the "
          f"cores, and every figure is noisier for it.")
    p()

    def table(names, title):
        p(f"## {title}")
        p()
        p("| workload | conns | server | req/s | ×nginx | p50 | p99 | p99 ×nginx | bytes/answer | "
          "server CPU µs/req | server CPU s | wrk CPU s |")
        p("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for w in workloads:
            for c in conns:
                for s in names:
                    rs = runs.get((s, w, c))
                    if not rs:
                        continue
                    rps = median([r["rps"] for r in rs])
                    ratio = ratio_to_nginx(s, w, c, "rps") if s != "nginx" else None
                    p99r = ratio_to_nginx(s, w, c, "p99") if s != "nginx" else None
                    bpa = median([r["bytes"] / r["requests"] for r in rs if r["requests"]])
                    cpu_req = median([r["server_cpu"] / r["requests"] * 1e6 for r in rs if r["requests"]])
                    errs = sum(r["errors"] for r in rs)
                    flag = f" ({errs} socket errors)" if errs else ""
                    p(f"| {w} | {c} | {s} | {rps:,.0f}{flag} | {fmt_ratio(ratio)} | "
                      f"{fmt_time(median([r['p50'] for r in rs]))} | {fmt_time(median([r['p99'] for r in rs]))} | "
                      f"{fmt_ratio(p99r)} | {bpa:,.0f} | {cpu_req:.2f} | "
                      f"{median([r['server_cpu'] for r in rs]):.2f} | {median([r['wrk_cpu'] for r in rs]):.2f} |"
                      if rps else f"| {w} | {c} | {s} | failed | | | | | | | | |")
        p()

    table(main_servers, "Throughput and latency")
    if "quillmoor-log" in servers:
        table(["quillmoor-log", "quillmoor", "nginx"],
              "quillmoor with standard error on a file (one log line per request), apart")

    try:
        wrk_cores = int(a.wrk_threads)
        p(f"wrk CPU s is user + system time of wrk over a {a.duration} s run on {wrk_cores} cores "
          f"(at most {wrk_cores * float(a.duration):.0f} s): a run near that limit is bound by the client, "
          f"not by the server.")
        p()
    except ValueError:
        pass

    p("## Memory")
    p()
    p(f"Resident memory from /proc/PID/status (VmRSS) and /proc/PID/smaps_rollup (Pss), summed over the "
      f"server's processes, right after start-up and with {a.idle_conns} idle keep-alive connections "
      f"(`bench/qm_idle_conns`: one request on each, then idle).")
    p()
    p("| server | idle RSS MiB | idle PSS MiB | RSS with conns MiB | added RSS MiB | added PSS MiB | KiB per conn |")
    p("|---|---:|---:|---:|---:|---:|---:|")
    for s in servers:
        m = mem.get(s)
        if not m or "rss_before_kib" not in m:
            continue
        rb, rw = int(m["rss_before_kib"]), int(m["rss_with_kib"])
        pb, pw = int(m["pss_before_kib"]), int(m["pss_with_kib"])
        n = max(1, int(m.get("conns", "1")))
        failed = int(m.get("failed", "0"))
        note = f" ({failed} failed)" if failed else ""
        p(f"| {s} | {rb / 1024:.1f} | {pb / 1024:.1f} | {rw / 1024:.1f} | {(rw - rb) / 1024:.1f}{note} | "
          f"{(pw - pb) / 1024:.1f} | {(rw - rb) / n:.2f} |")
    p()

    allocs = []
    try:
        for line in open(os.path.join(a.results, "allocs.tsv"), encoding="utf-8"):
            w, _, text = line.rstrip("\n").partition("\t")
            if m := re.search(r"([\d.e+-]+) allocations per request", text):
                allocs.append((w, float(m.group(1))))
    except OSError:
        pass
    if allocs:
        p("## Heap allocations per request")
        p()
        p("Once warm, end to end through the connection and the real pipeline with a browser's request "
          "headers (`qm_bench --exchange=CASE`, 20,000 requests; operator new counted).")
        p()
        p("| workload | allocations per request |")
        p("|---|---:|")
        for w, n in allocs:
            p(f"| {w} | {n:g} |")
        p()

    p("## Targets for quillmoor")
    p()
    p("| target | conns | goal | measured | |")
    p("|---|---:|---:|---:|---|")
    for w in workloads:
        goal = TARGETS.get(w)
        for c in conns:
            r = ratio_to_nginx("quillmoor", w, c, "rps")
            if goal is None or r is None:
                continue
            p(f"| {w} req/s ×nginx | {c} | ≥ {goal:.2f} | {r:.2f} | {'met' if r >= goal else 'missed'} |")
    for w in workloads:
        for c in conns:
            r = ratio_to_nginx("quillmoor", w, c, "p99")
            if r is None:
                continue
            p(f"| {w} p99 ×nginx | {c} | ≤ {P99_LIMIT:.2f} | {r:.2f} | {'met' if r <= P99_LIMIT else 'missed'} |")
    for w, n in allocs:
        if w == "page":
            p(f"| heap allocations, warm page request | | ≤ 2 | {n:g} | {'met' if n <= 2 else 'missed'} |")
    m = mem.get("quillmoor")
    if m and "rss_before_kib" in m:
        rb, rw = int(m["rss_before_kib"]) / 1024, int(m["rss_with_kib"]) / 1024
        p(f"| idle RSS | | ≤ {IDLE_RSS_LIMIT_MIB} MiB | {rb:.1f} MiB | {'met' if rb <= IDLE_RSS_LIMIT_MIB else 'missed'} |")
        p(f"| RSS added by {a.idle_conns} idle conns | | ≤ {CONNS_RSS_LIMIT_MIB} MiB | {rw - rb:.1f} MiB | "
          f"{'met' if rw - rb <= CONNS_RSS_LIMIT_MIB else 'missed'} |")
    p()

    # The peers must send the same bodies, or the comparison says nothing.
    diffs = []
    for w in workloads:
        ref_path = os.path.join(a.results, f"body-quillmoor-{w}")
        try:
            ref = open(ref_path, "rb").read()
        except OSError:
            continue
        for s in main_servers:
            try:
                body = open(os.path.join(a.results, f"body-{s}-{w}"), "rb").read()
                status = open(os.path.join(a.results, f"status-{s}-{w}")).read().strip()
            except OSError:
                continue
            if body != ref:
                diffs.append(f"{s} {w} (status {status}, {len(body)} bytes, quillmoor {len(ref)})")
    p("## Same bodies")
    p()
    if diffs:
        p("Bodies that differ from quillmoor's (redirect bodies are each server's own short text): " +
          "; ".join(diffs) + ".")
    else:
        p("Every server sent quillmoor's bytes for every workload.")
    p()


if __name__ == "__main__":
    sys.exit(main())
