"""A seeded scenario fuzz of the hand's firmware update, both roads: the DFU road of V2 hands
and the OTA road of V1 hands, through the real module and the project's fake bootloader on
pseudo-terminals. For every request of an update (the write that enters the update mode
included) the fake draws how it answers: as the model hand does, or mutated (a bad checksum, a
wrong command, a wrong length), late, split into pieces with pauses, doubled, behind or between
stray bytes, not at all, not at all while a stray byte keeps coming, with answers the road has
no use for (repeated, more often than the silence bound), or by going away. Besides:

- the fake may keep repeating answers the road ignores between its answers (the OTA road's
  refusals, "preparing", reboot and unused codes, an offset "in queue"; on the DFU road frames
  it refuses, as it has no answer it ignores);
- another client of the line may read while the update runs, and another, at a bit rate of
  its own, may be opened in the middle of the update (and read);
- a logging handler of the update's progress and state records may hold the update up, after
  it sent a request, for up to two silence bounds.

What must hold, for every update:
- An update whose start succeeded ends with exactly one final state (Completed or Aborted, as
  the state callable reports it), the last state reported; a start that failed reports none.
- It ends within the silence bound (and room for a loaded machine) after the fake's last
  answer or the last request it read: bytes that answer nothing keep no update alive.
- Completed only once the fake has written the hand's confirmation in answer to a request the
  update sent: on the DFU road a whole Transfer Done answer (with a checksum that holds) to a
  Transfer Done request, on the OTA road the answer "updated" to a chunk.
- Aborted only where the fake answered so as to abort (an Exit Upgrade answer, a refused image,
  an offset past the image, its port went away) or where the fake's own records show the hand
  silent for the silence bound before the end: no request read and no answer written that the
  road acts on. Which answers the road gets out of the bytes is worked out from everything the
  fake wrote, in the order it reached the line, as the road's reader cuts it.
- Every request of the update reached the fake at the update's bit rate (460800 or 115200),
  judged where the fake's clock shows the update still running when it read the request (a
  later request of it came after); the other client's requests at that client's own rate.
- Afterwards the port is free: the module holds no descriptor on it, and a new client reads the
  hand (back in its application) through it; the other clients' reads have ended.

The silence bound is the test-only one (DO_VEREVA_RIV_TEST_DFU_SILENCE_MS; 300 ms when this
file runs on its own) and the OTA road's pauses 1 ms, so that updates are quick. The test suite
runs a short fuzz (test_zorel_dfu.py; DVR_UPDATE_FUZZ_SEED repeats it). Run on its own, this
file makes a longer one and prints its counts:

    .venv/bin/python tests/python/update_fuzz.py --seed 7 --updates 200
    .venv/bin/python tests/python/update_fuzz.py --seconds 120 --parallel 4"""

import argparse
import asyncio
import collections
import logging
import os
import random
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from fakes.fake_bootloader import (  # noqa: E402
    MODEL, TRANSFER_DONE, VANISH, FakeBootloader, Noise, crc32_words, dfu_frame, hand_frame, hand_frame_length,
    register_words)

SILENCE_ENV = "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS"
OTA_PAUSE_ENV = "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS"
CLIENT_LOGGER = "do_vereva_riv.python.zorel.modbus_client"  # the update's state and progress records
Starting, Started, Transfer, Completed, Aborted = 1, 2, 3, 4, 5
FINAL = (Completed, Aborted)
OTA_DATA, OTA_UPDATED = 3, 6  # the OTA command that carries a chunk; the status "updated"
ENTER = "enter"
RATES = {"dfu": 460800, "ota": 115200}
# The rates another client of the line is opened at in the middle of an update.
OTHER_RATES = {"dfu": (9600, 57600, 115200, 230400), "ota": (9600, 19200, 57600, 230400)}
# Slave ids of the updates (the module keeps one update record per slave id, process-wide), and
# of the other hand of the line.
SLAVES = range(150, 248)
OTHER_SLAVES = range(50, 100)

# How the fake answers a request of the update, by weight.
ANSWERS = {"model": 46, "bad-checksum": 5, "wrong-command": 5, "wrong-length": 5, "late": 8, "split": 8,
           "doubled": 6, "stray": 10, "silent": 3, "babble": 2, "ignored": 2, "vanish": 1}
