"""The runner behind scripts/dev.sh: serves the site through the dev proxy on PORT, and on every
saved source rebuilds the server, replaces the running one without refusing a connection, and
reloads the open pages; a failure shows in the terminal and over the open pages instead.

  python3 scripts/dev/main.py SOURCE_DIR BUILD_DIR   (scripts/dev.sh configures BUILD_DIR first)

QM_DEV_TRACE=1 prints the time each saved file was seen and each build ended, and when the
loop is idle, for bench/devloop.mjs.
"""
import http.client
import os
import signal
import subprocess
import sys
import threading
import time

from build import Builder
from pages import Pages
from proxy import NewerStylesheet, Proxy
from servers import Servers, StartFailed
from stylesheet import Stylesheet
from watch import WatchFailed, watch

# The sources of the server; tools/ holds the template compiler, which the build runs, and
# cmake/ and CMakeLists.txt the build itself, with each package's list of what it stands on.
# The content folder the build was configured with joins them (content_dir).
WATCHED = ["web", "internal", "platform", "cmd", "assets", "tools", "cmake"]
WATCHED_FILES = ["CMakeLists.txt"]
OUTPUT_CSS = "web/static/css/output.css"
INPUT_CSS = "web/static/css/input.css"
CLASSES = "tools/templates/classes.py"
# An editor may write a file in more than one step; the build waits this long for the rest.
SETTLE = 0.01
TRACE = os.environ.get("QM_DEV_TRACE") == "1"


def say(text):
    sys.stderr.write(f"dev: {text}\n")
    sys.stderr.flush()


def port_from_env():
    # As the server reads PORT: unset, empty, 0 or not a decimal number means 8080.
    value = os.environ.get("PORT", "")
    return int(value) if value.isdigit() and 0 < int(value) < 65536 else 8080


