"""A device peer on a pseudo-terminal: the port's path for the module under test, a thread
that serves the master side, and a clean stop."""

import os
import pty
import select
import threading
import time
import tty


# Once both sides of a pseudo-terminal are closed, its number comes round again at the next
# openpty, and the module keeps a device's late-reply bounds (up to 2.4 s under the tests' 2 s
# attempt limit) whatever node names it: the next peer's first request would wait out what this
# one's last left. So a stopped peer's own side of the port lingers that long (the module's
# side sees the hang-up at once, from the master's close), and the next peer gets another.
LINGER = 2.5


def _close_later(fd):
    def close():
        try:
            os.close(fd)
        except OSError:
            pass

    timer = threading.Timer(LINGER, close)
    timer.daemon = True
    timer.start()


class PtyPeer:
    """Subclasses cut what the module writes into requests (`_frame_length`: the length of the
    request at the start of a buffer, or None while it is incomplete) and answer each one
    (`_serve`, which writes to `self._master`)."""

    thread_name = "pty-peer"
    read_size = 4096
    # Seconds of silence that end what has been read as an unfinished request, as the gap
    # between frames does on a serial line (None: never).
    frame_gap = None

    # The reads of the port so far, and when the one before the last returned: what the last
    # read brought came after that (each of the module's writes reaches the peer whole), so a
    # request it holds may have waited that long to be read.
    reads = 0
    read_before = 0.0
    # With `tick` set (seconds), the serving thread wakes at least that often and records in
    # `stalls` each (from, to) in which it did not for longer than `stall_after`: what came
    # meanwhile waited to be read, however the rest of the process fared.
    tick = None
    stall_after = 0.02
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

    def client_fds(self):
        """This process's descriptors on the port, but for the peer's own: the module's."""
        found = []
        for name in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{name}")
            except OSError:
                continue
            if target == self.path and int(name) != self._slave:
                found.append(int(name))
        return found

    def stop(self):
        if self._thread:
            os.write(self._stop_w, b"x")
            self._thread.join(timeout=5)
            self._thread = None
        for fd in (self._master, self._stop_r, self._stop_w):
            try:
                if fd >= 0:
                    os.close(fd)
            except OSError:
                pass
        if self._slave >= 0:
            _close_later(self._slave)
        self._master = self._slave = self._stop_r = self._stop_w = -1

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
        last = woke = time.monotonic()
        self.stalls = []
        timeout = 0  # the first look at once
        while True:
            before = time.monotonic()
            ready, _, _ = select.select([self._master, self._stop_r], [], [], timeout)
            waits = [w for w in (self.tick, self.look_every) if w is not None]
            timeout = min(waits) if waits else None
            self._looked.set()
            if self.tick is not None:
                now = time.monotonic()
                if now - woke > self.stall_after:
                    self.stalls.append((woke, now))
                woke = now
            if not ready:
                self._empty_at = before
                continue
            if self._stop_r in ready:
                return
            try:
                chunk = os.read(self._master, self.read_size)
            except OSError:
                continue
            now = time.monotonic()
            if self.frame_gap is not None and now - last > self.frame_gap:
                pending = b""
            self.reads += 1
            self.read_before, last = last, now
            pending += chunk
            while True:
                length = self._frame_length(pending)
                if length is None or len(pending) < length:
                    break
                frame, pending = pending[:length], pending[length:]
                self._serve(frame)
                if self._master < 0:
                    return