# And the write that enters the update mode (unretried, 1 s limit): late within its limit, or
# later, or never.
ENTER_ANSWERS = {"model": 90, "late": 5, "beyond": 3, "silent": 2}
# Bytes no answer starts with, and false starts of frames (the DFU reader's test table has more).
DFU_STRAYS = [b"\x17", b"\x00\x00", b"\xa5", b"\xa5\x00\xff", b"\xa5\x00\x00", b"\xa5\x0d\x01\xf2",
              b"\xa5\x01\x40\xf2", b"\x17\xa5\x01\x3c\xf3\x00"]
OTA_STRAYS = [b"\x17", b"\x00\x00", b"H", b"HtW", b"HtWK\x02\x03", b"HtWK\x03\x02\x00\x40\x01"]
# Answers the OTA road only logs, whenever they come: (cmd_code, cmd_status[, offset]).
# (OkOtaStarted is one only once the update has started.)
OTA_IGNORED = [(1, 1), (1, 2), (2, 7), (7, 2), (0, 0), (3, 5, 0xFFFFFFFF)]
NO_OFFSET = 0xFFFFFFFF  # an offset "in queue"
# The least data bytes of each DFU answer, by command: a header with fewer is refused.
DFU_SHAPES = {0xF0: 6, 0xF1: 1, 0xF2: 3, 0xF3: 1, 0xF4: 1}
# The DFU road gives up a frame begun once the line has been quiet for 100 ms; a pause of half
# that between two of the fake's writes is read as one it may have given up at (the bytes'
# way through the pseudo-terminal takes its time too).
DFU_FRAME_QUIET = 0.05


def dfu_ignored(device):
    """Whole frames the DFU road refuses (an unknown command, a Device Info without versions):
    it has no answer it takes and ignores."""
    return [dfu_frame(device, 0xF7, b"\x00"), dfu_frame(device, 0xF0, bytes(5)), dfu_frame(device, 0xF5)]


def dfu_frames(stream):
    """The DFU frames in `stream` whose checksum holds: (command, data)."""
    found = []
    for i in range(len(stream) - 3):
        if stream[i] != 0xA5:
            continue
        n = stream[i + 2]
        frame = stream[i : i + n + 4]
        if n and len(frame) == n + 4 and sum(frame[:-1]) & 0xFF == frame[-1]:
            found.append((frame[3], frame[4:-1]))
    return found


def ota_statuses(stream, pb2):
    """The OTA answer statuses carried by the version-0 frames in `stream` whose CRC holds."""
    found = []
    at = stream.find(b"HtWK")
    while at >= 0:
        n = hand_frame_length(stream[at:])
        frame = stream[at : at + n] if n else b""
        if n and len(frame) == n and struct.unpack(">I", frame[-4:])[0] == crc32_words(frame[:-4]):
            message = pb2.UMtrToApp()
            try:
                message.ParseFromString(frame[8 : 8 + struct.unpack(">H", frame[6:8])[0]])
                found.append(message.ota_resp.cmd_status)
            except Exception:  # a frame whose CRC holds by chance
                pass
        at = stream.find(b"HtWK", at + 1)
    return found


# ---- what the road gets out of the fake's bytes ----
#
# The hand's writes reach the line whole and in the order `FakeBootloader.written` keeps. The
# road cuts answers out of that stream as its reader does; where that depends on timing (a DFU
# frame begun by stray bytes and finished by later ones is given up once the line has been
# quiet for 100 ms, as the bound's end), both readings are made: an answer counts as one the
# road acts on only when both find it, as one that aborts when either does.


def dfu_answers(writes, quiet=None):
    """(index of the write that finished it, frame) for each DFU frame the reader takes out of
    `writes`. A frame begun and never finished is given up; with `quiet`, so is one whose bytes
    came with a pause longer than that between two writes."""
    data = b"".join(w[3] for w in writes)
    owner = [k for k, w in enumerate(writes) for _ in w[3]]
    found, i, n = [], 0, len(data)
    while True:
        at = data.find(b"\xa5", i)
        if at < 0 or at + 4 > n:
            return found
        i = at + 1
        length = data[at + 2]
        need = DFU_SHAPES.get(data[at + 3])
        end = at + length + 4
        if not 0 < length <= 64 or need is None or length - 1 < need or end > n:
            continue  # refused at once, or never finished: the search goes on behind the 0xA5
        if quiet is not None and any(writes[k + 1][0] - writes[k][1] > quiet for k in range(owner[at], owner[end - 1])):
            continue
        if sum(data[at : end - 1]) & 0xFF != data[end - 1]:
            continue
        found.append((owner[end - 1], data[at:end]))
        i = end


