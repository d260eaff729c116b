#!/usr/bin/env python3
"""A soak: the server under a mixed load for a while, with every client bounded and on loopback.

Normal clients ask for pages, fragments, the home page, redirects, the static files whole, by
range and conditionally, one by one and in pipelined batches, on kept-alive connections; every
answer must come whole and equal to the first one of its kind. Beside them, at the same time:
slowloris clients, clients that never read their answers, clients that reset their connection
in the middle of an answer, clients that hold 1 MB request headers, and floods of connections.
The server's resident memory, descriptors and threads are sampled every 10 s; its log goes
through a pipe to a reader that checks every line whole.

Writes samples.tsv, report.txt and soak.svg into the output folder and prints the report. The
exit status is 1 when a normal request failed, memory grew after the warm-up, descriptors did
not come back to where they started, the thread count changed, a log line was not whole or was
lost, or the server did not stop cleanly. Standard library only. scripts/soak.sh runs it.
"""

import argparse
import asyncio
import fcntl
import json
import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing of the soak lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svg  # noqa: E402

SAMPLE_EVERY = 10.0
RSS_BAND_KIB = 2048  # after the warm-up, every sample within this of the first one
NORMAL_WORKERS = 6
SLOWLORIS = 40
NEVER_READERS = 16
RESETTERS = 2
HEADER_HOLDERS = 8
HEADER_BYTES = 1 << 20
FLOOD = 300
REQUEST_TIMEOUT = 20.0
F_SETPIPE_SZ = 1031
LOG_LINE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:(?:DEBUG|INFO|ERROR) )?\S[^\n]*")
INNER = re.compile(rb".\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |.layout: ")
LAYOUT_LINE = re.compile(rb"layout:  (?:true|false)")


# ---- the log reader (a process of its own, so that a busy load never holds the pipe up) ----

def check_log(summary_path):
    lines = bad = lost = 0
    examples = []
    rest = b""
    while True:
        chunk = os.read(0, 1 << 16)
        if not chunk:
            break
        data = rest + chunk
        parts = data.split(b"\n")
        rest = parts.pop()
        for line in parts:
            lines += 1
            if b"ERROR log lines lost" in line:
                lost += 1
            if LAYOUT_LINE.fullmatch(line) or (LOG_LINE.fullmatch(line) and not INNER.search(line)):
                continue
            bad += 1
            if len(examples) < 5:
                examples.append(line[:200].decode("utf-8", "replace"))
    if rest:
        bad += 1
        examples.append("cut-off last line: " + rest[:200].decode("utf-8", "replace"))
    with open(summary_path, "w", encoding="utf-8") as fh:
        json.dump({"lines": lines, "bad": bad, "lost_reports": lost, "examples": examples}, fh)


# ---- HTTP ----

