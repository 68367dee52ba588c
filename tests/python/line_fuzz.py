"""A seeded scenario fuzz of the hand's serial line: hand clients on lines of one to four
slaves (some of them dead), through the real module and the project's fake hand on
pseudo-terminals. For every request the fake draws how it answers: at once, in pieces with
pauses, late within the late-reply bound or beyond it, with stray frames, echoes of other
requests, other slaves' frames or garbage bytes before its answer or instead of it, with an
exception, a wrong CRC, with its previous answer again just before the new one, twice, or not
at all; between answers it puts stray frames and garbage on the line. Some slaves answer so
nearly always: one repeats its previous answer before each new one, another sends each answer
twice. The fake sends its bytes at the line's rate, 10 bits a byte (a 193-byte reply takes
100.5 ms at 19200 bit/s), and records the rate the line had when it read each request and while
it sent each answer.

The clients read blocks of 1, 6, 24, 69 and 94 words (the voltage, finger positions and other
six-word blocks, the motor status, the touch sensors' status and raw data), write, reboot (a
write that goes out once, with its own long limit), write to slave 0 (the broadcast address,
which every hand takes and none answers), try to read slave 0 (refused at the call), cancel
calls (asyncio.wait_for with small limits, task.cancel) and close clients in the middle of
calls, several clients on each line at the line's own bit rate. Now and then a client of
another rate (9600 to 460800 bit/s) is opened from another thread, makes a few calls there and
closes. Now and then every client of a line stops: one reads until a read fails (its answers
may still come), closes, the port's node changes (its mode away and back, or its times), and a
new client reads the same slave at once; the node's metadata also changes while clients run.

The fake answers every read with words made from that request's number, its line, slave and
address (and a check word), placed where each block's result shows them, so a read's value
tells which request it answers (a one-word read's word tells the request's number only). The
fake logs when it read each request and when it wrote each answer whole, on its own clock; the
clients' calls of a line take the line in the order they were made, each from its first
request to its last reply, so the fake's requests are cut into the calls that sent them (each
call picks what it reads so that no recent call of its line sends the same request).

What must hold:
- No call returns another request's words as success, but where the fake wrote that request's
  answer later than the late-reply bound (the attempt's limit, 50 ms or 1000 ms for the
  unretried writes, or the request's and longest reply's time on the wire at the client's rate
  plus 25 ms where that is longer, plus 400 ms; judged with 100 ms to spare by the fake's
  clock), or wrote it again (a repeat, a second copy): such an answer is only excused for a
  later call to the same slave whose request went out before the answer came; no RTU master
  can tell it from the reply. So is the answer it leaves behind when it comes during a request
  to its slave, before that request's own answer: the module takes it for that reply, and the
  request's own answer then comes unguarded.
- No read returns words of another length as success where the fake's answer of the asked
  length surely came within the attempt's limit.
- A wrong value is noise, counted apart, where the fake's own thread was kept from reading
  long enough for the answer to have come later than the bound after its request went out (it
  records when it was), or where the frame taken is one the line carried whose CRC holds by
  chance (pieces of several writes read as one).
- Every request met the line at its client's rate, and no answer the client still waited for
  met another rate: judged where the fake's clock shows the call surely still had the line
  (it read the request, alone, within the attempt's limit after its last look without it, and
  wrote nothing meanwhile that could have ended the attempt).
- A write to slave 0 goes out once and succeeds; a read of slave 0 raises at the call.
- Every call ends, within a bound made of the calls ahead of it on its line and the longest a
  call can hold the line (the bound to wait out and the attempts).
- The requests of each line are those of its calls, in call order, at most three per call
  (one for a reboot or a write to slave 0).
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
import bisect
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
from fakes.paced_hand import attempt_limit, request_size, wire_time  # noqa: E402

UNRETRIED_LIMIT, MARGIN = 1.0, 0.4
BROADCAST_TURNAROUND = 0.005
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
# The lines' own rates, and the rates of the clients opened beside them from other threads.
HOME_RATES = (19200, 57600, 115200, 115200, 460800)
VISIT_RATES = (9600, 19200, 38400, 57600, 115200, 230400, 460800)
BROADCAST_REFUSED = "slave 0 is the broadcast address, which no hand answers: it can be sent commands, not read"


def limit_of(function, address, quantity, rate):
    base = UNRETRIED_LIMIT if function == rtu.WRITE_SINGLE and address in UNRETRIED else 0.05
    return attempt_limit(function, quantity, rate, base)


def bound_of(function, address, quantity, rate):
    return limit_of(function, address, quantity, rate) + MARGIN


# --- the words of a read's answer -----------------------------------------------------------
# Six code words of 14 bits each, both bytes of every word at 0x80 or above: no byte of an
# answer's words can pass for a slave id or a function code, so a reply read from the middle of
# another cannot start on one. Fields: the request's number (two words), line and slave,
# address (with a flag for stray frames), a salt, a check word. Longer reads carry them where
# their results show them, the other words filling in; a one-word read carries the number.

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


# A one-word answer: its request's number, modulo 2**14, times 5 plus 1 (not the first code word
# of a longer answer, which is the number itself).
ONE_INVERSE = 3277  # 5 * 3277 = 16385


def one_word(serial):
    return _pack14((5 * serial + 1) % 16384)


def one_serial(word):
    """The request number modulo 2**14 that a one-word answer carries, or None."""
    value = _unpack14(word)
    return None if value is None else (value - 1) * ONE_INVERSE % 16384


def read_words(line, serial, slave, address, count):
    """The words of the fake's answer to a read of `count` words."""
    if count == 1:
        return [one_word(serial)]
    code = answer_words(line, serial, slave, address)
    words = [_pack14((serial * 31 + 7 * k + 5) % 16381) for k in range(count)]
    if count == 24:  # the motor status shows the low bytes of the first twelve words
        low = [b for w in code for b in (w >> 8, w & 0xFF)]
        words[:12] = [0xA500 | b for b in low]
    elif count == 94:  # the raw data shows every other word whole
        words[0:12:2] = code
    else:
        words[:6] = code[:count]
    return words