def ota_answers(writes, pb2):
    """(index of the write with which the parser hands it on, MtrOtaResp) for each hand answer
    the message parser takes out of `writes` (a version-0 frame whose CRC holds; a frame that
    fails drops its prefix, and the search goes on inside it; an answer whose code or status has
    no name is dropped, as it cannot be rendered). An answer behind a frame begun and not yet
    finished is handed on only once that frame is: the parser waits for the bytes its header
    announced, however long."""
    codes = pb2.OtaCmd.DESCRIPTOR.values_by_number
    statuses = pb2.MtrOtaResp.DESCRIPTOR.fields_by_name["cmd_status"].enum_type.values_by_number
    found, buffer = [], bytearray()
    for k, w in enumerate(writes):
        buffer += w[3]
        while True:
            at = buffer.find(b"HtWK")
            if at < 0:
                keep = next((j for j in (3, 2, 1) if buffer.endswith(b"HtWK"[:j])), 0)
                del buffer[: len(buffer) - keep]
                break
            del buffer[:at]
            n = hand_frame_length(bytes(buffer[:8]))
            if n is None or len(buffer) < n:
                break
            frame = bytes(buffer[:n])
            if struct.unpack(">I", frame[-4:])[0] != crc32_words(frame[:-4]):
                del buffer[:4]
                continue
            del buffer[:n]
            message = pb2.UMtrToApp()
            try:
                message.ParseFromString(frame[8 : 8 + struct.unpack(">H", frame[6:8])[0]])
            except Exception:
                continue
            if message.HasField("ota_resp"):
                resp = message.ota_resp
                if resp.cmd_code in codes and resp.cmd_status in statuses:
                    found.append((k, resp))
    return found


def ota_offset(resp):
    extra = resp.cmd_extra_info if resp.HasField("cmd_extra_info") else None
    return extra.next_offset_expected if extra is not None and extra.WhichOneof("extra") == "next_offset_expected" else 0


def road_view(mode, writes, pb2, image_size):
    """What the road does with the fake's `writes`: the writes that finished an answer it acts
    on (by a request, a change of state or its end), each with that answer's bytes (the same
    answer again brings the same request again), and whether the fake answered so as to
    abort."""
    acts, aborts = {}, False
    if mode == "dfu":
        waiting, quiet = dfu_answers(writes), dfu_answers(writes, DFU_FRAME_QUIET)
        acts = {k: bytes(frame) for k, frame in set(waiting) & set(quiet)}
        aborts = any(frame[3] == 0xF4 or (frame[3] == 0xF3 and frame[4] != 0) for _, frame in waiting + quiet)
        return acts, aborts
    started = False
    for k, resp in ota_answers(writes, pb2):
        code, status = resp.cmd_code, resp.cmd_status
        if status == OTA_UPDATED:
            acts[k] = resp.SerializeToString()
        elif code == 1 and status == 3:
            if not started:
                started = True
                acts[k] = resp.SerializeToString()
        elif (code == 2 and status == 4) or code == OTA_DATA:
            offset = ota_offset(resp)
            if offset >= image_size:  # "in queue" too, as long as nothing is being served
                aborts = True
            if offset < image_size:
                acts[k] = resp.SerializeToString()
    return acts, aborts


def silent_for(bound, spans, start, end):
    """Whether some stretch of `bound` seconds between `start` and `end` holds none of `spans`
    whole: each span (lo, hi) brackets one thing that moved the update on (the request went out,
    the answer reached the line, within it)."""
    for a in [start] + [lo for lo, _ in spans if lo > start]:
        b = min([end] + [hi for lo, hi in spans if lo > a])
        if b - a >= bound:
            return True
    return False