async def read_answer(reader):
    """One answer: (status, headers dict with lower-case names, body bytes)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.setdefault(name.strip().lower().decode(), value.strip().decode())
    if status in (204, 304) or 100 <= status < 200:
        return status, headers, b""
    if "chunked" in headers.get("transfer-encoding", ""):
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                return status, headers, bytes(body)
            body += await reader.readexactly(size + 2)
            del body[-2:]
    if "content-length" in headers:
        return status, headers, await reader.readexactly(int(headers["content-length"]))
    return status, headers, await reader.read()


def request_bytes(path, extra=()):
    return ("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + "".join(h + "\r\n" for h in extra) + "\r\n").encode()


class Kinds:
    """The normal requests and the answer each must get, taken from the first answer."""

    LIST = [
        ("page", "/de/asdf", ()),
        ("page-en", "/en/asdf", ()),
        ("home", "/de/", ()),
        ("fragment", "/de/asdf", ("HX-Request: true",)),
        ("redirect", "/asdf", ("Accept-Language: en",)),
        ("css-range", "/css/output.css", ("Range: bytes=100-1099",)),
        ("js", "/js/htmx.min.js", ()),
        ("js-unchanged", "/js/htmx.min.js", ("If-None-Match: {etag}",)),
        ("font", "/fonts/Outfit-Latin-Variable.woff2", ()),
        ("robots", "/robots.txt", ()),
    ]

    def __init__(self):
        self.want = {}
        self.raw = {}

    async def learn(self, port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=HEADER_BYTES * 2)
        etag = None
        for name, path, extra in self.LIST:
            extra = tuple(h.format(etag=etag) for h in extra)
            writer.write(request_bytes(path, extra))
            status, headers, body = await read_answer(reader)
            if name == "js":
                etag = headers.get("etag")
            self.want[name] = (status, headers.get("location"), body)
            self.raw[name] = request_bytes(path, extra)
        writer.close()
        expected = {"page": 200, "home": 200, "fragment": 200, "redirect": 302, "css-range": 206, "js": 200,
                    "js-unchanged": 304, "font": 200, "robots": 200, "page-en": 200}
        for name, status in expected.items():
            if self.want[name][0] != status:
                raise SystemExit(f"soak: {name} answered {self.want[name][0]}, not {status}; "
                                 "is QM_STATIC_MAX_AGE set?")


class Stats:
    def __init__(self):
        self.ok = 0
        self.failed = 0
        self.failures = []
        self.hostile = {"slowloris": 0, "never-reading": 0, "resets": 0, "header-holders": 0, "flooded": 0}

    def fail(self, what):
        self.failed += 1
        if len(self.failures) < 10:
            self.failures.append(what)


async def normal_client(port, kinds, stats, stop, rng):
    names = [k[0] for k in Kinds.LIST]
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=HEADER_BYTES * 2)
        except OSError as e:
            stats.fail(f"connect: {e}")
            await asyncio.sleep(0.1)
            continue
        try:
            for turn in range(rng.randint(10, 60)):
                if stop.is_set():
                    break
                batch = [rng.choice(names) for _ in range(8 if turn % 5 == 4 else 1)]
                writer.write(b"".join(kinds.raw[n] for n in batch))
                for n in batch:
                    status, headers, body = await asyncio.wait_for(read_answer(reader), REQUEST_TIMEOUT)
                    want = kinds.want[n]
                    if (status, headers.get("location"), body) != want:
                        stats.fail(f"{n}: status {status}, {len(body)} bytes, want {want[0]}, {len(want[2])} bytes")
                    else:
                        stats.ok += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError) as e:
            stats.fail(f"normal connection: {type(e).__name__} {e}")
        finally:
            writer.close()


async def until_closed(reader, limit):
    """Reads and drops until the server closes (or limit seconds pass)."""
    try:
        async with asyncio.timeout(limit):
            while await reader.read(65536):
                pass
    except (OSError, TimeoutError):
        pass


async def one_after_another(port, stop, client):
    """client(reader, writer) on one connection after another until stop; after a connection
    that was refused or broke, a moment's pause."""
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            await client(reader, writer)
        except OSError:
            await asyncio.sleep(0.2)
        finally:
            if writer:
                writer.close()


async def slowloris(port, stats, stop):
    async def client(reader, writer):
        writer.write(b"GET /de/ HTTP/1.1\r\nHost: localhost\r\n")
        while not stop.is_set() and not reader.at_eof():
            try:
                await asyncio.wait_for(reader.read(65536), 2.0)
            except asyncio.TimeoutError:
                writer.write(b"X-Slow: 1\r\n")
        stats.hostile["slowloris"] += 1

    await one_after_another(port, stop, client)


async def never_reader(port, stats, stop):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            await loop.sock_connect(s, ("127.0.0.1", port))
            await loop.sock_sendall(s, request_bytes("/js/htmx.min.js") * 40)
            # Past the server's write limit (30 s), or the end of the soak.
            try:
                await asyncio.wait_for(stop.wait(), 35.0)
            except asyncio.TimeoutError:
                pass
            stats.hostile["never-reading"] += 1
        except OSError:
            await asyncio.sleep(0.2)
        finally:
            s.close()


async def resetter(port, stats, stop):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            await loop.sock_connect(s, ("127.0.0.1", port))
            await loop.sock_sendall(s, request_bytes(random.choice(["/js/htmx.min.js", "/de/asdf", "/fonts/Outfit-Latin-Variable.woff2"])))
            await asyncio.wait_for(loop.sock_recv(s, 1000), 5.0)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            stats.hostile["resets"] += 1
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            s.close()
        await asyncio.sleep(0.02)


async def header_holder(port, stats, stop):
    filler = b"a" * 65536

    async def client(reader, writer):
        writer.write(b"GET /de/ HTTP/1.1\r\nHost: localhost\r\nX-Big: ")
        sent = 0
        while sent + len(filler) < HEADER_BYTES - 1024 and not reader.at_eof():
            writer.write(filler)
            await writer.drain()
            sent += len(filler)
        # Held without its end, until the read limit (10 s) closes it.
        await until_closed(reader, 15.0)
        stats.hostile["header-holders"] += 1

    await one_after_another(port, stop, client)


async def flood(port, stats, stop):
    async def one(i):
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            if i % 2:
                writer.write(request_bytes("/robots.txt", ("Connection: close",)))
                await until_closed(reader, 5.0)
            stats.hostile["flooded"] += 1
        except OSError:
            pass
        finally:
            if writer:
                writer.close()
    while not stop.is_set():
        await asyncio.gather(*(one(i) for i in range(FLOOD)))
        try:
            await asyncio.wait_for(stop.wait(), 10.0)
        except asyncio.TimeoutError:
            pass


