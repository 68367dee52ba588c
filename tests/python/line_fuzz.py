"""A seeded scenario fuzz of the hand's serial line: hand clients on lines of one to four
slaves (some of them dead), through the real module and the project's fake hand on
pseudo-terminals. For every request the fake draws how it answers: at once, in pieces with
pauses, late within the late-reply bound or beyond it, with stray frames, echoes of other
requests, other slaves' frames or garbage bytes before its answer or instead of it, with an
exception, a wrong CRC, or not at all; between answers it puts stray frames and garbage on the
line. The clients read, write, reboot (a write that goes out once, with its own long limit),
cancel calls (asyncio.wait_for with small limits, task.cancel) and close clients in the middle
of calls, several clients on each line.

The fake answers every read with words made from that request's number, its line, slave and
address (and a check word), so a read's words tell which request they answer. The fake logs
when it read each request and when it wrote each answer whole, on its own clock; the clients'
calls of a line take the line in the order they were made, each from its first request to its
last reply, so the fake's requests are cut into the calls that sent them (each call picks what
it reads so that no recent call of its line sends the same request).

What must hold:
- No call returns another request's words as success, but where the fake wrote that request's
  answer later than the late-reply bound (the attempt's limit, 50 ms or 1000 ms for the
  unretried writes, plus 400 ms; judged with 100 ms to spare by the fake's clock): such an
  answer is only excused for a later call to the same slave whose request went out before the
  answer came; no RTU master can tell it from the reply. So is the answer it leaves behind when
  it comes during a request to its slave, before that request's own answer: the module takes
  it for that reply, and the request's own answer then comes unguarded.
- A wrong value is noise, counted apart, where the fake's own thread was kept from reading
  long enough for the answer to have come later than the bound after its request went out (it
  records when it was), or where the frame taken is one the line carried whose CRC holds by
  chance (pieces of several writes read as one).
- Every call ends, within a bound made of the calls ahead of it on its line and the longest a
  call can hold the line (the bound to wait out and the attempts).
- The requests of each line are those of its calls, in call order, at most three per call
  (one for a reboot).
- Afterwards, with the fake answering at once again, each line serves a new client's reads.

Each line's fake runs in a process of its own, so that neither the clients' loop nor another
line's fake can hold it up. The test suite runs a short fuzz (test_zorel_client.py;
DVR_LINE_FUZZ_SEED repeats it). Run on its own, this file makes a longer one and prints its
counts (`--dump` keeps the calls and the fakes' logs of a run for a closer look):

    .venv/bin/python tests/python/line_fuzz.py --seed 7 --calls 20000 --lines 8
    .venv/bin/python tests/python/line_fuzz.py --seconds 60 --lines 4

It runs with the hand's real attempt limit: the module's test-only variables are cleared."""

import argparse
import asyncio
import collections
import dataclasses
import json
import logging
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from fakes import rtu  # noqa: E402

ATTEMPT_LIMIT, UNRETRIED_LIMIT, MARGIN = 0.05, 1.0, 0.4
UNRETRIED = (900, 1009)
# An answer the fake wrote whole more than this before the bound (after its request, by its
# own clock) is held to the bound; one written later may pass for a later reply.
SPARE = 0.1
# The late answers drawn within the bound are dropped rather than written later than this
# before the bound (a loaded machine cannot push them past it).
TOP_SPARE = 0.12
# Slave ids of the lines' hands, and ids no hand of any line answers for (other slaves' frames).
SLAVE_IDS = range(1, 100)
FOREIGN_IDS = range(100, 128)
# A call picks no request that one of the last RECENT calls to its slave on its line picked.
RECENT = 8


def limit_of(function, address):
    return UNRETRIED_LIMIT if function == rtu.WRITE_SINGLE and address in UNRETRIED else ATTEMPT_LIMIT


def bound_of(function, address):
    return limit_of(function, address) + MARGIN


# --- the words of a read's answer -----------------------------------------------------------
# Six words of 14 bits each, both bytes of every word at 0x80 or above: no byte of an answer's
# words can pass for a slave id or a function code, so a reply read from the middle of another
# cannot start on one. Fields: the request's number (two words), line and slave, address (with
# a flag for stray frames), a salt, a check word.

def _pack14(value):
    return 0x8080 | ((value >> 7) & 0x7F) << 8 | (value & 0x7F)


def _unpack14(word):
    word &= 0xFFFF
    return None if word & 0x8080 != 0x8080 else ((word >> 8) & 0x7F) << 7 | (word & 0x7F)


