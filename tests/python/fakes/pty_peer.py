"""A device peer on a pseudo-terminal: the port's path for the module under test, a thread
that serves the master side, and a clean stop."""

import os
import pty
import select
import threading
import time
import tty


class PtyPeer:
    """Subclasses cut what the module writes into requests (`_frame_length`: the length of the
    request at the start of a buffer, or None while it is incomplete) and answer each one
    (`_serve`, which writes to `self._master`)."""

    thread_name = "pty-peer"
    read_size = 4096
    # When set (seconds), the serving thread looks at the line at least this often, and
    # `_empty_at` is the time (time.monotonic()) just before its last look that found nothing:
    # whatever it reads next arrived later than that. So the peer's own clock brackets when the
    # module wrote each request, also when a loaded machine keeps the thread from running: the
    # bracket then widens by as long as it was kept. `start` returns once the thread has looked
    # a first time, so that the first request has its bracket too.
    look_every = None

    def __init__(self):
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = None
        self._empty_at = None  # no look has found the line empty yet
        self._looked = threading.Event()

    def start(self):
        self._thread = threading.Thread(target=self._run, name=self.thread_name, daemon=True)
        self._thread.start()
        if self.look_every is not None:
            self._looked.wait(5)
        return self

    @property
    def slave_fd(self):
        """The peer's own descriptor of the port's side (-1 once hung up): every other
        descriptor of the process on `path` belongs to the module under test."""
        return self._slave

    def stop(self):
        if self._thread:
            os.write(self._stop_w, b"x")
            self._thread.join(timeout=5)
            self._thread = None
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            try:
                if fd >= 0:
                    os.close(fd)
            except OSError:
                pass

    def _hang_up(self):
        """Called on the peer's thread: the pseudo-terminal goes away, as an unplugged port
        does; the serving loop ends after the current request."""
        os.close(self._master)
        os.close(self._slave)
        self._master = self._slave = -1

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _frame_length(self, buffer):
        raise NotImplementedError

    def _serve(self, frame):
        raise NotImplementedError

    def _run(self):
        pending = b""
        timeout = 0  # the first look at once
        while True:
            before = time.monotonic()
            ready, _, _ = select.select([self._master, self._stop_r], [], [], timeout)
            timeout = self.look_every
            self._looked.set()
            if not ready:
                self._empty_at = before
                continue
            if self._stop_r in ready:
                return
            try:
                chunk = os.read(self._master, self.read_size)
            except OSError:
                continue
            pending += chunk
            while True:
                length = self._frame_length(pending)
                if length is None or len(pending) < length:
                    break
                frame, pending = pending[:length], pending[length:]
                self._serve(frame)
                if self._master < 0:
                    return