class Script:
    """One update's fake hand policy: draws how each request is answered, and what else the
    fake does meanwhile (on the fake's thread)."""

    def __init__(self, fuzz, hand, rng, loop):
        self.fuzz, self.hand, self.rng, self.loop = fuzz, hand, rng, loop
        self.silence, self.pb2 = fuzz.silence, fuzz.pb2
        self.drawn = collections.Counter()
        self.course = []  # (request key, how it was answered)
        self.vanished = False
        # Frames the road has no use for, repeated between the answers from the first request on.
        self.repeats = rng.random() < 0.25
        # Another client of the line, at a rate of its own, opened as the fake writes its n-th
        # piece of an answer; it may read (after the update).
        self.open_at = rng.randrange(1, 10) if rng.random() < 0.3 else None
        self.other_rate = rng.choice(OTHER_RATES[hand.mode])
        self.other_slave = rng.choice(OTHER_SLAVES)
        self.other_reads = rng.random() < 0.5
        self.other_read = None  # (a concurrent future of the loop)
        self.pieces = 0
        self.ended = False  # no client is opened once the update has ended
        self._lock = threading.Lock()
        hand.policy = self.policy
        hand.on_write = self.on_write

    def ignored(self):
        if self.hand.mode == "dfu":
            return dfu_ignored(self.hand.device_id)
        return [self.hand.ota_answer(*answer) for answer in OTA_IGNORED]

    def on_write(self, key, data):
        if key == ENTER or isinstance(data, Noise):
            return
        self.pieces += 1
        with self._lock:
            if self.pieces != self.open_at or self.ended:
                return
            client = self.fuzz.z.PyModbusClient(self.hand.path, self.other_rate, self.other_slave)
            self.fuzz.counts[f"other client opened mid-update at {self.other_rate}"] += 1
            if self.other_reads:
                # The read's future keeps the client while it runs; nothing else may (a failed
                # read's traceback holds this frame), or its port stays open.
                box = [client]

                async def read():
                    future = box.pop().get_finger_positions(self.other_slave)
                    return await future

                self.other_read = asyncio.run_coroutine_threadsafe(read(), self.loop)

    def end(self):
        """The update has ended: no more clients are opened; the read of the one opened, if
        any, as a future of the loop."""
        with self._lock:
            self.ended = True
            return None if self.other_read is None else asyncio.wrap_future(self.other_read)

    def policy(self, key, frame, answers):
        rng = self.rng
        if key != ENTER and not self.course[1:] and self.repeats:
            self.hand.repeat(self.ignored(), rng.uniform(0.25, 0.9) * self.silence)
            self.drawn["repeats between answers"] += 1
        table = ENTER_ANSWERS if key == ENTER else ANSWERS
        how = rng.choices(list(table), list(table.values()))[0] if answers else "silent"
        self.drawn[f"{'enter' if key == ENTER else 'answer'}: {how}"] += 1
        self.course.append((key if key == ENTER else hex(key) if self.hand.mode == "dfu" else key, how))
        if how == "model":
            return MODEL
        if how == "silent":
            return None
        if key == ENTER:
            return [rng.uniform(0.05, 0.8) if how == "late" else rng.uniform(1.1, 1.5)] + answers
        if how == "vanish":
            self.vanished = True
            return VANISH
        if how == "late":
            return [rng.uniform(0.02, 1.5 * self.silence)] + answers
        if how == "split":
            pieces = []
            for answer in answers:
                cuts = sorted(rng.sample(range(1, len(answer)), min(len(answer) - 1, rng.randrange(1, 3))))
                bounds = [0, *cuts, len(answer)]
                for a, b in zip(bounds, bounds[1:]):
                    pieces += [answer[a:b], rng.uniform(0.001, 0.04)]
            return pieces
        if how == "doubled":
            return answers + [rng.uniform(0.005, 0.1)] + answers
        if how == "stray":
            strays = DFU_STRAYS if self.hand.mode == "dfu" else OTA_STRAYS
            pieces = []
            for answer in answers:
                pieces += [Noise(rng.choice(strays))] * rng.randrange(0, 2) + [answer]
            return pieces + [Noise(rng.choice(strays))] * rng.randrange(0, 2)
        if how == "babble":
            # A byte every third of the silence bound, for far longer than the bound (and than
            # the room an update has to end after the last answer).
            return [Noise(b"\x17"), self.silence / 3] * 80
        if how == "ignored":
            # Answers the road has no use for instead of the answer, as often and as long.
            ignored = self.ignored()
            return [item for _ in range(80) for item in (Noise(rng.choice(ignored)), self.silence / 3)]
        k = rng.randrange(len(answers))
        return answers[:k] + [self.mutate(answers[k], how)] + answers[k + 1 :]

    def mutate(self, frame, how):
        rng = self.rng
        if how == "bad-checksum":
            return frame[:-1] + bytes([frame[-1] ^ rng.randrange(1, 256)])
        if self.hand.mode == "dfu":
            if how == "wrong-command":  # a command no answer has; the checksum holds
                body = frame[:3] + bytes([rng.choice((0x00, 0x17, 0xF5, 0xF6, 0xF7, 0xFA))]) + frame[4:-1]
                return body + bytes([sum(body) & 0xFF])
            return frame[:2] + bytes([(frame[2] + rng.choice((-2, -1, 1, 2))) & 0xFF]) + frame[3:]
        if how == "wrong-command":  # another command, the same status; the CRC holds
            message = self.pb2.UMtrToApp()
            message.ParseFromString(frame[8 : 8 + struct.unpack(">H", frame[6:8])[0]])
            message.ota_resp.cmd_code = rng.choice((0, 2, 7, 9))
            return hand_frame(message.SerializeToString())
        return frame[:7] + bytes([(frame[7] + rng.choice((-2, -1, 1, 2))) & 0xFF]) + frame[8:]

    def confirmed(self, before):
        """Whether the fake had written the hand's confirmation, in answer to the request it
        confirms, before `before`."""
        writes = [w for w in list(self.hand.written) if w[0] <= before]
        if self.hand.mode == "dfu":
            stream = b"".join(d for _, _, key, d in writes if key == TRANSFER_DONE)
            return any(command == TRANSFER_DONE for command, _ in dfu_frames(stream))
        stream = b"".join(d for _, _, key, d in writes if key == OTA_DATA)
        return OTA_UPDATED in ota_statuses(stream, self.pb2)

    def last_activity(self, since):
        """The fake's last request read, or answer written (bytes that answer nothing aside), if
        later than `since`. (A write is recorded once it returns: the client may have read its
        bytes and gone on by then.)"""
        times = [hi for _, hi, _ in list(self.hand.arrivals)]
        times += [after for _, after, _, data in list(self.hand.written) if not isinstance(data, Noise)]
        return max(times + [since])