def shown(count, words):
    """What the result of a read of `count` words shows of reply words `words` (the module
    takes the reply's first words where it is longer): the six code words, or all the words of
    a six-word read, or the word of a one-word read."""
    if count == 1:
        return words[:1]
    if count == 6:
        return list(words)
    if count == 24:
        low = [w & 0xFF for w in words[:12]]
        return [low[2 * k] << 8 | low[2 * k + 1] for k in range(6)]
    if count == 94:
        return list(words[0:12:2])
    return list(words[:6])


def decode(words):
    """The fields of a read's code words, or None for words the fake never wrote."""
    if not isinstance(words, list) or len(words) != 6:
        return None
    fields = [_unpack14(w) for w in words]
    if None in fields or fields[5] != _check(fields[:5]):
        return None
    return {"serial": fields[0] | fields[1] << 14, "line": fields[2] >> 8, "slave": fields[2] & 0xFF,
            "address": fields[3] & 0x1FFF, "stray": bool(fields[3] & STRAY)}


# --- the fake hands' process ------------------------------------------------------------------

# How the fake answers a request to a live slave, by weight; the requests to dead slaves and to
# slave 0 go unanswered. "late": its last byte after the attempt's limit, within the bound
# (reads 55..250 ms, reboots 1005..1200 ms, more where the limit is longer), whole or in two
# pieces; "beyond": begun 30..250 ms past the bound; "repeat-before": the slave's previous
# answer again just before this one; "twice": this answer, then again within 30 ms.
ANSWERS = {"normal": 40, "split": 10, "late": 12, "beyond": 3, "silent": 7, "stray-before": 10,
           "stray-instead": 4, "echo-before": 5, "exception": 3, "wrong-crc": 3, "repeat-before": 4,
           "twice": 4}
# A live slave's habit, drawn per slave: most have none; a repeater sends its previous answer
# before nearly every new one, a doubler nearly every answer twice.
PERSONAS = {None: 70, "repeat-before": 15, "twice": 15}
STRAYS = ("other-slave", "echo", "wrong-function", "bad-crc", "truncated", "garbage")
# Function codes (and their exception forms) that no request of the fuzz has.
OTHER_FUNCTIONS = (1, 2, 5, 15, 17, 23, 43)

