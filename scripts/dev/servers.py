"""The server processes behind the proxy, and the one listening socket they share.

The runner binds the socket once and hands it to every server it starts, as systemd does:
descriptor 3, LISTEN_FDS=1 and LISTEN_PID naming the server. While one server stops and the
next starts, connections wait in the socket's queue instead of being refused.
"""
import collections
import signal
import socket
import subprocess
import sys
import threading

# Puts the socket at descriptor 3 and names the process that execs the server, which only the
# shell knows before it execs.
HAND_OVER = 'fd=$1; [ "$fd" = 3 ] || exec 3<&"$fd" {fd}<&-; export LISTEN_FDS=1 LISTEN_PID=$$; exec "$0"'
# A runner that is killed outright takes its server with it (SIGTERM, so it still drains).
END_WITH_RUNNER = ["setpriv", "--pdeathsig", "TERM", "--"]
START_LIMIT = 10.0  # seconds a new server has to say it has started
STOP_WAIT = 2.0  # seconds an old server has to finish its answers before pages reload anyway


class StartFailed(Exception):
    pass


class Server:
    """One running server: its process and the last lines of its log."""

    def __init__(self, binary, listener_fd):
        self.started = threading.Event()
        self.tail = collections.deque(maxlen=30)
        self.process = subprocess.Popen(
            [*END_WITH_RUNNER, "bash", "-c", HAND_OVER, binary, str(listener_fd)],
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(listener_fd,))
        threading.Thread(target=self._log, daemon=True).start()

    def _log(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace")
            sys.stderr.write(line)
            self.tail.append(line)
            if " INFO Server started " in line:
                self.started.set()
        self.started.set()  # ended: whoever waits looks at the exit status

    def wait_started(self):
        """Returns once the server serves; raises StartFailed when it ends (or hangs) first."""
        if not self.started.wait(START_LIMIT):
            self.stop()
            raise StartFailed(f"the server did not start within {START_LIMIT:.0f} s")
        if self.process.poll() is not None or not self.started.is_set():
            self.process.wait()
            said = "".join(self.tail)
            raise StartFailed(describe_exit(self.process.returncode) + (f"; its last lines:\n{said}" if said else ""))

    def stop(self):
        """SIGTERM, then a short wait for the answers it still owes."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            pass  # it finishes in the background; the socket has the new server already


def describe_exit(status):
    if status is not None and status < 0:
        return f"the server was killed by {signal.Signals(-status).name} at start"
    return f"the server exited at start with status {status}"


class Servers:
    """The listening socket and the server that serves it."""

    def __init__(self, binary):
        self.binary = binary
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.current = None

    def replace(self):
        """Starts a server from the binary as it is now and, once it serves, stops the old one.

        When the new one fails to start, the old one keeps serving and StartFailed says why.
        """
        new = Server(self.binary, self.listener.fileno())
        new.wait_started()
        old, self.current = self.current, new
        if old:
            old.stop()

    def running(self):
        return self.current is not None and self.current.process.poll() is None

    def stop(self):
        if self.current:
            self.current.stop()
            if self.current.process.poll() is None:
                self.current.process.kill()