STRAY = 1 << 13


def _check(fields):
    return (sum((7919 * k + 1) * f for k, f in enumerate(fields)) + 4242) % 16381


def answer_words(line, serial, slave, address, stray=False, salt=0):
    fields = [serial & 0x3FFF, (serial >> 14) & 0x3FFF, (line & 0x3F) << 8 | slave,
              (address & 0x1FFF) | (STRAY if stray else 0), salt & 0x3FFF]
    return [_pack14(f) for f in fields + [_check(fields)]]


def decode(words):
    """The fields of a read's words, or None for words the fake never wrote."""
    if not isinstance(words, list) or len(words) != 6:
        return None
    fields = [_unpack14(w) for w in words]
    if None in fields or fields[5] != _check(fields[:5]):
        return None
    return {"serial": fields[0] | fields[1] << 14, "line": fields[2] >> 8, "slave": fields[2] & 0xFF,
            "address": fields[3] & 0x1FFF, "stray": bool(fields[3] & STRAY)}


# --- the fake hands' process ------------------------------------------------------------------

# How the fake answers a request to a live slave, by weight; the requests to dead slaves go
# unanswered. "late": after the attempt's limit, within the bound (reads 55..250 ms, reboots
# 1005..1200 ms), whole or in two pieces; "beyond": 30..250 ms past the bound.
ANSWERS = {"normal": 40, "split": 10, "late": 12, "beyond": 3, "silent": 7, "stray-before": 10,
           "stray-instead": 4, "echo-before": 5, "exception": 3, "wrong-crc": 3}
STRAYS = ("other-slave", "echo", "wrong-function", "bad-crc", "truncated", "garbage")
# Function codes (and their exception forms) that no request of the fuzz has.
OTHER_FUNCTIONS = (1, 2, 5, 15, 17, 23, 43)


def looks_like_reply(data, slave, function):
    """Whether `data` starts with a reply to (slave, function) whose CRC holds, as the module's
    reader would cut it."""
    if len(data) < 2 or data[0] != slave:
        return False
    if data[1] not in (function, function | 0x80):
        return False
    length = rtu.reply_length(data, function)
    return length is not None and len(data) >= length and rtu.with_crc(data[: length - 2]) == data[:length]