# A request as the fake logs it: [time read, slave, function, address, quantity, how answered,
# read of the port, came after, the line's rate then, bytes after it in its read, last look
# without it].
AT, SLAVE, FUNCTION, ADDRESS, QUANTITY, HOW, READ, SINCE, RATE, TRAILING, AFTER = range(11)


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

    def __init__(self, line, slaves, live, seed, personas=None):
        from fakes.paced_hand import PacedHand

        self.line, self.slaves, self.live = line, slaves, live
        self.personas = {int(k): v for k, v in (personas or {}).items()}
        self.rng = random.Random(seed)
        self.babble_rng = random.Random(seed + 1)
        self.calm = False
        self.drawn = collections.Counter()
        self.requests = []  # rows: AT .. AFTER above
        self.valid = {}  # request number -> its answer's bytes
        self._pieces = {}  # request number -> its answer's bytes written since it last ended
        self._began = {}  # request number -> when the first of those left
        self.done = collections.defaultdict(list)  # request number -> times its answer was written whole
        self.spans = collections.defaultdict(list)  # request number -> (first byte, last byte) of each
        self.last_done = {}  # slave -> its request whose answer was written whole last
        self.stream = bytearray()  # everything written, in order
        self.hand = PacedHand(slave_ids=live)
        self.hand.answer_words = lambda r: read_words(line, r.index, r.slave, r.address, r.quantity)
        self.hand.default = self.draw
        self.hand.on_write = self.on_write

    def on_write(self, request, data, ends):
        # On the hand's sending thread, right after the write left (hand.writes[-1]).
        written = self.hand.writes[-1]
        self.stream += data
        if request is None:
            return
        pieces = self._pieces.setdefault(request.index, bytearray())
        if not pieces:
            self._began[request.index] = written.began
        pieces += data
        if ends:
            if bytes(pieces) == self.valid.get(request.index):
                self.done[request.index].append(written.ended)
                self.spans[request.index].append((self._began[request.index], written.ended))
                self.last_done[request.slave] = request
            pieces.clear()

    def _valid_answer(self, request):
        if request.function in (rtu.READ_HOLDING, rtu.READ_INPUT):
            words = read_words(self.line, request.index, request.slave, request.address, request.quantity)
            return rtu.read_reply(request.slave, request.function, words)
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
        rate = self.hand.rate_at_read or 115200
        self.valid[request.index] = answer = self._valid_answer(request)
        if request.slave == 0:
            how = "broadcast"
        elif request.slave not in self.live:
            how = "dead"
        elif self.calm:
            how = "calm"
        elif self.personas.get(request.slave) and rng.random() < 0.8:
            how = self.personas[request.slave]
        else:
            how = rng.choices(list(ANSWERS), list(ANSWERS.values()))[0]
        self.drawn[how] += 1
        self.requests.append([request.at, request.slave, request.function, request.address, request.quantity, how,
                              request.read, request.since, self.hand.rate_at_read, self.hand.trailing_at_read,
                              request.after])
        limit = limit_of(request.function, request.address, request.quantity, rate)
        bound = limit + MARGIN
        # Times below are when an answer begins to leave; its last byte follows its time on the wire.
        wire = wire_time(len(answer), rate)
        top = bound - TOP_SPARE - wire
        whole = (0, None)
        if how in ("dead", "silent", "broadcast"):
            return Silent()
        if how in ("normal", "calm"):
            return Normal()
        if how == "exception":
            return ExceptionReply(rng.randrange(1, 256))
        if how == "wrong-crc":
            return WrongCrc()
        if how == "repeat-before":
            earlier = self.last_done.get(request.slave)
            if earlier is not None:
                self.hand.send(self.valid[earlier.index], earlier)
            return Normal()
        if how == "twice":
            self.hand.again(request, answer, rng.uniform(0.001, 0.03))
            return Normal()
        if how == "split":
            cuts = sorted(rng.sample(range(1, len(answer)), min(len(answer) - 1, rng.randrange(1, 3))))
            bounds = [0, *cuts, None]
            at, steps = 0.0, []
            for a, b in zip(bounds, bounds[1:]):
                steps.append((at, (a, b)))
                at += rng.uniform(0.002, 0.015)
            return Pieces(steps, top=top)
        if how == "late":
            at = rng.uniform(limit + 0.005, bound - 0.2) - wire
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
        writes = [[w.began, w.ended, w.request.index if w.request is not None else -1, w.ends, sorted(w.rates)]
                  for w in self.hand.writes]
        return {"requests": self.requests, "done": {str(k): v for k, v in self.done.items()},
                "spans": {str(k): v for k, v in self.spans.items()}, "writes": writes,
                "drawn": dict(self.drawn), "dropped": self.hand.late_dropped, "stream": self.stream.hex()}


def serve_hands(config):
    """A line's fake hand in a process of its own, until stdin says "calm" (every later request
    answered at once, no more stray bytes) and then closes; the log goes to the file named in
    the config."""
    hand = LineHand(config["line"], config["slaves"], config["live"], config["seed"], config.get("personas"))
    # The hand's thread records when it was kept from reading for longer than 20 ms, and looks
    # at the line every 5 ms: a request came after its last look without it.
    hand.hand.tick = 0.005
    hand.hand.look_every = 0.005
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
    hand.hand.drain(timeout=5)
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

@dataclasses.dataclass
class Block:
    """A read of `count` words at `address`: `read(client, slave)` makes the call, `shows(value)`
    gives what its value shows of the reply's words (see `shown`)."""

    function: int
    address: int
    count: int
    read: object
    shows: object


def _words_of(value):
    return [w & 0xFFFF for w in value]


def _motor_status_words(value):
    # The low bytes of the first twelve words: the positions, then the speeds (signed bytes).
    low = [b & 0xFF for b in list(value.positions) + list(value.speeds)]
    return [low[2 * k] << 8 | low[2 * k + 1] for k in range(6)]