class Loop:
    def __init__(self, source_dir, build_dir):
        self.source_dir, self.build_dir = source_dir, build_dir
        self.binary = os.path.join(build_dir, "quillmoor")
        self.builder = Builder(build_dir, source_dir)
        self.pages = Pages()
        self.newer_css = NewerStylesheet()
        self.servers = Servers(self.binary)
        # The generator writes into the build folder, never into the tree: the proxy serves
        # its stylesheet in place of the server's. Written into web/static, the stylesheet
        # would make every template's build wait a second longer for the static files to be
        # compiled in again, and the generator's watch mode would read class names out of it
        # (it scans any CSS file that changes under the folder it watches).
        # scripts/assets.sh makes the stylesheet to commit, as before.
        self.generated_css = os.path.relpath(os.path.join(build_dir, "stylesheet/output.css"), source_dir)
        self.stylesheet = Stylesheet(source_dir, self.generated_css, self.stylesheet_done, self.stylesheet_failed)
        # Files whose change reaches the pages as a new stylesheet from the proxy: a build for
        # these alone reloads no page when it ends.
        self.stylesheet_sources = {OUTPUT_CSS, INPUT_CSS, self.generated_css}
        self.cond = threading.Condition()
        self.pending = set()
        self.rebuilding_pages = False  # the build under way changes more than the stylesheet
        self.served_css = None  # the stylesheet the running server has compiled in
        self.class_warnings = ""  # as the terminal was last told them

    # Called from the watcher's thread.
    def changed(self, path):
        if TRACE:
            say(f"seen {path} at={time.time():.3f}")
        with self.cond:
            self.pending.add(path)
            others = self.rebuilding_pages or not self.pending <= self.stylesheet_sources
            self.cond.notify()
        if path == self.generated_css:
            self.stylesheet_written(reload=not others)

    def stylesheet_written(self, reload):
        """The generator wrote a stylesheet: the proxy serves it from now on in place of the one
        compiled into the server. The pages reload for it unless a build that reloads them
        anyway is under way."""
        newer = read(self.generated_css)
        if newer == self.served_css:
            self.newer_css.set(None)
            return
        self.newer_css.set(newer)
        if reload:
            self.pages.advance()

    def stylesheet_done(self):
        self.pages.clear("stylesheet")
        self.check_classes()

    def check_classes(self):
        """Warns, in the terminal once and on the pages until it is mended, of each class of a
        template that the generated stylesheet has no rule for. Called after each build and
        each new stylesheet, from either thread."""
        run = subprocess.run([sys.executable, CLASSES, "--root", ".", "--stylesheet", self.generated_css],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        text = run.stdout.strip() if run.returncode == 0 else f"{CLASSES}: {run.stderr.strip()}"
        with self.cond:
            told, self.class_warnings = self.class_warnings, text
        if text and text != told:
            say(text)
        self.pages.warn("classes", text)

    def stylesheet_failed(self, text):
        self.pages.fail("stylesheet", text)

    def run(self):
        while True:
            with self.cond:
                if TRACE and not self.pending:
                    say("idle")
                while not self.pending:
                    self.cond.wait()
            time.sleep(SETTLE)
            with self.cond:
                batch, self.pending = self.pending, set()
                self.rebuilding_pages = not batch <= self.stylesheet_sources
            if OUTPUT_CSS in batch:
                # Written by scripts/assets.sh, say: the generator has read class names out of
                # it, so it starts afresh, from the sources alone.
                self.stylesheet.stop()
            if not self.stylesheet.running() and (INPUT_CSS in batch or OUTPUT_CSS in batch):
                self.stylesheet.start()
            if self.generated_css in batch and len(batch) == 1:
                continue  # the proxy serves it already, and the server is built without it
            self.rebuild(describe(sorted(batch)), reload=self.rebuilding_pages)
            with self.cond:
                self.rebuilding_pages = False

    def rebuild(self, what, reload=True):
        """One build for what was saved; a save during it is in pending and makes exactly one
        more after it."""
        started = time.monotonic()
        before = mtime(self.binary)
        failure = self.builder.build()
        built = time.monotonic()
        if failure:
            say(f"build failed ({what}):\n{failure}")
            self.pages.fail("build", failure)
            return
        self.pages.clear("build")
        if mtime(self.binary) == before and self.servers.running():
            say(f"nothing to rebuild ({what})")
            return
        try:
            self.servers.replace()
        except StartFailed as e:
            say(str(e))
            self.pages.fail("start", str(e))
            return
        self.pages.clear("start")
        served = time.monotonic()
        self.served_css = self.fetch_css()
        generated = read(self.generated_css)
        self.newer_css.set(None if generated in (None, self.served_css) else generated)
        if reload:
            self.pages.advance()
        say(f"rebuilt in {served - started:.2f} s (build {built - started:.2f} s, new server {served - built:.2f} s)"
            f" for {what}" + (f" at={time.time():.3f}" if TRACE else ""))
        self.check_classes()

    def fetch_css(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.servers.port, timeout=10)
        try:
            conn.request("GET", "/css/output.css")
            return conn.getresponse().read()
        except OSError:
            return None
        finally:
            conn.close()


def content_dir(source_dir, build_dir):
    """The folder of the site's pages that the dev build was configured with (QM_CONTENT_DIR,
    which dev.sh passes on), as a path from the tree's root where it lies within it."""
    value = "content"
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("QM_CONTENT_DIR:"):
                    value = line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    folder = os.path.normpath(os.path.join(source_dir, value))
    inside = os.path.relpath(folder, source_dir)
    return folder if inside.startswith("..") else inside


def describe(changed):
    """The saved files a build is for, as its report names them. An editor's temporary file
    (sed's sedXXXXXX, say) is gone by the time of the build: only files that are still there are
    named, unless every one of them was removed."""
    shown = [path for path in changed if os.path.exists(path)] or ["removed files"]
    return ", ".join(shown[:3]) + (f" and {len(shown) - 3} more" if len(shown) > 3 else "")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def main():
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    os.chdir(source_dir)
    port = port_from_env()
    loop = Loop(source_dir, build_dir)
    try:
        proxy = Proxy(port, loop.servers.port, loop.pages, loop.newer_css, loop.servers.running)
    except OSError as e:
        say(f"cannot listen on port {port}: {e.strerror}")
        sys.exit(1)

    watcher = None

    def end(signum, frame):
        loop.builder.stop()
        loop.servers.stop()
        loop.stylesheet.stop()
        if watcher:
            watcher.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    loop.stylesheet.start()
    loop.stylesheet.first.wait(30)
    os.makedirs(os.path.dirname(loop.generated_css), exist_ok=True)
    folders = WATCHED + [os.path.dirname(loop.generated_css)]
    content = content_dir(source_dir, build_dir)
    if os.path.isdir(content):
        folders.append(content)
    else:
        say(f"the content folder {content} does not exist: no page of it is watched")
    try:
        watcher = watch(source_dir, folders, loop.changed, WATCHED_FILES)
    except WatchFailed as e:
        # Without the watch no save would rebuild anything: better no loop than a silent one.
        say(f"cannot watch the sources for saved changes: {e}")
        loop.stylesheet.stop()
        sys.exit(1)
    with loop.cond:
        loop.pending.clear()  # the first build takes in whatever came before it
    loop.rebuild("the first build")
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    say(f"serving http://localhost:{port}/ (saved changes rebuild and reload the page; Ctrl-C ends)")
    loop.run()


if __name__ == "__main__":
    main()
