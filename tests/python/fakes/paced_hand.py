"""The fake hand on a line with a bit rate: its bytes leave at the rate the line is set to, and
it records that rate as each request arrives.

A pseudo-terminal carries bytes at once whatever rate its side is set to; a hand on a serial
line sends 10 bits a byte (start, 8 data, stop) at the line's rate, so a reply of 193 bytes
takes 100.5 ms at 19200 bit/s. `PacedHand` writes everything it sends (answers, stray bytes,
injected bytes) through one queue that a thread of its own empties at the line's rate: byte
k of a write is written no earlier than (k + 1) byte times after the write began, in the order
the writes were made. A late wake-up of that thread writes the bytes due by then at once, so a
write never takes less than its time on the wire.

The mode requests of a pseudo-terminal's master act on its other side, the one the client
opens: the rate the client set is read through the master (TCGETS2), when each request has
been read (`Request.rate`) and before each piece of a write (the rates a write met:
`Written.rates`). `Request.trailing` is how many bytes of the same read of the port came after
the request (bytes the client wrote after it).

On the hand's own clock (time.monotonic()), `writes` says when each write began and ended, and
a request's `answered` is when the last byte of its answer left. `drain()` waits until the
queue is empty.

With `applies_broadcasts`, a write to slave 0 (the broadcast address) is applied to every slave
the hand serves, and, as on a real line, nobody answers it.
"""

import collections
import dataclasses
import fcntl
import os
import struct
import threading
import time

from . import rtu
from .fake_hand import FakeHand

TCGETS2 = 0x802C542A  # _IOR('T', 0x2A, struct termios2): 44 bytes
TERMIOS2_SIZE = 44
ISPEED_OFFSET, OSPEED_OFFSET = 36, 40
BITS_PER_BYTE = 10


def line_rate(fd):
    """The output rate of the terminal behind `fd` (a pseudo-terminal's master reads its other
    side's), in bit/s; None where it cannot be read."""
    buffer = bytearray(TERMIOS2_SIZE)
    try:
        fcntl.ioctl(fd, TCGETS2, buffer)
    except OSError:
        return None
    return struct.unpack_from("<I", buffer, OSPEED_OFFSET)[0]


def wire_time(size, rate):
    """Seconds that `size` bytes take on a line at `rate` bit/s."""
    return size * BITS_PER_BYTE / rate


def request_size(function, quantity):
    """The bytes of a request: a read or a single write 8, a multiple write of n words 9 + 2n."""
    return 9 + 2 * quantity if function == rtu.WRITE_MULTIPLE else 8


def longest_reply(function, quantity):
    """The bytes of the longest reply a request can have: a read's words (5 + 2n, and no less
    than an exception reply's 5), a write's echo (8)."""
    return 5 + 2 * quantity if function in (rtu.READ_HOLDING, rtu.READ_INPUT) else 8