def blocks(z):
    """The reads, by (address, count)."""
    level = z.ForceLevel
    R, W = rtu.READ_HOLDING, rtu.READ_INPUT
    six = [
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
    found = [Block(f, a, 6, read, _words_of) for f, a, read in six]
    found += [
        Block(W, 2024, 1, lambda c, s: c.get_voltage(s), lambda v: [v]),
        Block(W, 2000, 24, lambda c, s: c.get_motor_status(s), _motor_status_words),
        Block(W, 4000, 69, lambda c, s: c.get_touch_sensor_status(s),
              lambda v: [v[0].normal_force1, v[0].tangential_force1, v[0].tangential_direction1,
                         v[0].normal_force2, v[0].tangential_force2, v[0].tangential_direction2]),
        Block(W, 4300, 94, lambda c, s: c.get_touch_sensor_raw_data(s), lambda v: [x & 0xFFFF for x in v.thumb[:6]]),
    ]
    return {(b.address, b.count): b for b in found}


@dataclasses.dataclass
class Call:
    line: int
    index: int  # its place in its line's call order
    op: str  # read, write, reboot, broadcast
    key: tuple  # what its requests are: (slave, address, count), (slave, "write"), (slave, "reboot"), (0, "broadcast")
    how: str  # how it was made and ended: plain, wait_for, task.cancel, close, together, pair, gate, visitor, final
    made: float
    limit: float  # the time it has to end
    closed: bool  # made after its client's close: sends nothing
    rate: int  # its client's bit rate
    ended: float = None
    outcome: object = None  # "answered", "done", "failed: ...", "cancelled", "hung"
    value: object = None  # a read's value
    requests: list = dataclasses.field(default_factory=list)  # the fake's numbers of its requests

    @property
    def slave(self):
        return self.key[0]


def request_key(request):
    slave, function, address, quantity = request[SLAVE], request[FUNCTION], request[ADDRESS], request[QUANTITY]
    if slave == 0:
        return (0, "broadcast")
    if function in (rtu.READ_HOLDING, rtu.READ_INPUT):
        return (slave, address, quantity)
    if function == rtu.WRITE_SINGLE and address == 1009:
        return (slave, "reboot")
    return (slave, "write")


class Line:
    def __init__(self, index, path, slaves, live, rate):
        self.index, self.path, self.slaves, self.live, self.rate = index, path, slaves, live, rate
        self.calls = []
        self.recent = {s: collections.deque(maxlen=RECENT) for s in [0, *slaves]}
        # Calls are made from the clients' loop and from the visitors' threads: a call's place
        # in `calls` and its place on the line are taken in one step.
        self.lock = threading.Lock()
        # The line's participants (its clients' runs and its visitors' run) stop for a gate.
        self.active = 0
        self.parked = 0
        self.draining = False
        self.resumed = None

    def open_calls(self):
        return sum(1 for c in list(self.calls) if c.ended is None)


# How the clients make their calls, by weight: a call awaited plainly (a read), a write, a reboot;
# a write to slave 0; a read of slave 0 (refused at the call); a read under asyncio.wait_for with
# a small limit; a read or reboot whose awaiting task is cancelled; a close in the middle of a
# call, or made in the same step (then a call after it); two calls of one client or of two
# clients made in one step; the node's metadata changed while clients run; a gate (every client
# of the line stops, one read fails, the node changes, a new client reads at once).
OPS = {"plain": 56, "write": 6, "reboot": 3, "broadcast": 3, "read0": 1, "wait_for": 10, "task.cancel": 8,
       "close": 4, "together": 3, "pair": 8, "meta": 1, "gate": 1}

# The longest one call can hold its line: the bound of an unretried write to wait out, then
# three attempts or the unretried write's limit; and with room for a loaded machine.
HOLD = 2 * (UNRETRIED_LIMIT + MARGIN + UNRETRIED_LIMIT)


def change_metadata(path, rng):
    """Changes the node's metadata, never the device: its mode away and back, or its times."""
    if rng.random() < 0.5:
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, 0o600 if mode != 0o600 else 0o620)
        os.chmod(path, mode)
    else:
        os.utime(path)