class LineHand:
    """One line's fake hand in the hands' process: draws how it answers each request and logs
    when it read each request and wrote each answer whole."""

    def __init__(self, line, slaves, live, seed):
        from fakes.fake_hand import FakeHand

        self.line, self.slaves, self.live = line, slaves, live
        self.rng = random.Random(seed)
        self.babble_rng = random.Random(seed + 1)
        self.calm = False
        self.drawn = collections.Counter()
        self.requests = []  # [time read, slave, function, address, quantity, how answered, read, came after]
        self.valid = {}  # request number -> its answer's bytes
        self._pieces = {}  # request number -> its answer's bytes written since it last ended
        self.done = collections.defaultdict(list)  # request number -> times its answer was written whole
        self.stream = bytearray()  # everything written, in order
        self.hand = FakeHand(slave_ids=live)
        self.hand.answer_words = lambda r: answer_words(line, r.index, r.slave, r.address)
        self.hand.default = self.draw
        self.hand.on_write = self.on_write

    def on_write(self, request, data, ends):
        now = time.monotonic()
        self.stream += data
        if request is None:
            return
        pieces = self._pieces.setdefault(request.index, bytearray())
        pieces += data
        if ends:
            if bytes(pieces) == self.valid.get(request.index):
                self.done[request.index].append(now)
            pieces.clear()

    def _valid_answer(self, request):
        if request.function in (rtu.READ_HOLDING, rtu.READ_INPUT):
            words = answer_words(self.line, request.index, request.slave, request.address)
            return rtu.read_reply(request.slave, request.function, words[: request.quantity])
        return rtu.with_crc(request.raw[:6])

    def _stray(self, request, kind):
        rng = self.rng
        slave, function = request.slave, request.function
        salt = rng.randrange(1 << 14)

        def frame(sid, fn):
            if fn in (rtu.WRITE_SINGLE, rtu.WRITE_MULTIPLE):
                return rtu.with_crc(bytes([sid, fn]) + (1500 + rng.randrange(100)).to_bytes(2, "big") + bytes([0, 6]))
            return rtu.read_reply(sid, fn, answer_words(self.line, request.index, sid, request.address, True, salt))

        # None may pass for the reply to any request of the line, should it come later than
        # meant (the fake read its request late): other slaves' frames are of slaves no hand of
        # the line answers for (the late answers of the line's slaves come during other slaves'
        # exchanges anyway), a wrong function is one no request has.
        if kind == "other-slave":
            return frame(rng.choice(FOREIGN_IDS), rng.choice((rtu.READ_HOLDING, rtu.READ_INPUT)))
        if kind == "echo":
            earlier = [r.raw for r in self.hand.requests[-20:] if r.raw != request.raw]
            return rng.choice(earlier) if earlier else self._stray(request, "garbage")
        if kind == "wrong-function":
            return frame(slave, rng.choice(OTHER_FUNCTIONS))
        if kind == "bad-crc":
            good = frame(slave, function) if function != rtu.WRITE_SINGLE else rtu.with_crc(request.raw[:6])
            return good[:-1] + bytes([good[-1] ^ (1 + rng.randrange(255))])
        if kind == "truncated":
            good = frame(slave, function)
            return good[: rng.randrange(2, len(good))]
        return bytes(rng.randrange(0x80, 0x100) for _ in range(rng.randrange(1, 7)))

    def draw(self, request):
        from fakes.fake_hand import ExceptionReply, Normal, Pieces, Silent, WrongCrc

        rng = self.rng
        self.valid[request.index] = answer = self._valid_answer(request)
        if request.slave not in self.live:
            how = "dead"
        elif self.calm:
            how = "calm"
        else:
            how = rng.choices(list(ANSWERS), list(ANSWERS.values()))[0]
        self.drawn[how] += 1
        self.requests.append([request.at, request.slave, request.function, request.address, request.quantity, how,
                              request.read, request.since])
        limit = limit_of(request.function, request.address)
        bound = limit + MARGIN
        top = bound - TOP_SPARE
        whole = (0, None)
        if how in ("dead", "silent"):
            return Silent()
        if how in ("normal", "calm"):
            return Normal()
        if how == "exception":
            return ExceptionReply(rng.randrange(1, 256))
        if how == "wrong-crc":
            return WrongCrc()
        if how == "split":
            cuts = sorted(rng.sample(range(1, len(answer)), min(len(answer) - 1, rng.randrange(1, 3))))
            bounds = [0, *cuts, None]
            at, steps = 0.0, []
            for a, b in zip(bounds, bounds[1:]):
                steps.append((at, (a, b)))
                at += rng.uniform(0.002, 0.015)
            return Pieces(steps, top=top)
        if how == "late":
            at = rng.uniform(limit + 0.005, bound - 0.2)
            if rng.random() < 0.5:
                return Pieces([(at, whole)], top=top)
            cut = rng.randrange(1, len(answer))
            return Pieces([(at, (0, cut)), (at + rng.uniform(0.005, 0.03), (cut, None))], top=top)
        if how == "beyond":
            return Pieces([(rng.uniform(bound + 0.03, bound + 0.25), whole)], top=bound + 5)
        kinds = STRAYS if how != "echo-before" else ("echo",)
        strays = [self._stray(request, rng.choice(kinds)) for _ in range(rng.randrange(1, 3))]
        if how == "stray-instead":
            return Pieces([(0, s) for s in strays], top=top)
        # Stray bytes right before the answer: none may make, with the answer's bytes, what the
        # module would read as a reply (a truncated frame completed by the answer).
        data = b"".join(strays)
        if any(looks_like_reply(data[k:] + answer, request.slave, request.function) for k in range(len(data))):
            strays = [self._stray(request, "garbage")]
        return Pieces([(0, s) for s in strays] + [(rng.uniform(0.002, 0.02), whole)], top=top)

    def babble(self):
        """A stray frame or garbage between the requests' answers: frames of foreign slaves,
        write echoes of registers no call writes, frames with a broken CRC, bytes at 0x80 and
        above. None can pass for a reply, also read in the middle of an exchange."""
        rng = self.babble_rng
        kind = rng.choice(("foreign", "echo", "bad-crc", "garbage"))
        if kind == "foreign":
            sid = rng.choice(FOREIGN_IDS)
            words = answer_words(self.line, 0, sid, 0, True, rng.randrange(1 << 14))
            data = rtu.read_reply(sid, rng.choice((rtu.READ_HOLDING, rtu.READ_INPUT)), words)
        elif kind == "echo":
            data = rtu.write_single_request(rng.choice(self.slaves), 1500 + rng.randrange(100), rng.randrange(1 << 16))
        elif kind == "bad-crc":
            words = answer_words(self.line, 0, 0, 0, True, rng.randrange(1 << 14))
            good = rtu.read_reply(rng.choice(self.slaves), rng.choice((rtu.READ_HOLDING, rtu.READ_INPUT)), words)
            data = good[:-2] + bytes([good[-2] ^ 0x5A, good[-1]])
        else:
            data = bytes(rng.randrange(0x80, 0x100) for _ in range(rng.randrange(1, 9)))
        self.drawn["babble: " + kind] += 1
        self.hand.inject(data)

    def log(self):
        return {"requests": self.requests, "done": {str(k): v for k, v in self.done.items()},
                "drawn": dict(self.drawn), "dropped": self.hand.late_dropped, "stream": self.stream.hex()}


