"""Saved files under the watched folders, from inotifywait (inotify-tools).

inotifywait reports a write within a millisecond, as inotify called from here would, and it also
watches the folders created later, which a direct use would have to do itself.
"""
import os
import re
import subprocess
import threading

# Events a save causes: a write closed, a file moved into place (editors that write a copy and
# rename it), a file moved away or deleted. Opening or creating a file alone changes nothing.
EVENTS = "close_write,moved_to,moved_from,delete"
# Editors' own files: backups, swap and lock files, vim's probe for a writable folder.
IGNORED = re.compile(r"(~|\.sw[a-p]x?|\.tmp)$|^\.#|^#.*#$|^4913$")


class WatchFailed(Exception):
    """inotifywait ended before its watches were in place; the message is what it said."""


class Watcher:
    """The inotifywait processes behind one watch."""

    def __init__(self, processes):
        self.processes = processes

    def kill(self):
        for process in self.processes:
            process.kill()


def watch(source_dir, folders, on_change, files=()):
    """Calls on_change(path), path relative to source_dir, for every saved file below folders and
    for every save of one of files, from threads of their own. Returns once every watch is in
    place.

    A file is watched through its folder, not by itself: an editor that saves by writing a copy
    and renaming it replaces the file that a watch of its own would follow."""
    watcher = Watcher([])
    try:
        watcher.processes.append(_start(source_dir, ["--recursive", "--", *folders], on_change))
        if files:
            wanted = {os.path.normpath(f) for f in files}
            parents = sorted({os.path.dirname(f) or "." for f in wanted})
            watcher.processes.append(_start(source_dir, ["--", *parents], lambda path: path in wanted and on_change(path)))
    except WatchFailed:
        watcher.kill()
        raise
    return watcher


def _start(source_dir, args, on_change):
    process = subprocess.Popen(
        ["setpriv", "--pdeathsig", "TERM", "--", "inotifywait", "--monitor", "--event", EVENTS, "--format", "%w%f", *args],
        cwd=source_dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    said = []
    for raw in process.stderr:
        line = raw.decode("utf-8", "replace").strip()
        if line.startswith("Watches established"):
            break
        if not line.startswith("Setting up watches"):  # its banner, said on every start
            said.append(line)
    else:
        raise WatchFailed("inotifywait: " + " ".join(said))
    threading.Thread(target=_drain, args=(process.stderr,), daemon=True).start()

    def read():
        for raw in process.stdout:
            path = raw.decode("utf-8", "replace").rstrip("\n")
            if not IGNORED.search(os.path.basename(path)):
                on_change(os.path.normpath(path))

    threading.Thread(target=read, daemon=True).start()
    return process


def _drain(stream):
    for _ in stream:
        pass