# ---- the process ----

def proc_sample(pid):
    status = open(f"/proc/{pid}/status", encoding="utf-8").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


async def wait_answering(port, server):
    for _ in range(400):
        if server.poll() is not None:
            raise SystemExit(f"soak: the server ended at start with status {server.returncode}")
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            await read_answer(reader)
            writer.close()
            return
        except (OSError, asyncio.IncompleteReadError):
            await asyncio.sleep(0.05)
    raise SystemExit("soak: the server did not answer")


async def soak(args, server, port, samples):
    kinds = Kinds()
    await wait_answering(port, server)
    await kinds.learn(port)
    stats = Stats()
    stop = asyncio.Event()
    # The start, once the connections of the probe and of learning the answers have ended.
    await asyncio.sleep(1.0)
    start = time.monotonic()
    base = proc_sample(server.pid)
    samples.append((0.0, *base, 0, 0))
    rng = random.Random(20)
    tasks = [asyncio.create_task(normal_client(port, kinds, stats, stop, random.Random(rng.random())))
             for _ in range(NORMAL_WORKERS)]
    tasks += [asyncio.create_task(slowloris(port, stats, stop)) for _ in range(SLOWLORIS)]
    tasks += [asyncio.create_task(never_reader(port, stats, stop)) for _ in range(NEVER_READERS)]
    tasks += [asyncio.create_task(resetter(port, stats, stop)) for _ in range(RESETTERS)]
    tasks += [asyncio.create_task(header_holder(port, stats, stop)) for _ in range(HEADER_HOLDERS)]
    tasks.append(asyncio.create_task(flood(port, stats, stop)))
    end = start + args.minutes * 60
    while time.monotonic() < end:
        await asyncio.sleep(min(SAMPLE_EVERY, max(0.0, end - time.monotonic())) or SAMPLE_EVERY)
        if server.poll() is not None:
            stats.fail(f"the server ended with status {server.returncode}")
            break
        samples.append((time.monotonic() - start, *proc_sample(server.pid), stats.ok, stats.failed))
        print(f"soak: {samples[-1][0] / 60:5.1f} min  rss {samples[-1][1] / 1024:6.1f} MiB  fds {samples[-1][2]:4d}  "
              f"threads {samples[-1][3]}  ok {stats.ok}  failed {stats.failed}", file=sys.stderr, flush=True)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    # The clients are gone; the server closes its side of each (a half-close waits up to 0.5 s).
    after = None
    for _ in range(60):
        await asyncio.sleep(0.25)
        after = proc_sample(server.pid)
        if after[1] <= base[1]:
            break
    return stats, base, after


