"""A scriptable Modbus RTU hand on a pseudo-terminal.

The client under test opens `FakeHand.path`; the hand answers reads of its holding and input
registers, stores writes, and records every request exactly as it arrived. Faults can be
scripted per request (one-shot, in order) or for all requests:

    with FakeHand() as hand:
        hand.set_holding(901, [2])
        hand.set_text(3010, "SN123")
        hand.script(Silent(), Late(0.08), ExceptionReply(7))   # the next three requests
        hand.script(Held(), Held(after=1))   # answered on hand.release() / with the next request
        hand.script(Stray(echo, Late(0.03)))  # a stray frame at once, then the answer
        hand.script(LateIntoNext(time.monotonic() + 0.4))  # during the next other exchange
        hand.default = WrongCrc()                          # every later request
        hand.default = lambda request: Silent() if request.address == 901 else Normal()
        hand.script(Pieces([(0, b"\\x00"), (0, (0, 3)), (0.02, (3, None))]))  # a byte, then the answer in two
        ...
        assert hand.requests[0].address == 901

Requests to slave ids the hand does not answer for get no reply, as on a shared bus. A late
answer runs on its own clock from its request: the hand goes on reading and answering while
it is pending, so the late answers to requests sent 50 ms apart come 50 ms apart; with
`late_limit` set, one that its thread would write later than that after its request is
dropped instead (counted in `late_dropped`), so that a loaded machine cannot make it later:
counted from when the hand read the request, or, with `look_every` set, from its last look
that found the line without it, after which the request went out (a loaded machine may have
let the hand read it late). A
held answer is late by events instead of time: it goes out when the test releases it, or
right after the hand has received a given number of further requests. With `hold_late` set, a
late answer whose time comes is held for `release()` instead: late by time, yet never while
the exchange it answers may still be running, however late a loaded machine runs that
exchange's deadline.

Every write to the client goes out whole (one lock for all writes), so bytes of two answers
never interleave; `on_write`, when set, is called after each with the request it answers (None
for `inject`), the bytes and whether they end that request's answer.

A read is answered with the hand's registers, or with `answer_words(request)` when that is set
(words made for each request, `request.index` counting the requests from 0).

Bytes that start no request (a firmware update's frames on the line) are passed over until a
request with a good CRC starts the input again; they are not recorded.

The hand's own clock (time.monotonic()) says when it read each request and when it wrote each
answer. With `look_every` set, it also says how early the request can have been sent: the hand
then looks at the line at least that often, and a request's `after` is its last look that
found the line without it. The module wrote the request between `after` and `at`; a loaded
machine that keeps the hand's thread from running widens that span, and only that does.
"""

import collections
import dataclasses
import heapq
import itertools
import os
import struct
import threading
import time

from . import rtu
from .pty_peer import PtyPeer


# Faults. Each describes how the hand treats one request.
@dataclasses.dataclass
class Normal:
    """Answer correctly."""


@dataclasses.dataclass
class Silent:
    """Do not answer (nor apply a write)."""


@dataclasses.dataclass
class Late:
    """Answer correctly `delay` seconds after the request, with the registers as they were
    when it arrived."""

    delay: float


@dataclasses.dataclass
class Held:
    """Answer correctly, with the registers as they were when the request arrived, but only
    once the test calls `release()` or, with `after`, right after the hand has received that
    many further requests (an answer that reaches the master during a later attempt)."""

    after: int = None


@dataclasses.dataclass
class LateIntoNext:
    """Answer correctly, late, with the registers as they were when the request arrived: the
    answer goes out just before the answer to the first other request (not a retry of this
    one) that reaches the hand before `until` (a time.monotonic() value), as a late answer
    that comes during that exchange; if none does, it never goes out. So it is never later
    than `until` by the hand's clock, however slowly a loaded machine runs the hand."""

    until: float


@dataclasses.dataclass
class Words:
    """Answer a read with `count` words instead of the count asked (fewer or more)."""

    count: int


@dataclasses.dataclass
class WrongCrc:
    """Answer correctly but with a corrupted CRC."""


@dataclasses.dataclass
class ExceptionReply:
    """Answer with the exception code `code` (1..255; codes outside the standard set too)."""

    code: int