class _Where:
    """An update's name in the faults, with the course of its requests and its states so far."""

    def __init__(self, text, script, states):
        self.text, self.script, self.states = text, script, states

    def __str__(self):
        return self.text.format(f"[requests answered {self.script.course}, states {self.states.values()}]")

    def __format__(self, spec):
        return str(self)


class States:
    """The state callable: its reports with their times."""

    def __init__(self):
        self.calls = []
        self._lock = threading.Lock()

    def __call__(self, slave, value):
        with self._lock:
            self.calls.append((time.monotonic(), value))

    def values(self):
        with self._lock:
            return [v for _, v in self.calls]

    def final(self):
        with self._lock:
            return next(((t, v) for t, v in self.calls if v in FINAL), None)


class Hold(logging.Handler):
    """Holds the update's thread up at its first progress or state record after a request
    (whichever update makes it first), once armed: a handler that writes somewhere slow."""

    TEXTS = ("DFU progress", "DFU state: Transfer")

    def __init__(self):
        super().__init__()
        self.armed = None  # (text, seconds)
        self.held = 0

    def arm(self, text, seconds):
        self.armed = (text, seconds)

    def emit(self, record):
        armed = self.armed
        if armed is not None and record.getMessage().startswith(armed[0]):
            self.armed = None
            self.held += 1
            time.sleep(armed[1])


def ota_file(data, size):
    trailer = bytearray(20)
    trailer[2:4] = size.to_bytes(2, "big")
    trailer[10:12] = (5).to_bytes(2, "big")
    trailer[18:20] = (0x1234).to_bytes(2, "big")
    return data + bytes(trailer)


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def update_request(mode, frame, pb2):
    """Whether `frame`, as the fake read it in the update mode, is a request of the update
    (rather than bytes of another client that came once the update had ended): one whole
    frame, as the update writes it, whose checksum holds."""
    if mode == "dfu":
        return (len(frame) >= 5 and frame[0] == 0xA5 and frame[3] in DFU_SHAPES and frame[2] == len(frame) - 4
                and sum(frame[:-1]) & 0xFF == frame[-1])
    return (frame[:4] == b"HtWK" and hand_frame_length(frame) == len(frame)
            and struct.unpack(">I", frame[-4:])[0] == crc32_words(frame[:-4]))


def timeline(writes, requests, start):
    """The fake's records of an update, for a fault's report: its requests read (lo, hi) and
    its writes (time, bytes; ~ for bytes that answer nothing), in seconds from `start`."""
    events = [(lo, f"R {lo - start:+.3f}..{hi - start:+.3f}") for lo, hi in requests]
    events += [(before, f"W {before - start:+.3f} {'~' if isinstance(data, Noise) else ''}{bytes(data).hex()[:40]}")
               for before, _, _, data in writes]
    return "; ".join(text for _, text in sorted(events))