def svg_plot(path, samples, title):
    """RSS, descriptors and threads over the minutes, one panel each."""
    panels = [("RSS (MiB)", [s[1] / 1024 for s in samples], "#1f5fa8"),
              ("descriptors", [float(s[2]) for s in samples], "#b5651d"),
              ("threads", [float(s[3]) for s in samples], "#2e8b57")]
    xs = [s[0] / 60 for s in samples]
    xmax = max(xs[-1], 1e-9)
    width, left, right, panel_h, gap, top_pad = 760, 60, 20, 150, 40, 50
    total_h = top_pad + len(panels) * (panel_h + gap) + 10
    pic = svg.Picture(width, total_h, left, title, f"sampled every {SAMPLE_EVERY:.0f} s; minutes along the bottom")
    for i, (label, ys, col) in enumerate(panels):
        y0 = top_pad + i * (panel_h + gap)
        top = max(ys) * 1.15 or 1.0

        def y(v):
            return y0 + panel_h - v / top * panel_h

        def x(m):
            return left + m / xmax * (width - left - right)
        for k in range(5):
            v = top * k / 4
            pic.mark("line", x1=left, x2=width - right, y1=y(v), y2=y(v), stroke="#ddd")
            pic.text(left - 6, y(v) + 4, f"{v:.0f}", text_anchor="end")
        for k in range(6):
            m = xmax * k / 5
            pic.text(x(m), y0 + panel_h + 14, f"{m:.1f}", text_anchor="middle")
        points = " ".join(f"{x(m):.1f},{y(v):.1f}" for m, v in zip(xs, ys))
        pic.mark("polyline", points=points, fill="none", stroke=col, stroke_width=2)
        pic.text(left + 6, y0 + 12, label, fill=col)
    pic.write(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--port", type=int, help="a free port for the server (scripts/soak.sh picks one)")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--out")
    ap.add_argument("--check-log", metavar="SUMMARY", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.check_log:
        return check_log(args.check_log)
    if not args.binary or not args.port or not args.out:
        ap.error("--binary, --port and --out are needed")
    os.makedirs(args.out, exist_ok=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

    summary_path = os.path.join(args.out, "log-summary.json")
    checker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--check-log", summary_path],
                               stdin=subprocess.PIPE)
    # Room for a few seconds of lines, should the reader be kept from the CPU for a while.
    try:
        fcntl.fcntl(checker.stdin.fileno(), F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    port = args.port
    env = dict(os.environ, PORT=str(port), QM_STATIC_MAX_AGE="3600")
    env.pop("QM_COMPRESS", None)
    server = subprocess.Popen([args.binary], env=env, stdout=checker.stdin, stderr=checker.stdin,
                              stdin=subprocess.DEVNULL)
    checker.stdin.close()
    samples = []
    try:
        stats, base, after = asyncio.run(soak(args, server, port, samples))
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
    try:
        status = server.wait(60)
    except subprocess.TimeoutExpired:
        server.kill()
        status = "no end within 60 s of SIGTERM"
    checker.wait(30)
    log = json.load(open(summary_path, encoding="utf-8"))

    # The verdict.
    run_s = samples[-1][0]
    warm = min(60.0, run_s / 3)
    settled = [s for s in samples if s[0] >= warm]
    problems = []
    if stats.failed:
        problems.append(f"{stats.failed} normal requests failed: " + "; ".join(stats.failures[:3]))
    if stats.ok == 0:
        problems.append("no normal request was answered")
    if settled:
        ref = settled[0][1]
        worst = max(settled, key=lambda s: abs(s[1] - ref))
        if abs(worst[1] - ref) > RSS_BAND_KIB:
            problems.append(f"RSS moved {(worst[1] - ref) / 1024:+.1f} MiB after the warm-up "
                            f"(at {worst[0] / 60:.1f} min), more than ±{RSS_BAND_KIB // 1024} MiB")
    if after is None or after[1] != base[1]:
        problems.append(f"descriptors did not come back: {base[1]} at the start, {after and after[1]} after the clients left")
    if any(s[3] != base[2] for s in samples) or (after and after[2] != base[2]):
        problems.append("the thread count changed")
    if log["bad"]:
        problems.append(f"{log['bad']} log lines not whole: " + " | ".join(log["examples"][:2]))
    if log["lost_reports"]:
        problems.append(f"{log['lost_reports']} lines telling of lost log lines")
    if status != 0:
        problems.append(f"exit status after SIGTERM: {status}")

    rss = [s[1] for s in settled] or [base[0]]
    lines = [
        f"soak of {run_s / 60:.1f} min against {args.binary} (port {port}), sampled every {SAMPLE_EVERY:.0f} s",
        f"normal requests      ok={stats.ok} failed={stats.failed} "
        f"({stats.ok / max(run_s, 1):.0f}/s; pages, fragments, redirects, statics whole, by range and "
        f"conditional, pipelined batches of 8)",
        "hostile clients      " + " ".join(f"{k}={v}" for k, v in stats.hostile.items()),
        f"RSS                  start {base[0] / 1024:.1f} MiB; after the {warm:.0f} s warm-up "
        f"{min(rss) / 1024:.1f} to {max(rss) / 1024:.1f} MiB (spread {(max(rss) - min(rss)) / 1024:.1f} MiB); "
        f"after the clients left {after[0] / 1024:.1f} MiB" if after else "RSS                  no final sample",
        f"descriptors          start {base[1]}, peak {max(s[2] for s in samples)}, after the clients left "
        f"{after[1] if after else '?'}",
        f"threads              {sorted(set(s[3] for s in samples))}",
        f"log                  lines={log['lines']} not-whole={log['bad']} lost-reports={log['lost_reports']}",
        f"exit after SIGTERM   {status}",
        "verdict              " + ("PASS" if not problems else "FAIL: " + "; ".join(problems)),
    ]
    report = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "report.txt"), "w", encoding="utf-8") as fh:
        fh.write(report)
    with open(os.path.join(args.out, "samples.tsv"), "w", encoding="utf-8") as fh:
        fh.write("seconds\trss_kib\tfds\tthreads\tnormal_ok\tnormal_failed\n")
        for s in samples:
            fh.write(f"{s[0]:.1f}\t{s[1]}\t{s[2]}\t{s[3]}\t{s[4]}\t{s[5]}\n")
    svg_plot(os.path.join(args.out, "soak.svg"), samples,
             f"quillmoor under a mixed soak of {run_s / 60:.0f} min: resident memory, descriptors, threads")
    sys.stdout.write(report)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