@dataclasses.dataclass
class Raw:
    """Answer with exactly these bytes."""

    data: bytes


@dataclasses.dataclass
class Pieces:
    """Answer in steps, each (delay, what): `what` is written `delay` seconds after the request
    arrived (at once for 0, else on the late answers' thread); it is bytes, written as they are,
    or a slice (start, stop) of the answer (stop None: to its end), which `answer` makes (a
    fault: Normal, WrongCrc, ExceptionReply, Words, Raw). A step that its thread would write
    later than `top` seconds after the request is dropped (counted in `late_dropped`), so that
    a loaded machine cannot make it later than that; None: the hand's `late_limit`."""

    steps: list
    answer: object = dataclasses.field(default_factory=Normal)
    top: float = None


@dataclasses.dataclass
class Stray:
    """Write `data` at once, as a frame on the line that is not this request's answer (another
    request's echo, another slave's reply), then treat the request as `then` says."""

    data: bytes
    then: object = dataclasses.field(default_factory=Normal)


@dataclasses.dataclass
class Request:
    """One request as the hand received it."""

    raw: bytes
    at: float  # time.monotonic() when it was complete
    slave: int
    function: int
    address: int
    quantity: int  # the count of a read or multiple write, the value of a single write
    data: list  # the words of a multiple write
    index: int = -1  # its place among the hand's requests
    read: int = 0  # the read of the port that completed it (PtyPeer.reads)
    since: float = 0.0  # it came after this time.monotonic() value (PtyPeer.read_before)
    # The hand's last look at the line that found it without this request (None: no look had
    # found it empty, or `look_every` is unset): the request was written later.
    after: float = None
    answered: float = None  # when its answer had been written, if it was

    @property
    def value(self):
        return self.quantity


