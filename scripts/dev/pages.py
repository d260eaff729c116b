"""What every open page is told: the generation of the site it shows, the failure to show, and
warnings that do not stop the build.

A page carries the generation it was served at; when the site moves on (a new server, or a new
stylesheet), every page whose generation is older reloads. A page that connects late learns the
generation at once, so a reload it missed while loading is not lost.
"""
import json
import threading


class Pages:
    def __init__(self):
        self._cond = threading.Condition()
        self.generation = 1
        self._failures = {}  # what failed (build, stylesheet, start) -> its text
        self._warnings = {}  # what warns (classes) -> its text

    def advance(self):
        """A new site is being served: every page older than it reloads."""
        with self._cond:
            self.generation += 1
            self._cond.notify_all()

    def fail(self, what, text):
        with self._cond:
            self._failures[what] = text
            self._cond.notify_all()

    def clear(self, what):
        with self._cond:
            if self._failures.pop(what, None) is not None:
                self._cond.notify_all()

    def warn(self, what, text):
        """Sets the warnings of what; an empty text takes them away."""
        with self._cond:
            if self._warnings.get(what, "") != text:
                self._warnings[what] = text
                self._cond.notify_all()

    def _state(self):
        return (self.generation, "\n\n".join(self._failures.values()),
                "\n".join(t for t in self._warnings.values() if t))

    def failure_text(self):
        with self._cond:
            return "\n\n".join(self._failures.values())

    def events(self, served_generation, write, heartbeat=15.0):
        """Writes server-sent events to one page until it must reload or the page goes away.

        write(bytes) raises OSError once the page is gone. The stream ends after the event that
        tells the page to reload, so that the page's request completes rather than being cut
        off by its own reload.
        """
        last = None
        while True:
            with self._cond:
                state = self._state()
                if state == last:
                    self._cond.wait(heartbeat)
                    state = self._state()
            if state == last:
                write(b": still here\n\n")
                continue
            generation, failure, warnings = state
            if generation != served_generation:
                write(b"event: reloaded\ndata: " + json.dumps({"generation": generation}).encode() + b"\n\n")
                return
            write(b"event: failed\ndata: " + json.dumps({"text": failure, "warnings": warnings}).encode() + b"\n\n")
            last = state
