"""The stylesheet generator in its watch mode: the pinned CLI with the inputs scripts/assets.sh
gives it. It watches the sources input.css names and rewrites its output when their class names
(or input.css) change, in about 0.1 s where a fresh start of the CLI takes 0.6.

The watch mode only adds classes: one that is no longer used stays until scripts/assets.sh
regenerates the stylesheet from scratch (as it must before a commit anyway, for the compressed
forms).
"""
import os
import re
import subprocess
import sys
import threading

INPUT = "web/static/css/input.css"
# The generator names the class of an @apply that it cannot apply, but not where that stands.
UNKNOWN_APPLY = re.compile(r"^(?:Error: )?(Cannot apply unknown utility class `([^`]+)`.*)$")
_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)
_APPLY = re.compile(r"@apply\s([^;}]*)")


class Stylesheet:
    def __init__(self, source_dir, output, on_done, on_error):
        self.source_dir, self.output = source_dir, output
        self.on_done, self.on_error = on_done, on_error
        self.first = threading.Event()
        self.process = None

    def start(self):
        css = os.path.join(self.source_dir, "web/static/css")
        # stdin stays open: the CLI's watch mode ends when it closes, so it ends with the runner.
        self.process = subprocess.Popen(
            [os.path.join(self.source_dir, "node_modules/.bin/tailwindcss"), "--cwd", css,
             "-i", os.path.join(css, "input.css"), "-o", os.path.abspath(self.output),
             "--minify", "--watch"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()

    def _read(self, process):
        root = os.path.realpath(self.source_dir) + "/"
        for raw in process.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if line.startswith("Done in"):
                self.on_done()
                self.first.set()
            elif line.strip() and not line.startswith("≈ tailwindcss"):
                text = placed(line, self.source_dir) or "stylesheet: " + line.replace(root, "")
                sys.stderr.write("dev: " + text + "\n")
                self.on_error(text)
        status = process.wait()
        if process is self.process:
            self.on_error(f"stylesheet: the generator ended with status {status}; save input.css to start it again")
        self.first.set()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        process, self.process = self.process, None  # so that its end is not taken for a failure
        if process is not None and process.poll() is None:
            process.terminate()
            process.wait()


def placed(message, source_dir):
    """The generator's message on an unknown class in an @apply of input.css as one line for
    each place that applies it, file:line:col first; None for any other message."""
    m = UNKNOWN_APPLY.match(message)
    if not m:
        return None
    with open(os.path.join(source_dir, INPUT), encoding="utf-8") as f:
        css = f.read()
    # Comments blanked out, so that the offsets stay those of the file.
    bare = _COMMENT.sub(lambda c: re.sub(r"[^\n]", " ", c.group()), css)
    lines = []
    for apply in _APPLY.finditer(bare):
        for word in re.finditer(r"\S+", apply.group(1)):
            if word.group().strip("!") == m.group(2):
                at = apply.start(1) + word.start()
                line = css.count("\n", 0, at) + 1
                col = at - (css.rfind("\n", 0, at) + 1) + 1
                lines.append(f"{INPUT}:{line}:{col}: error: {m.group(1)}")
    return "\n".join(lines) or None