class Fuzz:
    def __init__(self, seed, pb2, updates=20, seconds=None, parallel=3):
        import do_vereva_riv as m

        self.m, self.z = m, m.zorel
        self.seed, self.pb2, self.budget, self.seconds, self.parallel = seed, pb2, updates, seconds, parallel
        self.silence = int(os.environ[SILENCE_ENV]) / 1000
        self.counts = collections.Counter()
        self.faults = []
        self.started = 0
        self.hold = Hold()
        self._slaves = iter(())

    def next_slave(self):
        slave = next(self._slaves, None)
        if slave is None:
            self._slaves = iter(SLAVES)
            slave = next(self._slaves)
        return slave

    async def update(self, road, rng, tmp):
        """One update, start to end, and the checks after it."""
        z = self.z
        slave = self.next_slave()
        n = self.started
        self.started += 1
        where = f"update {n} ({road}, slave {slave}, image {{}} bytes)"
        if road == "dfu":
            data = pattern(rng.randint(61, 240), n)
            image_size = len(data)
        else:
            image_size = rng.randint(500, 1100)
            data = ota_file(pattern(image_size, n), image_size)
        path = os.path.join(tmp, f"fw{n}.bin")
        with open(path, "wb") as f:
            f.write(data)
        if rng.random() < 0.15:
            self.hold.arm(rng.choice(Hold.TEXTS), rng.uniform(0.5, 2.0) * self.silence)
        with FakeBootloader(road, pb2=self.pb2, device_id=rng.choice((slave, 1, 0x21))) as hand:
            script = Script(self, hand, rng, asyncio.get_running_loop())
            where = where.format(len(data)) + " {}"
            where = _Where(where, script, states := States())
            client = z.PyModbusClient(hand.path, 115200, slave)
            start = client.start_dfu(slave, path, 0, states, lambda s, v: None)
            other = None
            if rng.random() < 0.3:  # another client of the line reads meanwhile
                other = z.PyModbusClient(hand.path, 115200, slave).get_finger_positions(slave)
            try:
                await asyncio.wait_for(start, 30)
                began = True
            except RuntimeError as e:
                began = False
                self.counts["start failed: " + str(e).rsplit(") ", 1)[-1]] += 1
            except asyncio.TimeoutError:
                self.faults.append(("a start did not end", where))
                return script
            if began:
                await self.await_end(where, script, states)
            else:
                await asyncio.sleep(0.3)
                if states.values() != [Starting]:
                    self.faults.append(("a failed start reported states", f"{where}: {states.values()}"))
            # The hand stops answering, and reads what the update sent before its end.
            hand.policy = lambda *_: None
            hand.stop_repeating()
            hand.hush()
            mid_read = script.end()
            if began and states.final() is not None:
                hushed = time.monotonic()
                for _ in range(500):
                    if script.vanished or hand.idle_since(hushed):
                        self.check_end(where, road, hand, script, states, image_size, other is not None)
                        break
                    await asyncio.sleep(0.02)
                else:
                    self.counts["not judged: the fake hand did not get to read the line"] += 1
            hand.restart()
            await self.check_port(where, hand, slave, other, mid_read, script, began)
        return script

    async def await_end(self, where, script, states):
        # The end must come within the silence bound after the fake's last answer or request;
        # the rest is room for a loaded machine (the partial frame's quiet, late wake-ups, a
        # handler that holds the update up for two bounds).
        room = 3 * self.silence + 3.0
        began = time.monotonic()
        while states.final() is None:
            if time.monotonic() - script.last_activity(began) > room:
                self.faults.append(("an update did not end within the silence bound",
                                    f"{where}: {time.monotonic() - script.last_activity(began):.1f} s after the "
                                    f"fake's last answer, states {states.values()}"))
                script.hand.hush()  # stops a babble: the update may end now
                script.hand.stop_repeating()
                for _ in range(600):
                    if states.final() is not None:
                        break
                    await asyncio.sleep(0.05)
                break
            await asyncio.sleep(0.02)
        final = states.final()
        if final is None:
            self.faults.append(("an update never ended", where))
            return
        await asyncio.sleep(0.3)  # anything reported after the end shows now
        values = states.values()
        ends = [v for v in values if v in FINAL]
        self.counts["ended " + ("Completed" if final[1] == Completed else "Aborted")] += 1
        if len(ends) != 1 or values[-1] not in FINAL:
            self.faults.append(("not exactly one final state, the last", f"{where}: {values}"))
        if final[1] == Completed and not script.confirmed(final[0]):
            self.faults.append(("Completed without the hand's confirmation of a request sent", f"{where}: {values}"))

    def check_end(self, where, road, hand, script, states, image_size, other):
        """The update's bit rate, and the abort's cause, by the fake's own records."""
        end, final = states.final()
        arrivals, frames = list(hand.arrivals), list(hand.frames)
        own = [update_request(road, frame, self.pb2) for _, frame in frames]
        expected = RATES[road]
        # Rates the line may have once the update has let it go: the other clients' that read.
        theirs = {115200} if other else set()
        if script.other_read is not None:
            theirs.add(script.other_rate)
        for k, (lo, hi, speed) in enumerate(arrivals):
            if not own[k] or speed == expected:
                continue
            # The update still ran when the fake read this request if it sent another after.
            alive = any(own[j] and arrivals[j][0] is not None and arrivals[j][0] >= hi for j in range(k + 1, len(frames)))
            if alive or speed not in theirs:
                self.faults.append(("a request of the update reached the hand at another bit rate",
                                    f"{where}: request {k} at {speed}, not {expected}"))
                break
        if final != Aborted:
            return
        if script.vanished:
            self.counts["Aborted: the port went away"] += 1
            return
        requests = [(lo if lo is not None else float("-inf"), hi) for (lo, hi, _), mine in zip(arrivals, own) if mine]
        # The update moves on only by a request it has not sent before: one it sends again (a
        # chunk asked for anew, a start asked for twice) leaves its silence bound running.
        seen, new = set(), []
        for ((lo, hi, _), mine), (_, frame) in zip(zip(arrivals, own), frames):
            if mine:
                new.append(bytes(frame) not in seen)
                seen.add(bytes(frame))
        writes = list(hand.written)
        update_writes = [w for w in writes if w[2] != ENTER and requests and w[0] >= requests[0][1]]
        acts, aborts = road_view(road, update_writes, self.pb2, image_size)
        if aborts:
            self.counts["Aborted: the hand answered so"] += 1
            return
        # An answer the road acts on that reached the line before the end has its request (or
        # ends the update): one left without, unless it came after the end, which is at least a
        # bound after the last request went out, was not acted on.
        last_sent = max((lo for lo, _ in requests), default=float("-inf"))
        for k in sorted(acts):
            before, after, key, data = update_writes[k]
            if after < last_sent + self.silence - 0.02 and not any(hi > after for _, hi in requests):
                self.faults.append(("Aborted with an answer the road acts on left unanswered",
                                    f"{where}: {bytes(data).hex()} written {after - last_sent:.3f} s after the "
                                    f"last request went out, the end at {end - last_sent:+.3f} s: "
                                    f"{timeline(update_writes, requests, last_sent)}"))
                return
        enter = [w[0] for w in writes if w[2] == ENTER]
        start = max([requests[0][0] if requests else end] + enter)
        # An answer acted on moved the update on where it was the first of its bytes: the same
        # answer again brings the same request again.
        firsts, answered = set(), set()
        for k in sorted(acts):
            if acts[k] not in answered:
                firsts.add(k)
                answered.add(acts[k])
        spans = [r for r, fresh in zip(requests, new) if fresh]
        spans += [(update_writes[k][0], update_writes[k][1]) for k in firsts]
        # Room for the clocks' rounding only: a loaded machine makes the update end later.
        if silent_for(self.silence - 0.02, spans, start, end):
            self.counts["Aborted: the hand silent for the bound"] += 1
            return
        self.faults.append(("Aborted while the hand was not silent for the bound",
                            f"{where}: the end at {end - start:+.3f} s: "
                            f"{timeline(update_writes, requests, start)}, answers acted on: {sorted(acts)}, "
                            f"new requests: {new}, spans: {[(round(a - start, 3), round(b - start, 3)) for a, b in spans]}"))

    async def check_port(self, where, hand, slave, other, mid_read, script, began):
        for name, read in (("other client's read", other), ("mid-update client's read", mid_read)):
            if read is None:
                continue
            try:
                await asyncio.wait_for(read, 30)
                self.counts[f"{name} answered"] += 1
            except asyncio.TimeoutError:
                self.faults.append((f"the {name} did not end", where))
            except RuntimeError:
                self.counts[f"{name} failed"] += 1
        mine = [speed for frame, (_, _, speed) in zip(list(hand.modbus), list(hand.modbus_arrivals))
                if frame[0] == script.other_slave]
        if any(speed != script.other_rate for speed in mine):
            self.faults.append(("the mid-update client's requests went out at another bit rate",
                                f"{where}: {mine}, not {script.other_rate}"))
        # The update closed its client's port and let go of its own (a start that failed
        # leaves the client its port); the other clients' went with their reads.
        for _ in range(100):
            if not began or not hand.client_fds():
                break
            await asyncio.sleep(0.02)
        else:
            self.faults.append(("the port was not freed", f"{where}: {len(hand.client_fds())} descriptors"))
        if script.vanished:
            return
        fresh = self.z.PyModbusClient(hand.path, 115200, slave)
        for _ in range(3):
            try:
                if await asyncio.wait_for(fresh.get_finger_positions(slave), 30) == register_words(6):
                    return
            except (RuntimeError, asyncio.TimeoutError):
                pass
        self.faults.append(("a new client could not read the line afterwards", where))

    async def slot(self, road, k, round_, tmp):
        rng = random.Random(self.seed * 1000 + round_ * 10 + k)
        return await self.update(road, rng, tmp)

    async def run(self):
        z = self.z
        start = time.monotonic()
        warnings = StrayWarnings()
        logger = logging.getLogger("do_vereva_riv.zorel.device_ota")
        logger.addHandler(warnings)
        logging.getLogger(CLIENT_LOGGER).addHandler(self.hold)
        try:
            with tempfile.TemporaryDirectory() as tmp:
                round_ = 0
                # The firmware type is the process's, read when an update starts: the updates of
                # one road run side by side, the roads in turn.
                while self.started < self.budget and (self.seconds is None or time.monotonic() - start < self.seconds):
                    road = ("dfu", "ota")[round_ % 2]
                    z.init_config(z.ZorelFirmwareType.V2Standard if road == "dfu" else z.ZorelFirmwareType.V1Standard)
                    count = min(self.parallel, self.budget - self.started)
                    scripts = await asyncio.gather(*(self.slot(road, k, round_, tmp) for k in range(count)))
                    for script in scripts:
                        self.counts.update({f"{road} {k}": v for k, v in script.drawn.items()})
                    self.counts[f"{road} update"] += count
                    round_ += 1
        finally:
            logger.removeHandler(warnings)
            logging.getLogger(CLIENT_LOGGER).removeHandler(self.hold)
            z.init_config(z.ZorelFirmwareType.V1Touch)
        self.counts["update warnings"] = warnings.count
        self.counts["updates held up by a handler"] = self.hold.held
        return self

    def report(self, elapsed):
        lines = [f"seed {self.seed}: {self.started} updates, {elapsed:.1f} s, silence bound {self.silence:.1f} s"]
        for name, count in sorted(self.counts.items()):
            lines.append(f"  {name:<60} {count}")
        kinds = collections.Counter(what for what, _ in self.faults)
        lines.append(f"  {'faults':<60} {len(self.faults)}")
        for what, count in kinds.most_common():
            lines.append(f"    {what}: {count}")
        for what, detail in self.faults[:12]:
            lines.append(f"    - {what}: {str(detail)[:3000]}")
        return "\n".join(lines)