def serve_hands(config):
    """A line's fake hand in a process of its own, until stdin says "calm" (every later request
    answered at once, no more stray bytes) and then closes; the log goes to the file named in
    the config."""
    hand = LineHand(config["line"], config["slaves"], config["live"], config["seed"])
    # The hand's thread records when it was kept from reading for longer than 20 ms.
    hand.hand.tick = 0.005
    hand.hand.start()
    stopping = threading.Event()

    def babble():
        rng = random.Random(config["seed"] + 7)
        while not stopping.wait(rng.uniform(0.1, 1.0)):
            if not hand.calm:
                hand.babble()

    babbler = threading.Thread(target=babble, daemon=True)
    babbler.start()
    print(hand.hand.path, flush=True)
    for _ in sys.stdin:
        hand.calm = True
        print("calm", flush=True)
    stopping.set()
    babbler.join(timeout=5)
    hand.hand.stop()
    with open(config["log"], "w") as f:
        json.dump(dict(hand.log(), stalls=hand.hand.stalls), f)


class Hands:
    """The fake hands' processes, one per line: the clients' loop cannot hold them up, nor can
    one line's hand another's."""

    def __init__(self, seed, lines, tmp):
        self._procs, self._logs = [], []
        try:
            for n, line in enumerate(lines):
                config = dict(line, line=n, seed=seed * 1009 + n, log=os.path.join(tmp, f"hand{n}.json"))
                self._logs.append(config["log"])
                self._procs.append(subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), "--serve-hands", json.dumps(config)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            self.paths = [proc.stdout.readline().strip() for proc in self._procs]
        except BaseException:
            self.kill()
            raise

    def calm(self):
        for proc in self._procs:
            proc.stdin.write("calm\n")
            proc.stdin.flush()
        for proc in self._procs:
            assert proc.stdout.readline().strip() == "calm"

    def close(self):
        """Stops the hands; returns their logs."""
        for proc in self._procs:
            proc.communicate(timeout=60)
        logs = []
        for path in self._logs:
            with open(path) as f:
                logs.append(json.load(f))
        return logs

    def kill(self):
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


# --- the clients --------------------------------------------------------------------------------

def blocks(z):
    """The six-word reads: (function, address, read)."""
    level = z.ForceLevel
    R, W = rtu.READ_HOLDING, rtu.READ_INPUT
    return [
        (W, 2000, lambda c, s: c.get_finger_positions(s)),
        (W, 2006, lambda c, s: c.get_finger_speeds(s)),
        (W, 2012, lambda c, s: c.get_finger_currents(s)),
        (W, 2018, lambda c, s: c.get_motor_state(s)),
        (R, 936, lambda c, s: c.factory_get_stall_durations(s)),
        (R, 942, lambda c, s: c.factory_get_finger_pwms(s, level.Small)),
        (R, 948, lambda c, s: c.factory_get_finger_pwms(s, level.Normal)),
        (R, 954, lambda c, s: c.factory_get_finger_pwms(s, level.Full)),
        (R, 960, lambda c, s: c.factory_get_stall_currents(s, level.Small)),
        (R, 966, lambda c, s: c.factory_get_stall_currents(s, level.Normal)),
        (R, 972, lambda c, s: c.factory_get_stall_currents(s, level.Full)),
    ]


@dataclasses.dataclass
class Call:
    line: int
    index: int  # its place in its line's call order
    op: str  # read, write, reboot
    key: tuple  # what its requests are: (slave, address), (slave, "write"), (slave, "reboot")
    how: str  # how it was made and ended: plain, wait_for, task.cancel, close, together, pair, final
    made: float
    limit: float  # the time it has to end
    closed: bool  # made after its client's close: sends nothing
    ended: float = None
    outcome: object = None  # the value, "failed: ...", "cancelled", "hung"
    requests: list = dataclasses.field(default_factory=list)  # the fake's numbers of its requests

    @property
    def slave(self):
        return self.key[0]


