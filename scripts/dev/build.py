"""The incremental build of the server in the dev build folder, and what it says when it fails.

Ninja alone, not `cmake --build`, which would only start it: that saves a process start per
build. Ninja re-runs CMake itself when a CMake file or the set of sources changed.
"""
import os
import re
import subprocess

# What ninja adds around the compilers' messages: progress lines, the failed command, the end.
NINJA_NOISE = re.compile(r"^(\[\d+/\d+\] |FAILED: |ninja: )")


def build(build_dir, source_dir):
    """Builds the server. Gives None, or the compilers' messages with paths from the tree's root."""
    run = subprocess.run(["ninja", "-C", build_dir, "quillmoor"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if run.returncode == 0:
        return None
    return messages(run.stdout.decode("utf-8", "replace"), source_dir)


def messages(output, source_dir):
    """The lines a person reads: file:line:col and the compiler's text, without ninja's own."""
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
    return "\n".join(kept).strip() or output.strip()