class StrayWarnings(logging.Handler):
    """Counts the update's warnings (bytes that are no answer, answers that do not hold)."""

    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        if record.levelno == logging.WARNING:
            self.count += 1


def replay_line(seed, args=""):
    return f".venv/bin/python tests/python/update_fuzz.py --seed {seed}{args}"


async def fuzz(seed, pb2, **options):
    return await Fuzz(seed, pb2, **options).run()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (default: drawn, and printed)")
    parser.add_argument("--updates", type=int, default=100, help="updates of the whole run (default 100)")
    parser.add_argument("--seconds", type=float, default=None, help="start no update after this long")
    parser.add_argument("--parallel", type=int, default=3, help="updates side by side, one hand each (default 3)")
    args = parser.parse_args()
    os.environ.setdefault(SILENCE_ENV, "300")
    os.environ.setdefault(OTA_PAUSE_ENV, "1")
    logging.getLogger("do_vereva_riv").addHandler(logging.NullHandler())  # the counts tell enough
    # The progress and state records a handler may hold the update up at: on before the import
    # (a logger's level is fixed at its first record).
    logging.getLogger(CLIENT_LOGGER).setLevel(logging.DEBUG)
    logging.getLogger("do_vereva_riv.zorel.device_ota").setLevel(logging.WARNING)
    from kit_frames import compile_schemas

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    start = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        pb2 = compile_schemas(tmp)[1]
        run = asyncio.run(fuzz(seed, pb2, updates=args.updates, seconds=args.seconds, parallel=args.parallel))
    print(run.report(time.monotonic() - start))
    if run.faults:
        extra = f" --updates {args.updates} --parallel {args.parallel}" + \
            (f" --seconds {args.seconds}" if args.seconds else "")
        print(f"replay: {SILENCE_ENV}={os.environ[SILENCE_ENV]} {replay_line(seed, extra)}")
    sys.exit(1 if run.faults else 0)


if __name__ == "__main__":
    main()