def request_key(request):
    _, slave, function, address, *_ = request
    if function in (rtu.READ_HOLDING, rtu.READ_INPUT):
        return (slave, address)
    if function == rtu.WRITE_SINGLE and address == 1009:
        return (slave, "reboot")
    return (slave, "write")


class Line:
    def __init__(self, index, path, slaves, live):
        self.index, self.path, self.slaves, self.live = index, path, slaves, live
        self.calls = []
        self.recent = {s: collections.deque(maxlen=RECENT) for s in slaves}

    def open_calls(self):
        return sum(1 for c in self.calls if c.ended is None)


# How the clients make their calls, by weight: a call awaited plainly (a read), a write, a reboot;
# a read under asyncio.wait_for with a small limit; a read or reboot whose awaiting task is
# cancelled; a close in the middle of a call, or made in the same step (then a call after it);
# two calls of one client or of two clients made in one step.
OPS = {"plain": 58, "write": 6, "reboot": 3, "wait_for": 10, "task.cancel": 8, "close": 4, "together": 3, "pair": 8}

# The longest one call can hold its line: the bound of an unretried write to wait out, then
# three attempts or the unretried write's limit; and with room for a loaded machine.
HOLD = 2 * (UNRETRIED_LIMIT + MARGIN + UNRETRIED_LIMIT)


