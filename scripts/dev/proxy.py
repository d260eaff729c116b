"""The dev proxy: the address the browser uses. It passes every request to the server behind it,
adds the live-reload script to full pages, serves the page events, and serves a stylesheet that
is newer than the running server's until a server with it has been built.

The server's answers pass through unchanged but for their framing (each goes out with a
Content-Length) and the script added before a full page's "</body>".
"""
import http.client
import http.server
import json
import os
import re
import socket
import socketserver
import threading

# Fields that belong to one connection and are not passed on (the proxy frames answers itself).
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"}
EVENTS_PATH = "/__dev/events"
STYLESHEET_PATH = "/css/output.css"
NO_SERVER = b"<!doctype html><html><body><p>No server is running yet: see the terminal.</p></body></html>"
CLIENT_SCRIPT = open(os.path.join(os.path.dirname(__file__), "client.js"), encoding="utf-8").read()


class NewerStylesheet:
    """A stylesheet newer than the one compiled into the running server, or None."""

    def __init__(self):
        self._lock = threading.Lock()
        self._newer = None

    def set(self, body):
        with self._lock:
            self._newer = body

    def get(self):
        with self._lock:
            return self._newer


class Proxy(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, backend_port, pages, stylesheet, backend_up):
        self.backend_port = backend_port
        self.backend_up = backend_up
        self.pages = pages
        self.stylesheet = stylesheet
        # Every local address, as the server binds PORT; IPv4 alone where there is no IPv6.
        try:
            self.address_family = socket.AF_INET6
            super().__init__(("::", port), Handler, bind_and_activate=False)
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        except OSError:
            self.address_family = socket.AF_INET
            super().__init__(("0.0.0.0", port), Handler, bind_and_activate=False)
        try:
            self.server_bind()
            self.server_activate()
        except OSError:
            self.server_close()
            raise


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass  # the server behind logs every request

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def __getattr__(self, name):
        # Every method goes to the server, which decides what it answers to.
        if name.startswith("do_"):
            return self.forward
        raise AttributeError(name)

    def forward(self):
        path = self.path.split("?", 1)[0]
        if path == EVENTS_PATH:
            return self.events()
        generation = self.server.pages.generation  # before the answer: see Pages
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        newer = self.server.stylesheet.get()
        if newer is not None and path == STYLESHEET_PATH and self.command in ("GET", "HEAD"):
            return self.send(200, "OK", [("Content-Type", "text/css; charset=utf-8")], newer)
        if not self.server.backend_up():
            # Nothing would take the connection from the socket's queue: say so, in a page that
            # shows what failed and reloads once a server runs.
            page = add_script(NO_SERVER, generation) if self.command == "GET" else b""
            return self.send(503, "Service Unavailable", [("Content-Type", "text/html; charset=utf-8")], page)
        backend = http.client.HTTPConnection("127.0.0.1", self.server.backend_port, timeout=60)
        try:
            backend.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() not in HOP_BY_HOP:
                    backend.putheader(name, value)
            backend.endheaders(body)
            answer = backend.getresponse()
            data = answer.read()
            headers = [(n, v) for n, v in answer.getheaders() if n.lower() not in HOP_BY_HOP]
        except OSError as e:
            return self.send(502, "Bad Gateway", [("Content-Type", "text/plain; charset=utf-8")],
                             f"dev proxy: the server did not answer: {e}\n".encode())
        finally:
            backend.close()
        if self.command == "GET" and is_full_page(headers, data):
            data = add_script(data, generation)
            headers = [(n, v) for n, v in headers if n.lower() != "content-length"]
        self.send(answer.status, answer.reason, headers, data)

    def send(self, status, reason, headers, data):
        lines = [f"HTTP/1.1 {status} {reason}"]
        lines += [f"{n}: {v}" for n, v in headers]
        bodyless = self.command == "HEAD" or status in (204, 304) or 100 <= status < 200
        if not bodyless and not any(n.lower() == "content-length" for n, _ in headers):
            lines.append(f"Content-Length: {len(data)}")
        if self.close_connection:
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (b"" if bodyless else data))

    def events(self):
        m = re.search(r"[?&]generation=(\d+)", self.path)
        served = int(m.group(1)) if m else 0
        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         b"Connection: close\r\n\r\nretry: 250\n\n")
        self.wfile.flush()

        def write(chunk):
            self.wfile.write(chunk)
            self.wfile.flush()

        try:
            self.server.pages.events(served, write)
        except OSError:
            pass  # the page went away


def is_full_page(headers, data):
    fields = {n.lower(): v for n, v in headers}
    return (fields.get("content-type", "").startswith("text/html")
            and "content-encoding" not in fields
            and b"</body>" in data)


def add_script(data, generation):
    script = CLIENT_SCRIPT.replace("__GENERATION__", json.dumps(generation))
    at = data.rfind(b"</body>")
    return data[:at] + b"<script>" + script.encode() + b"</script>" + data[at:]