class Fuzz:
    def __init__(self, seed, lines=2, clients=(1, 3), slaves=(1, 4), calls=300, seconds=None):
        import do_vereva_riv as m

        self.m, self.z = m, m.zorel
        self.seed, self.budget, self.seconds = seed, calls, seconds
        self.rng = random.Random(seed)
        self.blocks = blocks(self.z)
        self.counts = collections.Counter()
        self.counts_lock = threading.Lock()
        self.faults = []  # (what, detail)
        self.noise = []
        self.made = 0
        self.lines = []
        self.config = {"seed": seed, "lines": []}
        for _ in range(lines):
            ids = self.rng.sample(SLAVE_IDS, self.rng.randint(*slaves))
            dead = [s for s in ids[1:] if self.rng.random() < 0.3]  # the first slave lives
            live = [s for s in ids if s not in dead]
            personas = {s: p for s in live
                        if (p := self.rng.choices(list(PERSONAS), list(PERSONAS.values()))[0]) is not None}
            self.config["lines"].append({"slaves": ids, "live": live, "rate": self.rng.choice(HOME_RATES),
                                         "personas": personas})
        self.clients_per_line = [self.rng.randint(*clients) for _ in range(lines)]

    def count(self, name, n=1):
        with self.counts_lock:
            self.counts[name] += n

    def more(self, start):
        return self.made < self.budget and (self.seconds is None or time.monotonic() - start < self.seconds)

    # Making calls.
    def pick(self, rng, line, slave, op):
        """The call's requests: none that a recent call to the slave on the line sent."""
        with line.lock:
            recent = line.recent[slave]
            if op == "broadcast":  # one request a call: calls in a row are told apart anyway
                return op, (0, op)
            if op in ("write", "reboot") and (slave, op) not in recent:
                key = (slave, op)
            else:
                op = "read"
                key = (slave, *rng.choice([k for k in self.blocks if (slave, *k) not in recent]))
            recent.append(key)
        return op, key

    def call(self, rng, line, client, op, key, how):
        slave = key[0]
        with line.lock:
            depth = line.open_calls()
            call = Call(line.index, len(line.calls), op, key, how, time.monotonic(), 10 + HOLD * (depth + 1),
                        client.closing, client.rate)
            line.calls.append(call)
            if op == "read":
                future = self.blocks[key[1:]].read(client.client, slave)
            elif op == "write":
                future = client.client.set_finger_positions(slave, [rng.randrange(1000) for _ in range(6)])
            elif op == "broadcast":
                kind = rng.random()
                if kind < 0.45:
                    future = client.client.set_finger_positions(0, [rng.randrange(1000) for _ in range(6)])
                elif kind < 0.9:
                    future = client.client.set_finger_position(0, self.z.FingerId.Index, rng.randrange(1000))
                else:
                    future = client.client.reboot(0)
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
        elif call.op == "read":
            call.outcome, call.value = "answered", task.result()
        else:
            call.outcome = "done"

    def read_slave_0(self, rng, line, client):
        """A read of slave 0 raises at the call and makes no call."""
        block = self.blocks[rng.choice(list(self.blocks))]
        try:
            future = block.read(client.client, 0)
        except RuntimeError as e:
            if str(e) == BROADCAST_REFUSED:
                self.count("read of slave 0 refused at the call")
            else:
                self.faults.append(("a read of slave 0 refused with another text", f"line {line.index}: {e}"))
            return
        self.faults.append(("a read of slave 0 was not refused at the call", f"line {line.index} {block.address}"))
        future.cancel()

    async def client_run(self, line, k, start):
        # Each client draws from a generator of its own: the draws of one do not depend on how
        # the others' calls interleave with its own.
        rng = random.Random(self.seed * 1000 + line.index * 10 + k)
        client = Client(self.z, line.path, rng.choice(line.slaves), line.rate)
        try:
            while self.more(start):
                if line.draining:
                    client = await self.park(line, client, rng)
                    continue
                client = await self.client_step(rng, line, client)
        finally:
            line.active -= 1

    async def client_step(self, rng, line, client):
        """One of the client's moves; returns the client it goes on with."""
        how = rng.choices(list(OPS), list(OPS.values()))[0]
        slave = rng.choice(line.slaves)
        if how in ("write", "reboot", "broadcast"):
            op, key = self.pick(rng, line, 0 if how == "broadcast" else slave, how)
            call, future = self.call(rng, line, client, op, key, "plain")
            await self.settle(call, future)
        elif how == "read0":
            self.read_slave_0(rng, line, client)
        elif how == "meta":
            change_metadata(line.path, rng)
            self.count("node metadata changed while clients ran")
        elif how == "gate":
            return await self.gate(rng, line, client)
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
            other = client if rng.random() < 0.5 else Client(self.z, line.path, slave, line.rate)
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
            await self.closed(line, close)
            if how == "together" and rng.random() < 0.5:  # a call made after the close sends nothing
                late, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), how)
                await self.settle(late, future)
            client = Client(self.z, line.path, rng.choice(line.slaves), line.rate)
        return client

    async def closed(self, line, close):
        try:
            await asyncio.wait_for(close, HOLD * (line.open_calls() + 2))
            self.count("close done")
        except asyncio.TimeoutError:
            self.faults.append(("a close did not end", f"line {line.index}"))

    # Clients of other rates, opened from other threads.
    async def visitor_run(self, line, start):
        rng = random.Random(self.seed * 1000 + line.index * 10 + 9)
        try:
            while self.more(start):
                await asyncio.sleep(rng.uniform(0.05, 1.0))
                if line.draining:
                    await self.park(line, None, rng)
                    continue
                rate = rng.choice([r for r in VISIT_RATES if r != line.rate])
                await asyncio.to_thread(self.visit, line, rate, rng.randrange(1 << 30), start)
        finally:
            line.active -= 1

    def visit(self, line, rate, seed, start):
        """On a thread of its own: a client at `rate` opened, a few calls, closed."""
        rng = random.Random(seed)

        async def visiting():
            client = Client(self.z, line.path, rng.choice(line.slaves), rate)
            self.count(f"visitor opened at {rate}")
            for _ in range(rng.randint(1, 4)):
                if not self.more(start):
                    break
                op = rng.choice(("read", "read", "read", "write", "broadcast"))
                slave = 0 if op == "broadcast" else rng.choice(line.slaves)
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, op), "visitor")
                await self.settle(call, future)
            client.closing = True
            await self.closed(line, self.z.modbus_close(client.client))

        try:
            asyncio.run(visiting())
        except Exception as e:  # an open that failed, say: the run goes on
            self.faults.append(("a visitor failed", f"line {line.index} at {rate}: {e!r}"))

    # Gates: every client of the line stops, so that the line is let go.
    async def park(self, line, client, rng):
        """Closes and drops `client` (if any) while the line's gate is on; then returns a new
        one (None for a caller that had none)."""
        had = client is not None
        if had:
            await self.drop(line, client)
        resumed = line.resumed
        line.parked += 1
        try:
            await resumed.wait()
        finally:
            line.parked -= 1
        return Client(self.z, line.path, rng.choice(line.slaves), line.rate) if had else None

    async def drop(self, line, client):
        """Closes the client and lets go of the module's object: once every client of the line
        has, no client of this process holds the line."""
        client.closing = True
        await self.closed(line, self.z.modbus_close(client.client))
        client.client = None

    async def gate(self, rng, line, client):
        """With every other participant of the line parked: reads of one slave until one fails
        (six at most; its answers may still come), the client closed and dropped, the node's
        metadata changed, a new client that reads the same slave at once, two to four times."""
        if line.draining:
            return await self.park(line, client, rng)
        line.draining, line.resumed = True, asyncio.Event()
        try:
            waited = time.monotonic()
            while line.parked < line.active - 1:
                if time.monotonic() - waited > HOLD * 20:
                    self.faults.append(("the line's clients did not stop for a gate", f"line {line.index}"))
                    return client
                await asyncio.sleep(0.01)
            slave = rng.choice(line.live)
            for _ in range(6):
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), "gate")
                await self.settle(call, future)
                if call.outcome != "answered":
                    break
            await self.drop(line, client)
            change_metadata(line.path, rng)
            client = Client(self.z, line.path, slave, line.rate)
            for _ in range(rng.randint(2, 4)):
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), "gate")
                await self.settle(call, future)
            self.count("gate")
            return client
        finally:
            line.draining = False
            line.resumed.set()

    async def final_reads(self, line):
        """A new client reads every live slave; a read that fails is made again (another
        block each time), five times at most."""
        client = Client(self.z, line.path, line.live[0], line.rate)
        rng = random.Random(self.seed)
        for slave in line.live:
            for _ in range(5):
                call, future = self.call(rng, line, client, *self.pick(rng, line, slave, "read"), "final")
                await self.settle(call, future)
                if call.outcome == "answered":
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
                self.lines.append(Line(n, path, line["slaves"], line["live"], line["rate"]))
            for line, n in zip(self.lines, self.clients_per_line):
                line.active = n + 1  # its clients' runs and its visitors' run
            start = time.monotonic()
            runs = [self.client_run(line, k, start) for line, n in zip(self.lines, self.clients_per_line)
                    for k in range(n)]
            runs += [self.visitor_run(line, start) for line in self.lines]
            await asyncio.gather(*runs)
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
            spans = {int(k): v for k, v in hand["spans"].items()}
            stream = bytes.fromhex(hand["stream"])
            writes = hand["writes"]
            self.counts.update({"drawn: " + k: v for k, v in hand["drawn"].items()})
            self.counts["answer piece dropped as later than its top"] += hand["dropped"]
            self.counts["request"] += len(requests)
            self.cut(line, requests)
            unguarded = self.unguarded(requests, done)
            owners = {serial: call for call in line.calls for serial in call.requests}
            seen = Seen(requests, spans, writes)
            for call in line.calls:
                self.counts[f"{call.op} " + outcome_kind(call.outcome)] += 1
                self.counts["call"] += 1
                self.check_rates(line, call, seen)
                if call.op == "broadcast":
                    self.check_broadcast(line, call)
                if call.op == "read" and call.outcome == "answered":
                    self.check_read(line, call, requests, done, stream, stalls, unguarded, owners, seen)

    @staticmethod
    def unguarded(requests, done):
        """The answers that may pass for a later request's reply, as no master can tell: those
        the fake wrote later than the bound ("beyond") or wrote more than once ("again": a
        repeat, a second copy), and those left behind by one of them ("left"): an answer of its
        slave, function and length, one that may pass for a reply itself, that came while the
        request was out and before its own answer, ends the request's attempt as answered, and
        the request's own answer then comes unguarded. By request number: (kind, the answer
        that left it)."""
        found = {}
        for serial, row in enumerate(requests):
            times = done.get(serial)
            if not times:
                continue
            rate = row[RATE] or 115200
            if len(times) > 1:  # (its last copy may also be later than the bound)
                found[serial] = ("again", None)
            elif times[0] - row[AT] > bound_of(row[FUNCTION], row[ADDRESS], row[QUANTITY], rate) - SPARE:
                found[serial] = ("beyond", None)
        # (slave, function, quantity) -> [(time written whole, request)]
        by_kind = collections.defaultdict(list)
        for serial in found:
            row = requests[serial]
            by_kind[(row[SLAVE], row[FUNCTION], row[QUANTITY])] += [(t, serial) for t in done[serial]]
        for serial, row in enumerate(requests):
            times = done.get(serial)
            if not times or serial in found:
                continue
            kind = (row[SLAVE], row[FUNCTION], row[QUANTITY])
            # From when the request may have gone out (it came after the fake's read before the
            # one that brought it) to its own answer.
            came = [y for t, y in by_kind[kind] if y != serial and row[SINCE] - 0.005 <= t <= min(times) + 0.005]
            if came:
                found[serial] = ("left", came[0])
                by_kind[kind] += [(t, serial) for t in times]
        return found

    def dump(self, path):
        """Writes the calls and the fakes' logs, for a closer look at a run."""
        with open(path, "w") as f:
            calls = [[{f.name: getattr(c, f.name) for f in dataclasses.fields(c)} for c in line.calls]
                     for line in self.lines]
            json.dump({"seed": self.seed, "log": self.log, "calls": calls}, f, default=str)

    def cut(self, line, requests):
        """Gives each call its requests: the line's requests are its calls', in call order, each
        call's a run of its own request (three at most, one for a reboot or a write to slave 0)."""
        keys = [request_key(r) for r in requests]
        at = 0
        for call in line.calls:
            most = 0 if call.closed else 1 if call.op in ("reboot", "broadcast") else 3
            while at < len(keys) and keys[at] == call.key and len(call.requests) < most:
                call.requests.append(at)
                at += 1
        if at < len(keys):
            self.faults.append(("requests out of call order", f"line {line.index}: request {at} of {len(keys)} "
                                                              f"{keys[at]} belongs to no call in turn"))

    def check_broadcast(self, line, call):
        where = f"line {line.index} call {call.index} ({call.how}) to slave 0"
        if call.closed:
            return
        if call.outcome != "done":
            self.faults.append(("a write to slave 0 did not succeed", f"{where}: {call.outcome}"))
        elif len(call.requests) != 1:
            self.faults.append(("a write to slave 0 that succeeded did not go out once",
                                f"{where}: {len(call.requests)} requests"))

    def check_rates(self, line, call, seen):
        """Every request of the call met the line at the call's rate, and so did the answer it
        waited for, where the fake's clock shows that the call surely had the line then."""
        where = f"line {line.index} call {call.index} ({call.how}) {call.op} {call.key} at {call.rate}"
        for serial in call.requests:
            row = seen.requests[serial]
            limit = limit_of(row[FUNCTION], row[ADDRESS], row[QUANTITY], call.rate)
            if call.op == "broadcast":
                # No answer is awaited: the call holds the line only while its bytes leave and
                # for the hands' turnaround (5 ms).
                limit = wire_time(request_size(row[FUNCTION], row[QUANTITY]), call.rate) + BROADCAST_TURNAROUND
            held = seen.surely_held(row, row[AT], limit)
            self.counts["request's rate judged (its call surely had the line)"] += held
            if row[RATE] is not None and row[RATE] != call.rate:
                if held:
                    self.faults.append(("a request met the line at another rate than its client's",
                                        f"{where}: request {serial} at {row[RATE]}"))
                else:
                    self.counts["request at another rate, the call possibly over by then (not judged)"] += 1
            for began, ended, rates, write in seen.answer_writes(serial):
                if not (began >= row[AT] and seen.surely_held(row, ended, limit, write)):
                    continue
                self.counts["answer's rates judged (its call surely waited for it)"] += 1
                if set(rates) != {call.rate}:
                    self.faults.append(("the line's rate changed under an answer the call waited for",
                                        f"{where}: request {serial}'s answer met {rates}"))

    def check_read(self, line, call, requests, done, stream, stalls, unguarded, owners, seen):
        block = self.blocks[call.key[1:]]
        try:
            words = block.shows(call.value)
        except (AttributeError, IndexError, TypeError) as e:
            self.faults.append(("a read's value is not what its block gives", f"line {line.index} call {call.index}: "
                                                                             f"{e!r} {call.value}"))
            return
        where = f"line {line.index} call {call.index} ({call.how}) read {call.key}, requests {call.requests}"
        if block.count == 1:
            fields = self.one_word_fields(line, call, requests, words[0])
        else:
            fields = decode(words) if len(words) == 6 else None
        if fields is None or (fields["serial"] not in call.requests and block.count == 1):
            # A reply of another length that the module handed on for want of one of the asked
            # length: judged by whether one of the asked length surely came in time.
            other = self.other_length(line, call, requests, done, words)
            if other is not None:
                self.check_length(call, seen, where, other)
                return
        if fields is None:
            # Words the fake never made: a frame the line carried whose CRC holds by chance (a
            # reply read across pieces of several writes) is no fault of the module's.
            body = bytes([call.slave, block.function, 2 * len(words)]) + \
                b"".join((w & 0xFFFF).to_bytes(2, "big") for w in words)
            if block.count == 6 and len(words) == 6 and rtu.with_crc(body) in stream:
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
        row = requests[serial]
        t_read, slave, function, address, quantity, how = row[:6]
        answer = f"request {serial} {request_key(row)} answered '{how}'"
        times = done.get(serial, [])
        if not times:
            self.faults.append(("another request's words, never written whole", f"{where}: {answer}"))
            return
        lateness = max(times) - t_read
        bound = bound_of(function, address, quantity, call.rate)
        owner = owners.get(serial)
        detail = f"{where}: {answer}, {lateness * 1000:.0f} ms after it (bound {bound * 1000:.0f} ms)"
        if call.requests:
            detail += f"; the call's request read {(requests[call.requests[0]][AT] - max(times)) * 1000:+.0f} ms from it"
        if owner is not None:
            detail += f"; that request's call {owner.index} ({owner.how}) {outcome_kind(owner.outcome)}"
        if serial in unguarded:
            kind, source = unguarded[serial]
            first = call.requests[0] if call.requests else None
            # The call's request came after the read before the one that brought it: it may have
            # gone out before the answer came.
            if slave == call.slave and first is not None and first > serial and \
                    requests[first][SINCE] < max(times) + 0.005:
                self.count({"beyond": "wrong value of an answer later than the bound (excused)",
                            "again": "wrong value of an answer sent again (excused)",
                            "left": "wrong value of an answer left by one unguarded (excused)"}[kind])
                return
            self.faults.append(("another request's words, an answer later than the bound or sent again, for a call "
                                "that could not take it", f"{detail} ({kind}, {source})"))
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

    @staticmethod
    def one_word_fields(line, call, requests, word):
        """The fields of a one-word answer's word: the latest one-word read of the line up to
        the call's last request whose number it carries."""
        residue = one_serial(word)
        if residue is None:
            return None
        top = max(call.requests) if call.requests else len(requests) - 1
        for serial in range(min(top, len(requests) - 1), -1, -1):
            row = requests[serial]
            if serial % 16384 == residue and row[QUANTITY] == 1 and row[FUNCTION] in (rtu.READ_HOLDING, rtu.READ_INPUT):
                return {"serial": serial, "line": line.index, "slave": row[SLAVE], "address": row[ADDRESS],
                        "stray": False}
        return None

    def other_length(self, line, call, requests, done, words):
        """The request whose answer, of another length than the call asked, the call's value
        shows: of its slave and function, written whole after the call's request may have gone
        out; or None."""
        if not call.requests:
            return None
        block = self.blocks[call.key[1:]]
        since = requests[call.requests[0]][SINCE] - 0.005
        # Answers written after the call's request may have gone out: of requests not long before.
        for serial in range(min(len(requests) - 1, max(call.requests) + 1), max(-1, call.requests[0] - 500), -1):
            row = requests[serial]
            if (row[SLAVE], row[FUNCTION]) != (call.slave, block.function) or row[QUANTITY] == block.count:
                continue
            if not any(t >= since for t in done.get(serial, [])):
                continue
            theirs = read_words(line.index, serial, row[SLAVE], row[ADDRESS], row[QUANTITY])
            if block.count == 6:
                if list(words) == theirs:  # the whole reply, of its own length
                    return serial
            elif len(theirs) >= block.count and shown(block.count, theirs) == list(words):
                return serial
        return None

    def check_length(self, call, seen, where, other):
        """A read handed on a reply of another length (request `other`'s): only where no answer
        of the asked length surely came within the attempt."""
        last = seen.requests[call.requests[-1]]
        limit = limit_of(last[FUNCTION], last[ADDRESS], last[QUANTITY], call.rate)
        in_time = [s for s in call.requests if seen.within(s, last, limit)]
        if in_time:
            self.faults.append(("words of another length as success, though a reply of the asked length came in time",
                                f"{where}: request {other}'s answer, though {in_time[0]}'s came within "
                                f"{limit * 1000:.0f} ms"))
        else:
            self.count("reply of another length handed on, none of the asked length in time (excused)")

    def report(self, elapsed):
        lines = [f"seed {self.seed}: {self.counts['call']} calls, {elapsed:.1f} s; "
                 f"lines {[(len(c['slaves']), len(c['live']), c['rate']) for c in self.config['lines']]} "
                 f"(slaves, live, rate), clients {self.clients_per_line}"]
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


