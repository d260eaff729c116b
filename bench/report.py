#!/usr/bin/env python3
"""Turns the raw results of bench/run.sh into a markdown report (standard output) and an SVG chart.

Reads, in the results directory:
  runs.tsv   one line per wrk run: endpoint, workload, connections, round, attempt, wrk output,
             server utime and stime (ticks), wrk user and system seconds, pipe reader ticks,
             "steal foreign-server foreign-wrk" (%)
  rows.tsv   one line per attempt at a row of a round: group, workload, connections, round,
             attempt, steal, foreign-server, foreign-wrk (%), why it counted as disturbed
  mem.tsv    process, pids, the line of qm_idle_conns
  allocs.tsv workload, the line of qm_bench --exchange
  head-ENDPOINT-WORKLOAD, body-ENDPOINT-WORKLOAD: one answer of each endpoint
Standard library only.
"""

import argparse
import datetime
import os
import re
import statistics
import sys
from xml.sax.saxutils import escape

sys.dont_write_bytecode = True  # nothing of the report lands in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../scripts"))
import svg  # noqa: E402

UNITS_TIME = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
UNITS_SIZE = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}

# Quillmoor's req/s as a multiple of the best peer's in the same round.
TARGETS = {"page": 1.25, "article": 1.3, "fragment": 1.25, "home": 1.25, "redirect": 1.1, "css": 1.25, "js": 1.5, "woff2": 1.5}
# ... and of the bare loop's fastest way of sending, which does no HTTP work at all: how near the
# kernel's floor it is.
BARE_TARGETS = {"page": 0.9, "fragment": 0.9, "redirect": 0.9, "css": 0.9}
BARE_TARGET = 0.85
LARGE_TARGET, LARGE_BARE_TARGET = 1.3, 0.85  # pictures of the large set: ×best, ×bare
MANY_TARGET = 1.2  # ×best peer at MANY_CONNS connections
LOG_TARGET = 1.3  # with its log on a file, ×nginx with its buffered access log on a file
METRICS_TARGET = 0.98  # with QM_METRICS, scraped every second, ×without
P99_LIMIT = 1.2  # quillmoor's p99 at most this times the best peer's
IDLE_RSS_LIMIT_MIB = 6
PER_CONN_LIMIT_KIB = 0.3
ALLOC_LIMIT = {"home": 1}  # every other workload: 0

WORKLOAD_TEXT = {
    "page": "page GET /de/asdf",
    "article": "article GET /de/article (5 KB body)",
    "fragment": "fragment (HX-Request: true)",
    "home": "home GET /de/",
    "redirect": "redirect GET /",
    "css": "css 7 KB",
    "js": "js 51 KB",
    "woff2": "woff2 32 KB",
    "css-z": "css, precompressed",
    "js-z": "js, precompressed",
    "64k": "jpg 64 KB",
    "256k": "jpg 256 KB",
    "1m": "jpg 1 MB",
    "4m": "jpg 4 MB",
}
PEERS = ("nginx", "h2o")
BARE = "bare"
LOG_FILE, LOG_PIPE, NGINX_BUF, NGINX_UNBUF = "quillmoor-file", "quillmoor-pipe", "nginx-log-buffered", "nginx-log"
METRICS_OFF, METRICS_ON = "quillmoor-metrics-off", "quillmoor-metrics"
ZPEERS = ("nginx-z", "h2o-z")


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


def fmt_rps(x):
    return "failed" if not x else f"{x:,.0f}"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def ratio(a, b):
    return a / b if a and b else None


def met(ok):
    return "met" if ok else "missed"