class Fuzz:
    def __init__(self, seed, lines=2, clients=(1, 3), slaves=(1, 4), calls=300, seconds=None):
        import do_vereva_riv as m

        self.m, self.z = m, m.zorel
        self.seed, self.budget, self.seconds = seed, calls, seconds
        self.rng = random.Random(seed)
        self.blocks = {address: (function, read) for function, address, read in blocks(self.z)}
        self.counts = collections.Counter()
        self.faults = []  # (what, detail)
        self.noise = []
        self.made = 0
        self.lines = []
        self.config = {"seed": seed, "lines": []}
        for _ in range(lines):
            ids = self.rng.sample(SLAVE_IDS, self.rng.randint(*slaves))
            dead = [s for s in ids[1:] if self.rng.random() < 0.3]  # the first slave lives
            self.config["lines"].append({"slaves": ids, "live": [s for s in ids if s not in dead]})
        self.clients_per_line = [self.rng.randint(*clients) for _ in range(lines)]

    # Making calls.
    def pick(self, rng, line, slave, op):
        """The call's requests: none that a recent call to the slave on the line sent."""
        recent = line.recent[slave]
        if op in ("write", "reboot") and (slave, op) not in recent:
            key = (slave, op)
        else:
            op = "read"
            key = (slave, rng.choice([a for a in self.blocks if (slave, a) not in recent]))
        recent.append(key)
        return op, key

    def call(self, rng, line, client, op, key, how):
        depth = line.open_calls()
        call = Call(line.index, len(line.calls), op, key, how, time.monotonic(), 10 + HOLD * (depth + 1),
                    client.closing)
        line.calls.append(call)
        slave = key[0]
        if op == "read":
            future = self.blocks[key[1]][1](client.client, slave)
        elif op == "write":
            future = client.client.set_finger_positions(slave, [rng.randrange(1000) for _ in range(6)])
        else:
            future = client.client.reboot(slave)
        self.made += 1
        return call, future

    async def settle(self, call, awaitable):
        """Waits for the call's end (its limit at most) and records its outcome."""
        left = call.limit - (time.monotonic() - call.made)
        done, pending = await asyncio.wait({asyncio.ensure_future(awaitable)}, timeout=left)
        call.ended = time.monotonic()
        if not done:
            for task in pending:
                task.cancel()
            call.outcome = "hung"
            self.faults.append(("a call did not end", f"line {call.line} call {call.index} {call.op} {call.key} "
                                                      f"({call.how}) after {call.limit:.0f} s"))
            return
        task = done.pop()
        if task.cancelled():
            call.outcome = "cancelled"
            return
        error = task.exception()
        if isinstance(error, asyncio.TimeoutError):
            call.outcome = "cancelled"
        elif isinstance(error, self.m.AsyncJobCrashed):
            call.outcome = f"crashed: {error}"
            self.faults.append(("a broken invariant", f"line {call.line} call {call.index}: {error}"))
        elif error is not None:
            call.outcome = f"failed: {error}"
        else:
            result = task.result()
            call.outcome = result if call.op == "read" else "done"

    async def client_run(self, line, k, start):
        # Each client draws from a generator of its own: the draws of one do not depend on how
        # the others' calls interleave with its own.
        rng = random.Random(self.seed * 1000 + line.index * 10 + k)
        client = Client(self.z, line.path, rng.choice(line.slaves))
        while self.made < self.budget and (self.seconds is None or time.monotonic() - start < self.seconds):
            how = rng.choices(list(OPS), list(OPS.values()))[0]
            slave = rng.choice(line.slaves)
            if how in ("write", "reboot"):
                op, key = self.pick(rng, line, slave, how)
                call, future = self.call(rng, line, client, op, key, "plain")
                await self.settle(call, future)
            elif how == "plain":
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), how)
                await self.settle(call, future)
            elif how == "wait_for":
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), how)
                limit = rng.choice((0.001, 0.01, 0.03, 0.06, 0.12, 0.3))
                await self.settle(call, asyncio.wait_for(future, limit))
            elif how == "task.cancel":
                op = rng.choice(("read", "read", "reboot"))
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, op), how)

                async def wait(f=future):
                    return await f

                task = asyncio.ensure_future(wait())
                await asyncio.sleep(rng.uniform(0, 0.12))
                task.cancel()
                await self.settle(call, task)
            elif how == "pair":  # two calls of one client, or of two clients, in one step
                other = client if rng.random() < 0.5 else Client(self.z, line.path, slave)
                first = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), how)
                second = self.call(rng, line, other, *self.pick(rng, line, rng.choice(line.slaves), "read"), how)
                await asyncio.gather(self.settle(*first), self.settle(*second))
            else:  # a close in the middle of a call, or made in one step with it
                op = rng.choice(("read", "read", "reboot"))
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, op), how)
                if how == "close":
                    await asyncio.sleep(rng.uniform(0, 0.08))
                client.closing = True
                close = self.z.modbus_close(client.client)
                await self.settle(call, future)
                try:
                    await asyncio.wait_for(close, HOLD * (line.open_calls() + 2))
                    self.counts["close done"] += 1
                except asyncio.TimeoutError:
                    self.faults.append(("a close did not end", f"line {line.index}"))
                if how == "together" and rng.random() < 0.5:  # a call made after the close sends nothing
                    late, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), how)
                    await self.settle(late, future)
                client = Client(self.z, line.path, rng.choice(line.slaves))

    async def final_reads(self, line):
        """A new client reads every live slave; a read that fails is made again (another
        block each time), five times at most."""
        client = Client(self.z, line.path, line.live[0])
        rng = random.Random(self.seed)
        for slave in line.live:
            for _ in range(5):
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), "final")
                await self.settle(call, future)
                if isinstance(call.outcome, list):
                    break
            else:
                self.faults.append(("the line served no read afterwards", f"line {line.index} slave {slave}: "
                                                                           f"{call.outcome}"))

    async def run(self):
        z = self.z
        z.init_config(z.ZorelFirmwareType.V1Touch)
        tmp = tempfile.TemporaryDirectory()
        hands = Hands(self.seed, self.config["lines"], tmp.name)
        try:
            for n, (path, line) in enumerate(zip(hands.paths, self.config["lines"])):
                self.lines.append(Line(n, path, line["slaves"], line["live"]))
            start = time.monotonic()
            await asyncio.gather(*(self.client_run(line, k, start) for line, n in zip(self.lines, self.clients_per_line)
                                   for k in range(n)))
            hands.calm()
            for line in self.lines:
                await self.final_reads(line)
            log = hands.close()
        finally:
            hands.kill()
            tmp.cleanup()
        self.judge(log)
        return self

    # Judging.
    def judge(self, log):
        self.log = log
        for line, hand in zip(self.lines, log):
            stalls = hand["stalls"]
            requests = hand["requests"]
            done = {int(k): v for k, v in hand["done"].items()}
            stream = bytes.fromhex(hand["stream"])
            self.counts.update({"drawn: " + k: v for k, v in hand["drawn"].items()})
            self.counts["answer piece dropped as later than its top"] += hand["dropped"]
            self.counts["request"] += len(requests)
            self.cut(line, requests)
            unguarded = self.unguarded(requests, done)
            owners = {serial: call for call in line.calls for serial in call.requests}
            for call in line.calls:
                self.counts[f"{call.op} " + outcome_kind(call.outcome)] += 1
                self.counts["call"] += 1
                if call.op == "read" and isinstance(call.outcome, list):
                    self.check_read(line, call, requests, done, stream, stalls, unguarded, owners)

    @staticmethod
    def unguarded(requests, done):
        """The answers that may pass for a later request's reply, as no master can tell: those
        the fake wrote later than the bound ("beyond"), and those left behind by one of them
        ("left"): an answer of its slave and function, one that may pass for a reply itself,
        that came while the request was out and before its own answer, ends the request's
        attempt as answered, and the request's own answer then comes unguarded. By request
        number: (kind, the answer that left it)."""
        found = {}
        for serial, (t_read, slave, function, address, *_) in enumerate(requests):
            times = done.get(serial)
            if times and max(times) - t_read > bound_of(function, address) - SPARE:
                found[serial] = ("beyond", None)
        by_kind = collections.defaultdict(list)  # (slave, function) -> [(time written whole, request)]
        for serial in found:
            by_kind[tuple(requests[serial][1:3])] += [(t, serial) for t in done[serial]]
        for serial, (_, slave, function, _, _, _, _, since) in enumerate(requests):
            times = done.get(serial)
            if not times or serial in found:
                continue
            # From when the request may have gone out (it came after the fake's read before the
            # one that brought it) to its own answer.
            came = [y for t, y in by_kind[(slave, function)]
                    if y != serial and since - 0.005 <= t <= min(times) + 0.005]
            if came:
                found[serial] = ("left", came[0])
                by_kind[(slave, function)] += [(t, serial) for t in times]
        return found

    def dump(self, path):
        """Writes the calls and the fakes' logs, for a closer look at a run."""
        with open(path, "w") as f:
            json.dump({"seed": self.seed, "log": self.log, "calls": [[dataclasses.asdict(c) for c in line.calls]
                                                                   for line in self.lines]}, f, default=str)

    def cut(self, line, requests):
        """Gives each call its requests: the line's requests are its calls', in call order, each
        call's a run of its own request (three at most, one for a reboot)."""
        keys = [request_key(r) for r in requests]
        at = 0
        for call in line.calls:
            most = 0 if call.closed else 1 if call.op == "reboot" else 3
            while at < len(keys) and keys[at] == call.key and len(call.requests) < most:
                call.requests.append(at)
                at += 1
        if at < len(keys):
            self.faults.append(("requests out of call order", f"line {line.index}: request {at} of {len(keys)} "
                                                              f"{keys[at]} belongs to no call in turn"))

    def check_read(self, line, call, requests, done, stream, stalls, unguarded, owners):
        words = call.outcome
        fields = decode(words)
        where = f"line {line.index} call {call.index} ({call.how}) read {call.key}, requests {call.requests}"
        if fields is None:
            # Words the fake never made: a frame the line carried whose CRC holds by chance (a
            # reply read across pieces of several writes) is no fault of the module's.
            function = self.blocks[call.key[1]][0]
            body = bytes([call.slave, function, 12]) + b"".join((w & 0xFFFF).to_bytes(2, "big") for w in words)
            if len(words) == 6 and rtu.with_crc(body) in stream:
                self.noise.append(("a frame the line carried passed for a reply", f"{where}: {words}"))
            else:
                self.faults.append(("words the fake never sent", f"{where}: {words}"))
            return
        serial = fields["serial"]
        if fields["stray"] or fields["line"] != line.index or serial >= len(requests):
            self.faults.append(("a stray frame taken for a reply", f"{where}: {fields}"))
            return
        if serial in call.requests:
            return
        t_read, slave, function, address, _, how, _, _ = requests[serial]
        answer = f"request {serial} {request_key(requests[serial])} answered '{how}'"
        times = done.get(serial, [])
        if not times:
            self.faults.append(("another request's words, never written whole", f"{where}: {answer}"))
            return
        lateness = max(times) - t_read
        bound = bound_of(function, address)
        owner = owners.get(serial)
        detail = f"{where}: {answer}, {lateness * 1000:.0f} ms after it (bound {bound * 1000:.0f} ms)"
        if call.requests:
            detail += f"; the call's request read {(requests[call.requests[0]][0] - max(times)) * 1000:+.0f} ms from it"
        if owner is not None:
            detail += f"; that request's call {owner.index} ({owner.how}) {outcome_kind(owner.outcome)}"
        if serial in unguarded:
            kind, source = unguarded[serial]
            first = call.requests[0] if call.requests else None
            # The call's request came after the read before the one that brought it: it may have
            # gone out before the answer came.
            if slave == call.slave and first is not None and first > serial and requests[first][7] < max(times) + 0.005:
                self.counts["wrong value of an answer later than the bound (excused)" if kind == "beyond" else
                            "wrong value of an answer left by one later than the bound (excused)"] += 1
                return
            self.faults.append(("another request's words, an answer later than the bound, for a call that could "
                                "not take it", f"{detail} ({kind}, {source})"))
            return
        # How late the fake may have read the request: as long as its thread was kept from
        # reading then, else a tick. An answer that, so counted, may have come later than the
        # bound after the request went out is one no master can tell from a later reply.
        late_read = max((t_read - a for a, b in stalls if a <= t_read <= b + 0.01), default=0.01)
        if lateness + late_read + 0.015 > bound:
            self.noise.append((f"another request's words, the fake's thread kept from reading for "
                               f"{late_read * 1000:.0f} ms then", detail))
        else:
            self.faults.append(("another request's words as success", detail))

    def report(self, elapsed):
        lines = [f"seed {self.seed}: {self.counts['call']} calls, {elapsed:.1f} s; "
                 f"lines {[(len(c['slaves']), len(c['live'])) for c in self.config['lines']]} (slaves, live), "
                 f"clients {self.clients_per_line}"]
        for name, count in sorted(self.counts.items()):
            lines.append(f"  {name:<60} {count}")
        kinds = collections.Counter(what for what, _ in self.faults)
        lines.append(f"  {'wrong values':<60} {sum(n for k, n in kinds.items() if 'words' in k or 'stray' in k)}")
        lines.append(f"  {'calls that did not end':<60} {kinds['a call did not end']}")
        lines.append(f"  {'faults':<60} {len(self.faults)}")
        for what, count in kinds.most_common():
            lines.append(f"    {what}: {count}")
        for what, detail in self.faults[:12]:
            lines.append(f"    - {what}: {detail}")
        lines.append(f"  {'noise (not the module)':<60} {len(self.noise)}")
        for what, detail in self.noise[:5]:
            lines.append(f"    - {what}: {detail}")
        return "\n".join(lines)


