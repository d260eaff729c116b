"""The incremental build of the server in the dev build folder, and what it says when it fails.

Ninja alone, not `cmake --build`, which would only start it: that saves a process start per
build. Ninja re-runs CMake itself when a CMake file or the set of sources changed.
"""
import os
import re
import subprocess
import threading

# What ninja adds around the compilers' messages: progress lines, the failed command, the end.
NINJA_NOISE = re.compile(r"^(\[\d+/\d+\] |FAILED: |ninja: )")
# CMake's account of its own progress when ninja re-runs it ("-- GLOB mismatch!", the libraries
# found), and its pointer to its log; a status line that tells of a failure stays.
CMAKE_STATUS = re.compile(r"^-- |^See also \".*\"\.?$")
CMAKE_FAILURE = re.compile(r"not found|could not|no package", re.IGNORECASE)
# An error the build's own CMake code raises: its text is the message, its place and call
# stack are those of the check that raised it.
CMAKE_MESSAGE = re.compile(r"^CMake Error at .* \(message\):$")
# The C++ compiler's lines on where the code around an error was instantiated or defined.
CONTEXT = re.compile(r"^In file included from |^\s+from |:\s+(In instantiation of |required from |In lambda function|In (static |member )?function )")
# An error or warning placed in a template, and the lines after one that show its source.
IN_TEMPLATE = re.compile(r"\.html:\d+:\d+: (error|warning|fatal error):")
SNIPPET = re.compile(r"^\s*\d* \|")


class Builder:
    """Runs the builds, one at a time, and ends the one under way when the runner ends."""

    def __init__(self, build_dir, source_dir):
        self.build_dir, self.source_dir = build_dir, source_dir
        # Reentrant: stop() runs in a signal handler, maybe in the thread that holds it.
        self._lock = threading.RLock()
        self._process = None
        self._stopped = False

    def build(self):
        """Builds the server. Gives None, or the compilers' messages with paths from the tree's root."""
        with self._lock:
            if self._stopped:
                return "the runner is ending"
            self._process = subprocess.Popen(["ninja", "-C", self.build_dir, "quillmoor"], stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        output = self._process.communicate()[0]
        if self._process.returncode == 0:
            return None
        return messages(output.decode("utf-8", "replace"), self.source_dir)

    def stop(self):
        """Ends the build under way, and waits until ninja has ended its own commands: nothing
        writes into the build folder after the runner."""
        with self._lock:
            self._stopped = True
            process = self._process
        if process is not None and process.poll() is None:
            process.terminate()
            process.wait()


def messages(output, source_dir):
    """The lines a person reads: file:line:col and the compiler's text, without ninja's own and
    CMake's progress, and a template's line before the C++ compiler's account of the code it
    was instantiated in."""
    root = os.path.realpath(source_dir) + "/"
    kept, skip_command = [], False
    for line in output.splitlines():
        if skip_command:  # the command line that follows FAILED:
            skip_command = False
            continue
        if line.startswith("FAILED: "):
            skip_command = True
            continue
        if NINJA_NOISE.match(line):
            continue
        kept.append(line.replace(root, ""))
    text = "\n".join(template_first(cmake_errors(kept))).strip()
    return text or output.strip()


def cmake_errors(lines):
    """lines without CMake's progress, and each error of the build's own checks as its text
    alone, on one line."""
    out, message, in_stack = [], None, False
    for line in lines:
        if message is not None:
            if line.startswith("  "):
                message.append(line.strip())
                continue
            out.append(" ".join(message))
            message = None
            in_stack = line.startswith("Call Stack")
            continue
        if in_stack:
            in_stack = line.startswith("  ")
            if in_stack:
                continue
        if CMAKE_MESSAGE.match(line):
            message = []
        elif not CMAKE_STATUS.match(line) or CMAKE_FAILURE.search(line):
            out.append(line)
    if message:
        out.append(" ".join(message))
    return out


def template_first(lines):
    """lines with each error placed in a template moved, with the source lines it shows,
    before the context lines that lead up to it."""
    out, context, i = [], [], 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if CONTEXT.search(line):
            context.append(line)
            continue
        if IN_TEMPLATE.search(line):
            out.append(line)
            while i < len(lines) and SNIPPET.match(lines[i]):
                out.append(lines[i])
                i += 1
            out += context
        else:
            out += context + [line]
        context = []
    return out + context