class FakeHand(PtyPeer):
    thread_name = "fake-hand"
    def __init__(self, slave_ids=(1,)):
        super().__init__()
        self.slave_ids = set(slave_ids)
        # The fault of every request that has no scripted one: a fault, or a callable that
        # takes the Request and returns one.
        self.default = Normal()
        self.late_limit = None  # seconds; see the top of this file
        self.hold_late = False  # see the top of this file
        self.late_dropped = 0
        self.answer_words = None  # callable(Request) -> words of a read's answer; see the top
        self.on_write = None  # callable(Request or None, bytes, ends its answer); see the top
        self._write_lock = threading.Lock()
        self.requests = []
        self._faults = collections.deque()
        self._holding = collections.defaultdict(dict)
        self._input = collections.defaultdict(dict)
        self._lock = threading.Lock()
        # Late answers: a heap of (due time, order, bytes, when the request went out at the
        # earliest, top, the request, ends its answer) that a thread of its own writes.
        self._due = []
        self._order = itertools.count()
        self._due_changed = threading.Condition(self._lock)
        # Held answers: [request count that lets it go, or None for release(), bytes].
        self._held = []
        # Answers late into the next other exchange: (until, the request's bytes, answer).
        self._into_next = []
        # Requests served to their end: what they answer (or let go) is on its way.
        self._served = 0
        self._served_changed = threading.Condition(self._lock)
        self._writer = None
        self._stopping = False

    def start(self):
        self._writer = threading.Thread(target=self._write_due, name="fake-hand-late", daemon=True)
        self._writer.start()
        return super().start()

    def stop(self):
        """Stops both threads before the pseudo-terminal closes under them."""
        with self._lock:
            self._stopping = True
            self._due_changed.notify()
        if self._writer:
            self._writer.join(timeout=5)
            self._writer = None
        super().stop()

    # Registers.
    def set_holding(self, address, words, slave=None):
        self._set(self._holding, address, words, slave)

    def set_input(self, address, words, slave=None):
        self._set(self._input, address, words, slave)

    def set_text(self, address, text, words=10, slave=None):
        """Input registers holding `text` (Latin-1), two characters a word, NUL-padded."""
        data = text.encode("latin-1").ljust(2 * words, b"\0")
        self.set_input(address, [int.from_bytes(data[i : i + 2], "big") for i in range(0, 2 * words, 2)], slave)

    def holding(self, address, slave=None):
        with self._lock:
            return self._holding[self._slave_of(slave)].get(address)

    # Faults.
    def script(self, *faults):
        """Faults for the next requests, one each, in order; then `default` applies."""
        with self._lock:
            self._faults.extend(faults)

    def wait_requests(self, count, timeout=5.0):
        """Waits until `count` requests have arrived and been served (their answers written,
        held or due, and the answers held until them written); returns the requests. The
        client may have sent a request and seen its call end before this thread has read it."""
        with self._lock:
            if not self._served_changed.wait_for(lambda: self._served >= count, timeout):
                raise TimeoutError(f"{self._served} requests served, {count} expected")
            return list(self.requests)

    def release(self):
        """Sends every answer held for `release()`, oldest first; returns how many."""
        with self._lock:
            answers = [(reply, of) for after, reply, of in self._held if after is None]
            self._held = [entry for entry in self._held if entry[0] is not None]
            for reply, of in answers:
                self._answer(of, reply)
        return len(answers)

    def inject(self, data: bytes):
        """Writes bytes to the client at once, outside any exchange (stale input)."""
        self._emit(data)

    # Internals.
    def _answer(self, request, reply):
        """Writes `request`'s answer that was held back or due into another exchange."""
        self._emit(reply)
        request.answered = time.monotonic()

    def _slave_of(self, slave):
        return min(self.slave_ids) if slave is None else slave

    def _set(self, table, address, words, slave):
        """Sets registers of `slave`, or of every slave the hand answers for when None."""
        with self._lock:
            for sid in self.slave_ids if slave is None else (slave,):
                for i, word in enumerate(words):
                    table[sid][address + i] = word & 0xFFFF

    read_size = 512

    def _frame_length(self, buffer):
        length = rtu.request_length(buffer)
        if length is None or len(buffer) < length:
            # A request starts with a slave id and one of the four functions; anything else
            # is passed over a byte at a time.
            return 1 if len(buffer) >= 2 and buffer[1] not in rtu.FUNCTIONS else length
        frame = buffer[:length]
        return length if rtu.with_crc(frame[:-2]) == frame else 1

    def _is_request(self, frame):
        return len(frame) >= 8 and rtu.with_crc(frame[:-2]) == frame

    def _serve(self, frame):
        if not self._is_request(frame):
            return  # a byte passed over
        slave, function, address, quantity = struct.unpack(">BBHH", frame[:6])
        data = []
        if function == rtu.WRITE_MULTIPLE:
            data = [int.from_bytes(frame[7 + 2 * i : 9 + 2 * i], "big") for i in range(frame[6] // 2)]
        request = Request(frame, time.monotonic(), slave, function, address, quantity, data, read=self.reads,
                          since=self.read_before, after=self._empty_at)
        with self._lock:
            request.index = len(self.requests)
            self.requests.append(request)
            count = len(self.requests)
            fault = self._faults.popleft() if self._faults else self.default
        if callable(fault):
            fault = fault(request)
        if isinstance(fault, Stray):
            self._emit(fault.data)
            fault = fault.then
        answered = slave in self.slave_ids and not isinstance(fault, Silent)
        reply = self._reply(fault.answer if isinstance(fault, Pieces) else fault, request) if answered else None
        with self._lock:
            # Late answers due into this exchange come first, as if they had arrived while the
            # request was on its way.
            into = [(answer, of) for until, raw, answer, of in self._into_next if raw != frame and request.at < until]
            self._into_next = [entry for entry in self._into_next if entry[1] == frame and request.at < entry[0]]
            for answer, of in into:
                self._answer(of, answer)
            # This request's own held answer is recorded before the answers held until it go
            # out, so that a test that has seen those finds it held.
            if reply is not None and isinstance(fault, Held):
                self._held.append([None if fault.after is None else count + fault.after, reply, request])
            elif reply is not None and isinstance(fault, Late):
                self._push_due(request, fault.delay, reply, None, True)
            elif reply is not None and isinstance(fault, LateIntoNext):
                self._into_next.append((fault.until, frame, reply, request))
            due = [(held, of) for after, held, of in self._held if after is not None and after <= count]
            self._held = [entry for entry in self._held if entry[0] is None or entry[0] > count]
            for held, of in due:
                self._answer(of, held)
        if isinstance(fault, Pieces) and slave in self.slave_ids:
            # The steps due at once go out first, then the later ones are due.
            steps = self._steps(fault, reply)
            for delay, data, own, ends in steps:
                if delay <= 0:
                    self._emit(data, request if own else None, ends)
            with self._lock:
                for delay, data, own, ends in steps:
                    if delay > 0:
                        self._push_due(request, delay, data, fault.top, ends, not own)
        elif reply is not None and not isinstance(fault, (Held, Late, LateIntoNext)):
            self._emit(reply, request, True)
        with self._lock:
            self._served += 1
            self._served_changed.notify_all()

    @staticmethod
    def _steps(fault, reply):
        """The steps of a Pieces fault: (delay, bytes, whether they are the answer's, whether
        they end it)."""
        last = max((n for n, (_, what) in enumerate(fault.steps) if not isinstance(what, bytes)), default=-1)
        return [(delay, what, False, False) if isinstance(what, bytes) else
                (delay, reply[what[0] : what[1]], True, n == last) for n, (delay, what) in enumerate(fault.steps)]

    def _push_due(self, request, delay, data, top, ends, stray=False):
        """Under the lock: `data` (the request's answer, or bytes of no answer) goes out `delay`
        seconds after the request arrived, and never later than `top` after the request went
        out, as far as the hand's clock tells."""
        sent = request.after if self.look_every is not None and request.after is not None else request.at
        heapq.heappush(self._due, (request.at + delay, next(self._order), data, sent, top,
                                   None if stray else request, ends))
        self._due_changed.notify()

    def _emit(self, data, request=None, ends=False):
        with self._write_lock:
            os.write(self._master, data)
            if request is not None and ends:
                request.answered = time.monotonic()
            if self.on_write is not None:
                self.on_write(request, data, ends)

    def _write_due(self):
        with self._lock:
            while not self._stopping:
                if not self._due:
                    self._due_changed.wait()
                    continue
                wait = self._due[0][0] - time.monotonic()
                if wait > 0:
                    self._due_changed.wait(wait)
                    continue
                _, _, reply, sent, top, request, ends = heapq.heappop(self._due)
                top = self.late_limit if top is None else top
                if top is not None and time.monotonic() - sent > top:
                    self.late_dropped += 1
                    continue
                if self.hold_late and request is not None and ends:
                    self._held.append([None, reply, request])
                    continue
                self._emit(reply, request, ends)

    def _reply(self, fault, request):
        slave, function, address, quantity, data = (request.slave, request.function, request.address,
                                                     request.quantity, request.data)
        if isinstance(fault, Raw):
            return fault.data
        if isinstance(fault, ExceptionReply):
            return rtu.exception_reply(slave, function, fault.code)
        words = self.answer_words(request) if self.answer_words and function in (rtu.READ_HOLDING, rtu.READ_INPUT) \
            else None
        with self._lock:
            if function in (rtu.READ_HOLDING, rtu.READ_INPUT):
                table = (self._holding if function == rtu.READ_HOLDING else self._input)[slave]
                count = fault.count if isinstance(fault, Words) else quantity
                if words is None:
                    words = [table.get(address + i, 0) for i in range(count)]
                reply = rtu.read_reply(slave, function, words[:count] + [0] * (count - len(words)))
            elif function == rtu.WRITE_SINGLE:
                self._holding[slave][address] = quantity
                reply = frame_echo(slave, function, address, quantity)
            elif function == rtu.WRITE_MULTIPLE:
                for i, word in enumerate(data):
                    self._holding[slave][address + i] = word
                reply = frame_echo(slave, function, address, quantity)
            else:
                reply = rtu.exception_reply(slave, function, 1)
        if isinstance(fault, WrongCrc):
            reply = reply[:-1] + bytes([reply[-1] ^ 0xFF])
        return reply


def frame_echo(slave, function, address, quantity):
    return rtu.with_crc(struct.pack(">BBHH", slave, function, address, quantity))