class Client:
    def __init__(self, z, path, slave):
        self.client = z.PyModbusClient(path, 115200, slave)
        self.closing = False


def outcome_kind(outcome):
    if isinstance(outcome, list):
        return "answered"
    if isinstance(outcome, str) and outcome.startswith("failed"):
        return "failed"
    return str(outcome).split(":")[0]


def replay_line(seed, args=""):
    return f".venv/bin/python tests/python/line_fuzz.py --seed {seed}{args}"


async def fuzz(seed, **options):
    return await Fuzz(seed, **options).run()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve-hands":
        serve_hands(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (default: drawn, and printed)")
    parser.add_argument("--calls", type=int, default=4000, help="calls of the whole run (default 4000)")
    parser.add_argument("--seconds", type=float, default=None, help="stop making calls after this long")
    parser.add_argument("--lines", type=int, default=4, help="lines, one fake hand each (default 4)")
    parser.add_argument("--clients", type=int, nargs=2, default=(1, 3), metavar=("LEAST", "MOST"),
                        help="clients per line, drawn per line (default 1 3)")
    parser.add_argument("--slaves", type=int, nargs=2, default=(1, 4), metavar=("LEAST", "MOST"),
                        help="slaves per line, drawn per line, some dead (default 1 4)")
    parser.add_argument("--dump", metavar="FILE", help="write the calls and the fakes' logs to FILE (JSON)")
    args = parser.parse_args()
    for name in [n for n in os.environ if n.startswith("DO_VEREVA_RIV_TEST_")]:
        del os.environ[name]  # the hand's own limits
    logging.getLogger("do_vereva_riv").addHandler(logging.NullHandler())  # the counts tell enough
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    start = time.monotonic()
    run = asyncio.run(fuzz(seed, lines=args.lines, clients=tuple(args.clients), slaves=tuple(args.slaves),
                           calls=args.calls, seconds=args.seconds))
    print(run.report(time.monotonic() - start))
    if args.dump:
        run.dump(args.dump)
    if run.faults:
        extra = f" --calls {args.calls} --lines {args.lines} --clients {args.clients[0]} {args.clients[1]} " \
                f"--slaves {args.slaves[0]} {args.slaves[1]}" + (f" --seconds {args.seconds}" if args.seconds else "")
        print(f"replay: {replay_line(seed, extra)}")
    sys.exit(1 if run.faults else 0)


if __name__ == "__main__":
    main()
