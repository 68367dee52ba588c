"""A device peer on a pseudo-terminal: the port's path for the module under test, a thread
that serves the master side, and a clean stop."""

import os
import pty
import threading
import tty


class PtyPeer:
    """Subclasses implement `_run`, which serves `self._master` until `self._stop_r` is
    readable."""

    thread_name = "pty-peer"

    def __init__(self):
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, name=self.thread_name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread:
            os.write(self._stop_w, b"x")
            self._thread.join(timeout=5)
            self._thread = None
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        raise NotImplementedError