class Seen:
    """What one line's fake saw and sent, on its own clock: its requests, the spans of its whole
    answers, and every write as it left (in order, one at a time)."""

    def __init__(self, requests, spans, writes):
        self.requests, self.spans, self.writes = requests, spans, writes
        self._ends = [w[1] for w in writes]
        self._by_request = collections.defaultdict(list)  # request number -> indexes of its answer's writes
        for n, w in enumerate(writes):
            if w[2] >= 0:
                self._by_request[w[2]].append(n)

    def quiet(self, start, end, but=None):
        """Whether the fake wrote nothing between `start` and `end` (but write number `but`)."""
        n = bisect.bisect_left(self._ends, start)
        while n < len(self.writes) and self.writes[n][0] <= end:
            if n != but:
                return False
            n += 1
        return True

    def surely_held(self, row, until, limit, but=None):
        """Whether the call of request `row` surely still had the line at `until`: the fake read
        the request alone (no byte after it in its read), `until` is within the attempt's limit
        from the fake's last look without it (with 10 ms to spare), and the fake wrote nothing
        from 20 ms before that look to `until` (but write `but`) that could have ended the
        attempt sooner."""
        after = row[AFTER]
        return (after is not None and row[TRAILING] == 0 and until <= after + limit - 0.01
                and self.quiet(after - 0.02, until, but))

    def answer_writes(self, serial):
        """The writes that ended a whole answer of request `serial` alone: (first byte, last
        byte, the rates they met, the write's number)."""
        found = []
        for n in self._by_request.get(serial, []):
            began, ended, _, ends, rates = self.writes[n]
            if ends and (began, ended) in {tuple(s) for s in self.spans.get(serial, [])}:
                found.append((began, ended, rates, n))
        return found

    def within(self, serial, row, limit):
        """Whether a whole answer of request `serial` left after the fake read request `row`
        and within `limit` from its last look without it."""
        after = row[AFTER]
        return after is not None and any(row[AT] <= b and e <= after + limit for b, e in self.spans.get(serial, []))


class Client:
    def __init__(self, z, path, slave, rate):
        self.client = z.PyModbusClient(path, rate, slave)
        self.rate = rate
        self.closing = False


def outcome_kind(outcome):
    if outcome in ("answered", "done"):
        return outcome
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