class Results:
    def __init__(self, d, clk, limits):
        self.dir = d
        self.steal_max, self.foreign_max, self.foreign_wrk_max = limits[:3]
        self.attempts = {}  # (group, workload, conns, round) -> [attempt dicts]
        for line in self.lines("rows.tsv"):
            f = line.split("\t")
            if len(f) < 8:
                continue
            key = (f[0], f[1], int(f[2]), int(f[3]))
            self.attempts.setdefault(key, []).append(
                {"attempt": int(f[4]), "steal": float(f[5]), "fs": float(f[6]), "fw": float(f[7]),
                 "reason": f[8] if len(f) > 8 else ""})
        self.chosen = {k: self.pick(v) for k, v in self.attempts.items()}
        self.runs = {}  # (endpoint, workload, conns) -> {round: run}
        for line in self.lines("runs.tsv"):
            f = line.split("\t")
            if len(f) < 12:
                continue
            e, w, c, rnd, att = f[0], f[1], int(f[2]), int(f[3]), int(f[4])
            r = parse_wrk(f[5])
            r["server_cpu"] = (int(f[6]) + int(f[7]) + int(f[10])) / clk
            r["wrk_cpu"] = float(f[8] or 0) + float(f[9] or 0)
            r["attempt"] = att
            r["logged"] = int(f[12]) if len(f) > 12 and f[12] else 0
            # The server cores' busy time, softirq included; None from runs before it was kept.
            r["cores_cpu"] = int(f[13]) / clk if len(f) > 13 and f[13] else None
            self.runs.setdefault((e, w, c), {}).setdefault(rnd, {})[att] = r

    def lines(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8") as fh:
                return [line.rstrip("\n") for line in fh if line.strip()]
        except OSError:
            return []

    def score(self, a):
        return max(a["steal"] / self.steal_max, a["fs"] / self.foreign_max, a["fw"] / self.foreign_wrk_max)

    def pick(self, attempts):
        """The attempt a round's row is judged by: the first quiet one, else the least disturbed."""
        quiet = [a for a in attempts if not a["reason"]]
        return quiet[0] if quiet else min(attempts, key=self.score)

    def rounds(self, group, e, w, c):
        """Per round, the run of the chosen attempt."""
        out = {}
        for rnd, by_att in self.runs.get((e, w, c), {}).items():
            ch = self.chosen.get((group, w, c, rnd))
            att = ch["attempt"] if ch else max(by_att)
            if att in by_att:
                out[rnd] = by_att[att]
        return out

    def per_round(self, group, w, c, mine, others, key="rps", best=max):
        """Per round: mine / best of others (by key), for the rounds all of them ran."""
        a = self.rounds(group, mine, w, c)
        bs = [self.rounds(group, o, w, c) for o in others]
        xs = []
        for rnd in sorted(a):
            refs = [b[rnd][key] for b in bs if rnd in b and b[rnd][key]]
            xs.append(ratio(a[rnd][key], best(refs)) if len(refs) == len(bs) else None)
        return xs

    def med(self, group, e, w, c, key):
        return median([r[key] for r in self.rounds(group, e, w, c).values()])

    def best_of(self, group, es, w, c):
        """Per round, the best req/s of es (the rounds all of them ran), and which of them it was."""
        rs = [self.rounds(group, e, w, c) for e in es]
        out = {}
        for rnd in sorted(set.intersection(*(set(r) for r in rs)) if rs else ()):
            got = [(r[rnd]["rps"] or 0, e) for r, e in zip(rs, es)]
            out[rnd] = max(got)
        return out

    def cpu_us(self, group, e, w, c, key="server_cpu"):
        """Median server CPU per answer, µs: the server's processes' own, or its cores' (key cores_cpu)."""
        return median([r[key] / r["requests"] * 1e6 for r in self.rounds(group, e, w, c).values()
                       if r["requests"] and r[key] is not None])


def bare_text(res, group, bares, w, c):
    """The median of the bare loop's fastest req/s per round, and the way that was fastest most often."""
    best = res.best_of(group, bares, w, c) if bares else {}
    if not best:
        return "-"
    wins = [e for _, e in best.values()]
    way = max(set(wins), key=wins.count)
    way = "send" if way == BARE else way[len(BARE) + 1:]
    return f"{fmt_rps(median([r for r, _ in best.values()]))}" + (f" ({way})" if len(bares) > 1 else "")


def rounds_text(xs):
    return " ".join("-" if x is None else f"{x:.2f}" for x in xs) or "-"


def svg_chart(path, rows, log_rows, workloads, conns):
    """Bars of ×best per workload and connection count; log bars: ×nginx with its buffered log."""
    series = [(f"×best, {c} conns", c, "main", col) for c, col in zip(conns, ("#1f5fa8", "#6fa3dc"))]
    if log_rows:
        series += [(f"log on a file, ×nginx buffered log, {c} conns", c, "log", col)
                   for c, col in zip(conns, ("#b5651d", "#e3a66a"))]
    values = [v for v in list(rows.values()) + list(log_rows.values()) if v is not None]
    top = max([1.5] + [v * 1.1 for v in values] + [t * 1.1 for t in TARGETS.values()])
    bar_w, gap, left, top_pad, height = 14, 18, 50, 50, 260
    group_w = len(series) * bar_w + gap
    width = max(760, left + group_w * len(workloads) + 20)
    legend_h = 18 * len(series) + 10
    total_h = top_pad + height + 40 + legend_h

    def y(v):
        return top_pad + height - v / top * height

    pic = svg.Picture(width, total_h, left, "quillmoor req/s over the best peer"
                      + (", and with its log on a file over nginx with its buffered log" if log_rows else ""),
                      "median of the per-round ratios; red: the targets")
    step = 0.25 if top <= 2.5 else 0.5
    v = 0.0
    while v <= top + 1e-9:
        pic.mark("line", x1=left, x2=width - 10, y1=y(v), y2=y(v), stroke="#444" if abs(v - 1) < 1e-9 else "#ddd",
                 stroke_width=1)
        pic.text(left - 6, y(v) + 4, f"{v:.2f}", text_anchor="end")
        v += step
    for i, w in enumerate(workloads):
        x0 = left + i * group_w + gap / 2
        for j, (_, c, kind, col) in enumerate(series):
            val = (rows if kind == "main" else log_rows).get((w, c))
            if val is None:
                continue
            x = x0 + j * bar_w
            pic.mark("rect", f"<title>{escape(w)} {c}: {val:.2f}</title>", x=x, y=y(val), width=bar_w - 2,
                     height=y(0) - y(val), fill=col)
            tx, ty = x + bar_w / 2 + 3, y(val) - 3
            pic.text(tx, ty, f"{val:.2f}", font_size=9, transform=f"rotate(-90 {tx:.1f} {ty:.1f})")
        n_main = sum(1 for s in series if s[2] == "main")
        for t, j0, j1 in ((TARGETS.get(w), 0, n_main), (LOG_TARGET if log_rows else None, n_main, len(series))):
            if t:
                pic.mark("line", x1=x0 + j0 * bar_w - 1, x2=x0 + j1 * bar_w - 1, y1=y(t), y2=y(t), stroke="#c00",
                         stroke_width=2)
        pic.text(x0 + len(series) * bar_w / 2, top_pad + height + 16, w, text_anchor="middle")
    for j, (label, _, _, col) in enumerate(series):
        ly = top_pad + height + 36 + j * 18
        pic.mark("rect", x=left, y=ly - 10, width=12, height=12, fill=col)
        pic.text(left + 18, ly, label)
    pic.write(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    for opt in ("server-cores", "server-set", "wrk-cores", "wrk-threads", "pinned", "ncpu", "duration", "rounds",
                "conns", "endpoints", "workloads", "clk-tck", "idle-conns", "versions", "load", "command", "svg",
                "elapsed", "limits", "compressed", "compressed-note", "nginx-brotli", "many-conns", "many-workloads",
                "metrics-workloads", "large-conns", "large-workloads"):
        ap.add_argument("--" + opt, default="")
    a = ap.parse_args()
    limits = [float(x) for x in (a.limits or "5 10 25 2 0").split()]
    res = Results(a.results, float(a.clk_tck or 100), limits)
    endpoints = a.endpoints.split()
    workloads = a.workloads.split()
    conns = [int(c) for c in a.conns.split()]
    has = set(endpoints)
    bares = [e for e in endpoints if e == BARE or e.startswith(BARE + "-")]
    p = print

    p("# Quillmoor next to nginx and h2o")
    p()
    p(f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} by `bench/run.sh`"
      + (f", {int(a.elapsed) // 60} min of rounds." if a.elapsed else "."))
    p()
    if a.pinned == "1":
        few = a.server_cores == "1" and int(a.ncpu) < 8
        machine = os.cpu_count() or int(a.ncpu)
        cores = (f"{a.ncpu} cores" if machine == int(a.ncpu)
                 else f"{machine} cores, {a.ncpu} of them in the run's CPU set")
        p(f"- Machine: {cores}. Servers pinned to {a.server_cores} "
          f"{'core' if a.server_cores == '1' else 'cores'} ({a.server_set}), wrk to the other {a.wrk_threads} "
          f"({a.wrk_cores}) with as many threads (fewer when there are fewer connections)."
          + (" **Fewer than 8 cores: the servers run on one core**, so the figures compare single-core servers."
             if few else ""))
    else:
        p(f"- Machine: {a.ncpu} cores, too few to pin: servers and wrk shared every core, so the figures say "
          f"less about the servers than a pinned run does.")
    p(f"- Servers: {a.server_cores} event loops / worker processes / threads each. quillmoor with standard output "
      f"and standard error on /dev/null. nginx as its operators tune it: `worker_processes {a.server_cores}`, "
      f"`worker_cpu_affinity auto`, `listen … reuseport`, epoll with `multi_accept on`, `sendfile`, `tcp_nopush`, "
      f"`tcp_nodelay`, `open_file_cache max=1000 inactive=60s` (valid 60s, errors on), `keepalive_requests "
      f"1000000000`, `etag off`, `access_log off`, and one exact `location =` per answer (no `try_files`; the "
      f"home page through `index`, the redirect as `return 302`). h2o 2.2 with `num-threads: {a.server_cores}`, "
      f"its open-file cache (on by default; this version has no setting for it), `file.etag: OFF`, "
      f"`send-server-name: OFF`, no access log."
      + (f" bare: `bench/qm_bare_loop`, {a.server_cores} epoll loops on SO_REUSEPORT sockets that answer every "
         f"request with quillmoor's answer captured beforehand, head and body, by one `recv` and one `send` from "
         f"memory; it parses nothing and logs nothing, so it is about the floor for any server on this kernel."
         if BARE in endpoints else "")
      + (f" The bare loop's other ways of sending ran as peers of their own: {', '.join(b for b in bares if b != BARE)}"
         f" (`--mode`, see bench/README.md); ×bare is over the fastest of them in each round." if len(bares) > 1 else ""))
    p("- Same bytes: the page, its fragment and the home page are captured from quillmoor and served by the peers "
      "as files (the fragment at /frag/de/asdf) with quillmoor's Content-Type and Vary; the static files are the "
      "same files. See the answers' heads and the body check at the end.")
    p(f"- Load: `wrk --latency -d{a.duration}s -c64|-c512 -s browser.lua`: every request carries a browser's "
      f"17 header fields (Chromium on Linux: User-Agent, Accept, Accept-Language, Accept-Encoding, sec-ch-ua*, "
      f"Sec-Fetch-*, Referer, …); the fragment adds htmx's four. {a.rounds} rounds; in each row (workload × "
      f"connections) the servers take turns, each round starting with the next one, so a change in the machine "
      f"hits all of a row alike. Figures are medians over the rounds; ratios are medians of the per-round ratios.")
    aff = [line.split("\t") for line in res.lines("affinity.tsv")]
    if aff:
        p("- Pinning as the threads saw it (Cpus_allowed_list): " + "; ".join(f"{x[0]}: {x[1]}" for x in aff if len(x) > 1) + ".")
    if a.command:
        p(f"- Command: `{a.command}`.")
    p(f"- Versions: {a.versions}.")
    if a.load:
        p(f"- Load average (1, 5, 15 min) {a.load}.")
    p()

    # ---- against the best peer
    best_rows, bare_rows, log_rows, many_rows, missed = {}, {}, {}, {}, []
    if "quillmoor" in has:
        p("## Against the best peer")
        p()
        p("×best: quillmoor's req/s over the better of nginx and h2o in the same round (median over rounds; "
          "the rounds' own ratios beside it). ×bare: quillmoor's req/s over the bare loop's (its fastest way of "
          "sending, when it ran several) in the same round. "
          "p99 ×best: quillmoor's p99 over the lower of the peers' p99 in the same round.")
        p()
        p("| workload | conns | quillmoor req/s | nginx req/s | h2o req/s | bare loop req/s | ×best | ×bare | ×nginx "
          "| ×h2o | ×best per round | ×bare per round | p99 quillmoor | p99 nginx | p99 h2o | p99 bare | p99 ×best "
          "| target ×best / ×bare | |")
        p("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---|")
        for w in workloads:
            for c in conns:
                per = res.per_round("main", w, c, "quillmoor", PEERS)
                xb = median(per)
                xn = median(res.per_round("main", w, c, "quillmoor", ["nginx"]))
                xh = median(res.per_round("main", w, c, "quillmoor", ["h2o"]))
                p99 = median(res.per_round("main", w, c, "quillmoor", PEERS, key="p99", best=min))
                per_bare = res.per_round("main", w, c, "quillmoor", bares) if bares else []
                xbare = median(per_bare)
                best_rows[(w, c)] = xb
                bare_rows[(w, c)] = xbare
                goal = TARGETS.get(w)
                bgoal = BARE_TARGETS.get(w, BARE_TARGET) if bares else None
                ok = xb is not None and goal is not None and xb >= goal
                bok = bgoal is None or (xbare is not None and xbare >= bgoal)
                if goal is not None and not ok:
                    missed.append(f"{w} c={c}: {fmt_ratio(xb)} (target {goal:.2f}×)")
                if not bok:
                    missed.append(f"{w} c={c}: {fmt_ratio(xbare)} the bare loop (target {bgoal:.2f}×)")
                goals = " / ".join(f"≥ {g:.2f}" for g in (goal, bgoal) if g is not None)
                p(f"| {WORKLOAD_TEXT.get(w, w)} | {c} | {fmt_rps(res.med('main', 'quillmoor', w, c, 'rps'))} | "
                  f"{fmt_rps(res.med('main', 'nginx', w, c, 'rps'))} | {fmt_rps(res.med('main', 'h2o', w, c, 'rps'))} | "
                  f"{bare_text(res, 'main', bares, w, c)} | "
                  f"**{fmt_ratio(xb)}** | **{fmt_ratio(xbare)}** | {fmt_ratio(xn)} | {fmt_ratio(xh)} | {rounds_text(per)} | "
                  f"{rounds_text(per_bare)} | "
                  f"{fmt_time(res.med('main', 'quillmoor', w, c, 'p99'))} | {fmt_time(res.med('main', 'nginx', w, c, 'p99'))} | "
                  f"{fmt_time(res.med('main', 'h2o', w, c, 'p99'))} | "
                  f"{fmt_time(res.med('main', BARE, w, c, 'p99')) if BARE in has else '-'} | {fmt_ratio(p99)} | "
                  f"{goals} | {met(ok and bok) if goal else ''} |")
        p()
        if a.svg:
            p(f"![quillmoor ×best per workload and connection count]({os.path.basename(a.svg)})")
            p()

    # ---- many connections
    many_c = int(a.many_conns) if a.many_conns else None
    many_w = a.many_workloads.split()
    if many_c and any(res.runs.get(("quillmoor", w, many_c)) for w in many_w):
        p(f"## At {many_c:,} connections")
        p()
        p(f"The main set's servers under `wrk -c{many_c}` (the descriptor limit raised to the hard limit for "
          f"wrk and every server). Beside each req/s: the same server's at {', '.join(map(str, conns))} "
          f"connections in this run, so the row shows where its throughput goes as the count rises.")
        p()
        srv = [e for e in ("quillmoor", "nginx", "h2o") if e in has] + bares
        p("| workload | " + " | ".join(f"{e} req/s ({'/'.join(map(str, conns + [many_c]))})" for e in srv)
          + " | ×best | ×bare | ×best per round | p99 " + " / ".join(srv) + " | errors " + " / ".join(srv)
          + " | target ×best | |")
        p("|---|" + "---:|" * len(srv) + "---:|---:|---|---|---|---:|---|")
        for w in many_w:
            per = res.per_round("many", w, many_c, "quillmoor", PEERS)
            xb = median(per)
            xbare = median(res.per_round("many", w, many_c, "quillmoor", bares)) if bares else None
            many_rows[w] = xb
            ok = xb is not None and xb >= MANY_TARGET
            if not ok:
                missed.append(f"{w} c={many_c}: {fmt_ratio(xb)} (target {MANY_TARGET:.2f}×)")
            cells = []
            for e in srv:
                seq = [res.med("main", e, w, c, "rps") for c in conns] + [res.med("many", e, w, many_c, "rps")]
                cells.append(" / ".join("-" if x is None else f"{x / 1000:,.0f}k" for x in seq))
            errs = []
            for e in srv:
                rs = list(res.rounds("many", e, w, many_c).values())
                errs.append(str(sum(r["errors"] + r["non2xx"] for r in rs)))
            p(f"| {WORKLOAD_TEXT.get(w, w)} | " + " | ".join(cells) + f" | **{fmt_ratio(xb)}** | {fmt_ratio(xbare)} | "
              f"{rounds_text(per)} | " + " / ".join(fmt_time(res.med("many", e, w, many_c, "p99")) for e in srv)
              + f" | {' / '.join(errs)} | ≥ {MANY_TARGET:.2f} | {met(ok)} |")
        p()

    # ---- bodies of every size
    large_c = [int(c) for c in a.large_conns.split()]
    large_w = a.large_workloads.split()
    large_rows = {}
    if large_c and any(res.runs.get(("quillmoor", w, c)) for w in large_w for c in large_c):
        p("## Bodies of every size")
        p()
        p("Incompressible .jpg files of each size, compiled into a build of a copy of the tree "
          "(`web/static/images/bench-SIZE.jpg`) and served as the same files by the peers. ×floor: quillmoor over "
          "the bare loop's fastest way of sending in the same round (the way in brackets).")
        p()
        p("| size | conns | quillmoor req/s | nginx req/s | h2o req/s | bare loop req/s (fastest way) | ×best | ×floor "
          "| ×best per round | ×floor per round | quillmoor CPU µs/answer | target ×best / ×floor | |")
        p("|---|---:|---:|---:|---:|---:|---:|---:|---|---|---:|---:|---|")
        for w in large_w:
            for c in large_c:
                per = res.per_round("large", w, c, "quillmoor", PEERS)
                per_bare = res.per_round("large", w, c, "quillmoor", bares) if bares else []
                xb, xf = median(per), median(per_bare)
                large_rows[(w, c)] = (xb, xf)
                ok = xb is not None and xb >= LARGE_TARGET and xf is not None and xf >= LARGE_BARE_TARGET
                if not ok:
                    missed.append(f"{w} c={c}: {fmt_ratio(xb)} the best peer, {fmt_ratio(xf)} the floor "
                                  f"(targets {LARGE_TARGET:.2f}× / {LARGE_BARE_TARGET:.2f}×)")
                cpu = res.cpu_us("large", "quillmoor", w, c)
                p(f"| {WORKLOAD_TEXT.get(w, w)} | {c} | {fmt_rps(res.med('large', 'quillmoor', w, c, 'rps'))} | "
                  f"{fmt_rps(res.med('large', 'nginx', w, c, 'rps'))} | {fmt_rps(res.med('large', 'h2o', w, c, 'rps'))} | "
                  f"{bare_text(res, 'large', bares, w, c)} | **{fmt_ratio(xb)}** | **{fmt_ratio(xf)}** | "
                  f"{rounds_text(per)} | {rounds_text(per_bare)} | {'-' if cpu is None else format(cpu, '.1f')} | "
                  f"≥ {LARGE_TARGET:.2f} / ≥ {LARGE_BARE_TARGET:.2f} | {met(ok)} |")
        p()

    # ---- every way of sending, req/s beside CPU per answer
    if len(bares) > 1:
        p("## Each way of sending: req/s and server CPU per answer")
        p()
        p("Per row, every server and every way of sending of the bare loop: req/s / server CPU µs per answer "
          "(utime + stime of its processes from /proc/PID/stat over the run, over the answers wrk counted) / "
          "the server cores' busy time per answer (from /proc/stat over the same interval: all but idle, iowait "
          "and steal, so with the softirq time of the loopback's delivery, which no process is charged for); "
          "medians over the rounds. With the server's cores full, the cores' figure is their count over req/s "
          "and says what req/s says; where they are not full, CPU per answer counts only what the server did, "
          "not how many answers it could give.")
        p()
        srv = [e for e in ("quillmoor", "nginx", "h2o") if e in has] + bares
        p("| workload | conns | " + " | ".join(srv) + " | fastest |")
        p("|---|---:|" + "---:|" * len(srv) + "---|")
        for g, wls, cs in (("main", workloads, conns), ("large", large_w, large_c)):
            for w in wls:
                for c in cs:
                    if not res.runs.get(("quillmoor", w, c)) and not res.runs.get((bares[0], w, c)):
                        continue
                    cells = []
                    for e in srv:
                        rps, cpu = res.med(g, e, w, c, "rps"), res.cpu_us(g, e, w, c)
                        cores = res.cpu_us(g, e, w, c, "cores_cpu")
                        cells.append(f"{fmt_rps(rps)} / {'-' if cpu is None else format(cpu, '.1f')} / "
                                     f"{'-' if cores is None else format(cores, '.1f')}")
                    wins = [e for _, e in res.best_of(g, srv, w, c).values()]
                    fastest = max(set(wins), key=wins.count) if wins else "-"
                    p(f"| {WORKLOAD_TEXT.get(w, w)} | {c} | " + " | ".join(cells) + f" | {fastest} |")
        p()

    # ---- the log where a deployment sends it
    if {LOG_FILE, NGINX_BUF} <= has:
        p("## With the log where a deployment sends it")
        p()
        p("quillmoor-file: standard output and standard error appended to one file; quillmoor-pipe: both on a "
          "pipe that `cat` drains into /dev/null on wrk's cores (its CPU counts as the server's). nginx-log-buffered: "
          "`access_log FILE combined buffer=64k flush=1s`; nginx-log: the same unbuffered. The files are emptied after "
          "each run.")
        p()
        p("| workload | conns | quillmoor-file | quillmoor-pipe | nginx buffered | nginx unbuffered | file ×nginx buffered "
          "| per round | file ×nginx unbuffered | pipe ×nginx buffered | pipe ×nginx unbuffered | p99 file ×nginx buffered "
          "| target | |")
        p("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---|")
        for w in workloads:
            for c in conns:
                per = res.per_round("log", w, c, LOG_FILE, [NGINX_BUF])
                xb = median(per)
                log_rows[(w, c)] = xb
                ok = xb is not None and xb >= LOG_TARGET
                if not ok:
                    missed.append(f"log on a file, {w} c={c}: {fmt_ratio(xb)} ×nginx buffered (target {LOG_TARGET:.2f}×)")
                p(f"| {WORKLOAD_TEXT.get(w, w)} | {c} | "
                  + " | ".join(fmt_rps(res.med("log", e, w, c, "rps")) for e in (LOG_FILE, LOG_PIPE, NGINX_BUF, NGINX_UNBUF))
                  + f" | **{fmt_ratio(xb)}** | {rounds_text(per)} | "
                  f"{fmt_ratio(median(res.per_round('log', w, c, LOG_FILE, [NGINX_UNBUF])))} | "
                  f"{fmt_ratio(median(res.per_round('log', w, c, LOG_PIPE, [NGINX_BUF])))} | "
                  f"{fmt_ratio(median(res.per_round('log', w, c, LOG_PIPE, [NGINX_UNBUF])))} | "
                  f"{fmt_ratio(median(res.per_round('log', w, c, LOG_FILE, [NGINX_BUF], key='p99', best=min)))} | "
                  f"≥ {LOG_TARGET:.2f} | {met(ok)} |")
        p()

    # ---- metrics on and off
    metrics_rows = {}
    metrics_workloads = a.metrics_workloads.split()
    if {METRICS_OFF, METRICS_ON} <= has:
        p("## With the metrics on")
        p()
        p("quillmoor-metrics: `QM_METRICS` set, its listener scraped every second (curl on wrk's cores, its CPU "
          "counted as the server's); quillmoor-metrics-off: the same binary without. Both take turns in each row.")
        p()
        p("| workload | conns | off | on | on ×off | per round | p99 off | p99 on | target | |")
        p("|---|---:|---:|---:|---:|---|---:|---:|---|---|")
        for w in metrics_workloads:
            for c in conns:
                per = res.per_round("metrics", w, c, METRICS_ON, [METRICS_OFF])
                x = median(per)
                metrics_rows[(w, c)] = x
                ok = x is not None and x >= METRICS_TARGET
                if not ok:
                    missed.append(f"metrics on, {w} c={c}: {fmt_ratio(x)} ×off (target {METRICS_TARGET:.2f}×)")
                p(f"| {WORKLOAD_TEXT.get(w, w)} | {c} | {fmt_rps(res.med('metrics', METRICS_OFF, w, c, 'rps'))} | "
                  f"{fmt_rps(res.med('metrics', METRICS_ON, w, c, 'rps'))} | **{fmt_ratio(x)}** | {rounds_text(per)} | "
                  f"{fmt_time(res.med('metrics', METRICS_OFF, w, c, 'p99'))} | "
                  f"{fmt_time(res.med('metrics', METRICS_ON, w, c, 'p99'))} | ≥ {METRICS_TARGET:.2f} | {met(ok)} |")
        p()

    # ---- precompressed
    p("## Precompressed css and js")
    p()
    if a.compressed == "1" and "quillmoor-z" in has:
        enc_note = ("nginx with `gzip_static on` and `brotli_static on` (Debian's brotli static module)"
                    if a.nginx_brotli == "1" else "nginx with `gzip_static on` (no brotli module: it sends gzip)")
        p(f"The browser's `Accept-Encoding: gzip, deflate, br, zstd`. quillmoor with `QM_COMPRESS=1`; {enc_note}; "
          f"h2o with `file.send-compressed: ON`. The peers serve the .br and .gz files captured from quillmoor.")
        p()
        p("| workload | conns | quillmoor req/s | nginx req/s | h2o req/s | ×best | ×nginx | ×h2o | per round | "
          "bytes/answer q / n / h | encoding q / n / h |")
        p("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|")
        for w in ("css-z", "js-z"):
            encs = []
            for e in ("quillmoor-z",) + ZPEERS:
                try:
                    head = open(os.path.join(a.results, f"head-{e}-{w}"), encoding="latin-1").read()
                    m = re.search(r"^content-encoding:\s*(\S+)", head, re.I | re.M)
                    encs.append(m.group(1) if m else "identity")
                except OSError:
                    encs.append("?")
            for c in conns:
                per = res.per_round("compressed", w, c, "quillmoor-z", ZPEERS)
                bpa = []
                for e in ("quillmoor-z",) + ZPEERS:
                    rs = res.rounds("compressed", e, w, c).values()
                    bpa.append(median([r["bytes"] / r["requests"] for r in rs if r["requests"]]))
                p(f"| {WORKLOAD_TEXT[w]} | {c} | {fmt_rps(res.med('compressed', 'quillmoor-z', w, c, 'rps'))} | "
                  f"{fmt_rps(res.med('compressed', 'nginx-z', w, c, 'rps'))} | {fmt_rps(res.med('compressed', 'h2o-z', w, c, 'rps'))} | "
                  f"**{fmt_ratio(median(per))}** | "
                  f"{fmt_ratio(median(res.per_round('compressed', w, c, 'quillmoor-z', ['nginx-z'])))} | "
                  f"{fmt_ratio(median(res.per_round('compressed', w, c, 'quillmoor-z', ['h2o-z'])))} | {rounds_text(per)} | "
                  + " / ".join("-" if b is None else f"{b:,.0f}" for b in bpa) + f" | {' / '.join(encs)} |")
        p()
    else:
        p(f"Not run: {a.compressed_note or 'not among the sets of this run'}. `SETS=compressed` runs it, once "
          f"quillmoor serves precompressed variants with `QM_COMPRESS=1`.")
        p()

    # ---- quietness
    p("## How quiet the rounds were")
    p()
    sm, fm, wm = limits[:3]
    p(f"Per run: steal (vmstat's st: % of the time of the cores in use, from /proc/stat), foreign load on the server "
      f"cores (user time there that the server did not use, % of those cores' time) and on wrk's cores (user time "
      f"beyond wrk's and the pipe reader's). A row of a round counts as disturbed when any of its runs had steal "
      f"above {sm:g} %, foreign load above {fm:g} % on the server cores or above {wm:g} % on wrk's; it is then run "
      f"again, all of its servers, at most {limits[3]:g} times, {limits[4]:g} reruns per round. The report uses the "
      f"first quiet attempt, else the least disturbed one. Figures below are over the attempts used.")
    p()
    p("| round | load average at its start | rows | reruns | still disturbed | steal % median / max "
      "| foreign server cores % median / max | foreign wrk cores % median / max |")
    p("|---:|---|---:|---:|---:|---:|---:|---:|")
    loads = dict(line.split("\t", 1) for line in res.lines("rounds.tsv") if "\t" in line)
    rounds_seen = sorted({k[3] for k in res.attempts})
    for rnd in rounds_seen:
        keys = [k for k in res.attempts if k[3] == rnd]
        ch = [res.chosen[k] for k in keys]
        reruns = sum(len(res.attempts[k]) - 1 for k in keys)
        still = sum(1 for x in ch if x["reason"])

        def mm(key):
            xs = [x[key] for x in ch]
            return f"{statistics.median(xs):.1f} / {max(xs):.1f}" if xs else "-"
        p(f"| {rnd} | {loads.get(str(rnd), '-')} | {len(keys)} | {reruns} | {still} | {mm('steal')} | {mm('fs')} | {mm('fw')} |")
    p()
    reran = [(k, v) for k, v in sorted(res.attempts.items()) if len(v) > 1 or v[0]["reason"]]
    if reran:
        p("Disturbed rows:")
        p()
        for (g, w, c, rnd), atts in reran:
            used = res.chosen[(g, w, c, rnd)]["attempt"]
            desc = "; ".join(f"attempt {x['attempt']}: {x['reason'] or 'quiet'}" for x in atts)
            p(f"- round {rnd}, {g} {w} c={c}: {desc} (used attempt {used})")
        p()
    else:
        p("No row was disturbed.")
        p()

    # ---- details
    p("## Every run, in detail")
    p()
    p("Medians over the rounds. Server CPU: utime+stime of all its processes (for quillmoor-pipe with the reader's). "
      "wrk CPU near the run's length × wrk's cores would mean a run bound by the client.")
    p()
    p("| workload | conns | server | req/s | p50 | p99 | bytes/answer | log bytes/request | server CPU µs/req "
      "| server CPU s | wrk CPU s | errors |")
    p("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    groups = [("main", [e for e in ("quillmoor", "nginx", "h2o") if e in has] + bares, workloads),
              ("log", [e for e in (LOG_FILE, LOG_PIPE, NGINX_BUF, NGINX_UNBUF) if e in has], workloads),
              ("compressed", [e for e in ("quillmoor-z",) + ZPEERS if e in has], ["css-z", "js-z"]),
              ("metrics", [e for e in (METRICS_OFF, METRICS_ON) if e in has], a.metrics_workloads.split())]
    many_c = int(a.many_conns) if a.many_conns else None
    extra = [("many", groups[0][1], a.many_workloads.split())] if many_c else []
    extra += [("large", groups[0][1], large_w)] if large_c else []
    for g, eps, wls in groups + extra:
        for w in wls:
            for c in {"many": [many_c], "large": large_c}.get(g, conns):
                for e in eps:
                    rs = list(res.rounds(g, e, w, c).values())
                    if not rs:
                        continue
                    rps = median([r["rps"] for r in rs])
                    bpa = median([r["bytes"] / r["requests"] for r in rs if r["requests"]])
                    cpu_req = median([r["server_cpu"] / r["requests"] * 1e6 for r in rs if r["requests"]])
                    errs = sum(r["errors"] for r in rs) + sum(r["non2xx"] for r in rs if w != "redirect")
                    lpr = median([r["logged"] / r["requests"] for r in rs if r["requests"] and r["logged"]])
                    p(f"| {w} | {c} | {e} | {fmt_rps(rps)} | {fmt_time(median([r['p50'] for r in rs]))} | "
                      f"{fmt_time(median([r['p99'] for r in rs]))} | {'-' if bpa is None else format(bpa, ',.0f')} | "
                      f"{'-' if lpr is None else format(lpr, '.0f')} | "
                      f"{'-' if cpu_req is None else format(cpu_req, '.2f')} | "
                      f"{median([r['server_cpu'] for r in rs]):.2f} | {median([r['wrk_cpu'] for r in rs]):.2f} | {errs} |")
    p()

    # ---- memory
    mem = {}
    for line in res.lines("mem.tsv"):
        f = line.split("\t")
        if len(f) >= 3:
            mem[f[0]] = dict(kv.split("=", 1) for kv in f[2].split() if "=" in kv)
    per_conn = {}
    if mem:
        p("## Memory")
        p()
        p(f"Resident memory from /proc/PID/status (VmRSS) and /proc/PID/smaps_rollup (Pss), summed over the server's "
          f"processes, right after start-up and with {a.idle_conns} idle keep-alive connections "
          f"(`bench/qm_idle_conns`: one request on each, then idle 1.5 s).")
        p()
        p("| server | idle RSS MiB | idle PSS MiB | RSS with conns MiB | added RSS MiB | added PSS MiB | KiB per conn |")
        p("|---|---:|---:|---:|---:|---:|---:|")
        for proc, name in (("qm", "quillmoor"), ("nginx", "nginx"), ("h2o", "h2o"), ("bare", "bare loop")):
            m = mem.get(proc)
            if not m or "rss_before_kib" not in m:
                continue
            rb, rw = int(m["rss_before_kib"]), int(m["rss_with_kib"])
            pb, pw = int(m["pss_before_kib"]), int(m["pss_with_kib"])
            n = max(1, int(m.get("conns", "1")))
            failed = int(m.get("failed", "0"))
            per_conn[name] = (rw - rb) / n
            p(f"| {name} | {rb / 1024:.1f} | {pb / 1024:.1f} | {rw / 1024:.1f} | {(rw - rb) / 1024:.1f}"
              f"{f' ({failed} failed)' if failed else ''} | {(pw - pb) / 1024:.1f} | {(rw - rb) / n:.2f} |")
        p()

    allocs = []
    for line in res.lines("allocs.tsv"):
        w, _, text = line.partition("\t")
        if m := re.search(r"([\d.e+-]+) allocations per request", text):
            allocs.append((w, float(m.group(1))))
    if allocs:
        p("## Heap allocations per request")
        p()
        p("Once warm, end to end through the connection and the real pipeline with a browser's request headers "
          "(`qm_bench --exchange=CASE`, 20,000 requests; operator new counted).")
        p()
        p("| workload | allocations per request | target | |")
        p("|---|---:|---:|---|")
        for w, n in allocs:
            lim = ALLOC_LIMIT.get(w, 0)
            p(f"| {w} | {n:g} | ≤ {lim} | {met(n <= lim)} |")
            if n > lim:
                missed.append(f"allocations {w}: {n:g} (target ≤ {lim})")
        p()

    # ---- targets
    p("## Targets")
    p()
    p("| target | goal | measured | |")
    p("|---|---:|---|---|")
    for w in workloads:
        goal = TARGETS.get(w)
        if goal is None or "quillmoor" not in has:
            continue
        xs = [best_rows.get((w, c)) for c in conns]
        ok = all(x is not None and x >= goal for x in xs)
        p(f"| {w} req/s ×best | ≥ {goal:.2f} | {' / '.join(fmt_ratio(x) for x in xs)} ({'/'.join(map(str, conns))} conns) "
          f"| {met(ok)} |")
        if bares:
            bgoal = BARE_TARGETS.get(w, BARE_TARGET)
            xs = [bare_rows.get((w, c)) for c in conns]
            ok = all(x is not None and x >= bgoal for x in xs)
            p(f"| {w} req/s ×bare loop | ≥ {bgoal:.2f} | {' / '.join(fmt_ratio(x) for x in xs)} "
              f"({'/'.join(map(str, conns))} conns) | {met(ok)} |")
    for (w, c), (xb, xf) in large_rows.items():
        ok = xb is not None and xb >= LARGE_TARGET and xf is not None and xf >= LARGE_BARE_TARGET
        p(f"| {WORKLOAD_TEXT.get(w, w)} at {c} conns ×best / ×floor | ≥ {LARGE_TARGET:.2f} / ≥ {LARGE_BARE_TARGET:.2f} "
          f"| {fmt_ratio(xb)} / {fmt_ratio(xf)} | {met(ok)} |")
    for w, x in many_rows.items():
        p(f"| {w} req/s ×best at {many_c:,} connections | ≥ {MANY_TARGET:.2f} | {fmt_ratio(x)} "
          f"| {met(x is not None and x >= MANY_TARGET)} |")
    if log_rows:
        xs = list(log_rows.values())
        ok = all(x is not None and x >= LOG_TARGET for x in xs)
        lo = min((x for x in xs if x is not None), default=None)
        p(f"| log on a file, every workload, ×nginx with buffered log | ≥ {LOG_TARGET:.2f} | lowest {fmt_ratio(lo)} "
          f"| {met(ok)} |")
    if metrics_rows:
        xs = list(metrics_rows.values())
        ok = all(x is not None and x >= METRICS_TARGET for x in xs)
        lo = min((x for x in xs if x is not None), default=None)
        p(f"| metrics on, scraped every second, ×off ({', '.join(metrics_workloads)}) | ≥ {METRICS_TARGET:.2f} "
          f"| lowest {fmt_ratio(lo)} | {met(ok)} |")
    if "quillmoor" in has:
        worst = None
        for w in workloads:
            for c in conns:
                x = median(res.per_round("main", w, c, "quillmoor", PEERS, key="p99", best=min))
                if x is not None and (worst is None or x > worst[0]):
                    worst = (x, w, c)
        if worst:
            p(f"| p99 ×best peer's, every row | ≤ {P99_LIMIT:.2f} | highest {fmt_ratio(worst[0])} ({worst[1]}, "
              f"{worst[2]} conns) | {met(worst[0] <= P99_LIMIT)} |")
            if worst[0] > P99_LIMIT:
                missed.append(f"p99 {worst[1]} c={worst[2]}: {fmt_ratio(worst[0])} the best peer's")
    if allocs:
        bad = [f"{w} {n:g}" for w, n in allocs if n > ALLOC_LIMIT.get(w, 0)]
        p(f"| heap allocations per warm request | 0 (home 1) | {', '.join(f'{w} {n:g}' for w, n in allocs)} "
          f"| {met(not bad)} |")
    m = mem.get("qm")
    if m and "rss_before_kib" in m:
        rb = int(m["rss_before_kib"]) / 1024
        pc = per_conn.get("quillmoor")
        ngx = per_conn.get("nginx")
        p(f"| memory per idle keep-alive connection at {a.idle_conns} | ≤ {PER_CONN_LIMIT_KIB} KiB | {pc:.2f} KiB"
          f"{f' (nginx {ngx:.2f})' if ngx is not None else ''} | {met(pc <= PER_CONN_LIMIT_KIB)} |")
        p(f"| idle RSS | ≤ {IDLE_RSS_LIMIT_MIB} MiB | {rb:.1f} MiB | {met(rb <= IDLE_RSS_LIMIT_MIB)} |")
        if pc > PER_CONN_LIMIT_KIB:
            missed.append(f"memory per idle connection {pc:.2f} KiB")
    p()

    # ---- same bytes
    p("## Same bytes")
    p()
    ref_of = {"main": "quillmoor", "log": LOG_FILE, "compressed": "quillmoor-z", "metrics": METRICS_OFF}
    diffs, checked = [], 0
    for g, eps, wls in groups + ([("main", groups[0][1], large_w)] if large_c else []):
        ref_e = ref_of[g]
        for w in wls:
            try:
                ref = open(os.path.join(a.results, f"body-{ref_e}-{w}"), "rb").read()
            except OSError:
                continue
            for e in eps:
                if e == ref_e:
                    continue
                try:
                    body = open(os.path.join(a.results, f"body-{e}-{w}"), "rb").read()
                except OSError:
                    continue
                checked += 1
                if body != ref:
                    diffs.append(f"{e} {w} ({len(body)} bytes, quillmoor {len(ref)})")
    if diffs:
        p(f"{checked} bodies compared with quillmoor's; these differ (a redirect's body is each server's own short "
          f"text): " + "; ".join(diffs) + ".")
    else:
        p(f"{checked} bodies compared: every server sent quillmoor's bytes.")
    p()
    p("The heads of one answer each (Date left out):")
    p()
    shown = [(w, ("quillmoor", "nginx", "h2o", BARE)) for w in ("page", "css", "redirect") if w in workloads]
    shown.append(("css-z", ("quillmoor-z",) + ZPEERS))
    for w, eps in shown:
        for e in eps:
            try:
                head = open(os.path.join(a.results, f"head-{e}-{w}"), encoding="latin-1").read()
            except OSError:
                continue
            lines = [x for x in head.replace("\r", "").split("\n") if x and not x.lower().startswith("date:")]
            p(f"- {w}, {e}: `" + "` · `".join(lines) + "`")
    p()

    if missed:
        p("Missed: " + "; ".join(missed) + ".")
        p()
    if a.svg and best_rows:
        svg_chart(a.svg, best_rows, log_rows, workloads, conns)


if __name__ == "__main__":
    sys.exit(main())