def attempt_limit(function, quantity, rate, base=0.05):
    """The client's limit of one attempt of a request at `rate` bit/s, in seconds: `base` (50 ms,
    or 1 s for the writes sent once), or the request's and its longest reply's time on the wire
    plus 25 ms, rounded up to the microsecond and then to the millisecond, whichever is longer."""
    bits = BITS_PER_BYTE * (request_size(function, quantity) + longest_reply(function, quantity))
    wire_us = -(-bits * 1_000_000 // rate)
    needed_ms = -(-(wire_us + 25_000) // 1000)
    return max(base, needed_ms / 1000)


@dataclasses.dataclass
class Written:
    """One write as it left: its first and last byte's time, its size, the rates it met."""

    began: float
    ended: float
    size: int
    rates: set
    request: object = None  # the request it answers (whole or in part), if any
    ends: bool = False  # it ends that request's answer


class PacedHand(FakeHand):
    thread_name = "paced-hand"

    def __init__(self, slave_ids=(1,), applies_broadcasts=False):
        super().__init__(slave_ids)
        self.applies_broadcasts = applies_broadcasts
        self.writes = []  # Written, in the order they left
        self._queue = collections.deque()  # (bytes, request, ends its answer)
        self._queue_changed = threading.Condition()
        self._busy = False
        self._pacer = None
        self._pacer_stopping = False
        self._trailing = 0
        self.rate_at_read = self.trailing_at_read = None

    # --- life ---
    def start(self):
        self._pacer = threading.Thread(target=self._pace, name="paced-hand-out", daemon=True)
        self._pacer.start()
        return super().start()

    def stop(self):
        with self._queue_changed:
            self._pacer_stopping = True
            self._queue.clear()
            self._queue_changed.notify_all()
        if self._pacer:
            self._pacer.join(timeout=5)
            self._pacer = None
        super().stop()

    def drain(self, timeout=5.0):
        """Waits until every write queued so far has left; False if it did not in `timeout`."""
        with self._queue_changed:
            return self._queue_changed.wait_for(lambda: not self._queue and not self._busy, timeout)

    def caught_up(self, since):
        """Whether the hand has read everything written to it before `since` (a time.monotonic()
        value): a look at the line after it found nothing left (needs `look_every`)."""
        return self._empty_at is not None and self._empty_at > since

    def rate(self):
        return line_rate(self._master)

    # --- what comes in ---
    def _frame_length(self, buffer):
        length = super()._frame_length(buffer)
        if length is not None and length <= len(buffer):
            self._trailing = len(buffer) - length
        return length

    def _serve(self, frame):
        rate, trailing = self.rate(), self._trailing
        # Known before the request's answer is drawn (a `default` callable reads them).
        self.rate_at_read, self.trailing_at_read = rate, trailing
        count = len(self.requests)
        super()._serve(frame)
        if len(self.requests) > count:
            request = self.requests[-1]
            request.rate, request.trailing = rate, trailing
            if request.slave == 0 and self.applies_broadcasts:
                self._apply_broadcast(request)

    def _apply_broadcast(self, request):
        if request.function == rtu.WRITE_SINGLE:
            self.set_holding(request.address, [request.quantity])
        elif request.function == rtu.WRITE_MULTIPLE:
            self.set_holding(request.address, request.data)

    # --- what goes out ---
    def send(self, data, request):
        """Sends `data` at once (after what is queued) as the whole answer to `request`: an
        earlier answer sent again."""
        self._emit(data, request, True)

    def again(self, request, data, delay):
        """Sends `data` as the whole answer to `request` once more, `delay` seconds after the
        request arrived."""
        with self._lock:
            self._push_due(request, delay, data, None, True)

    def _answer(self, request, reply):
        # A held answer's `answered` is when its last byte left, as every other answer's.
        self._emit(reply, request, True)

    def _emit(self, data, request=None, ends=False):
        if not data:
            return
        with self._queue_changed:
            if self._pacer_stopping:
                return
            self._queue.append((bytes(data), request, ends))
            self._queue_changed.notify_all()

    def _pace(self):
        while True:
            with self._queue_changed:
                self._queue_changed.wait_for(lambda: self._queue or self._pacer_stopping)
                if self._pacer_stopping:
                    return
                data, request, ends = self._queue.popleft()
                self._busy = True
            try:
                self._send(data, request, ends)
            finally:
                with self._queue_changed:
                    self._busy = False
                    self._queue_changed.notify_all()

    def _send(self, data, request, ends):
        rates = set()
        start = time.monotonic()
        began = None
        wire = 0.0  # the time on the wire of the bytes written so far, from `start`
        sent = 0
        while sent < len(data):
            rate = self.rate() or 38400
            rates.add(rate)
            byte = BITS_PER_BYTE / rate
            now = time.monotonic()
            # The bytes whose last bit has left by now, at the rate the line has now.
            fit = min(len(data) - sent, int((now - start - wire) / byte))
            if fit > 0:
                with self._write_lock:
                    if self._pacer_stopping or self._master < 0:
                        return
                    os.write(self._master, data[sent : sent + fit])
                began = now if began is None else began
                sent += fit
                wire += fit * byte
            if sent < len(data):
                time.sleep(min(max(start + wire + byte - time.monotonic(), 0.0), 0.002))
        ended = time.monotonic()
        with self._write_lock:
            self.writes.append(Written(began, ended, len(data), rates, request, ends))
            if request is not None and ends:
                request.answered = ended
            if self.on_write is not None:
                self.on_write(request, data, ends)
