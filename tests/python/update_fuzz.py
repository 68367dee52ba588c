"""A seeded scenario fuzz of the hand's firmware update, both roads: the DFU road of V2 hands
and the OTA road of V1 hands, through the real module and the project's fake bootloader on
pseudo-terminals. For every request of an update (the write that enters the update mode
included) the fake draws how it answers: as the model hand does, or mutated (a bad checksum, a
wrong command, a wrong length), late, split into pieces with pauses, doubled, behind or between
stray bytes, not at all, or not at all while a stray byte keeps coming, more often than the
silence bound. Sometimes another client of the line reads while the update runs.

What must hold, for every update:
- An update whose start succeeded ends with exactly one final state (Completed or Aborted, as
  the state callable reports it), the last state reported; a start that failed reports none.
- It ends within the silence bound (and room for a loaded machine) after the fake's last
  answer or the last request it read: stray bytes keep no update alive.
- Completed only once the fake has written the hand's confirmation in answer to a request the
  update sent: on the DFU road a whole Transfer Done answer (with a checksum that holds) to a
  Transfer Done request, on the OTA road the answer "updated" to the last chunk.
- Afterwards the port is free: the module holds no descriptor on it, and a new client reads the
  hand (back in its application) through it; the other client's read has ended.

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

from fakes import rtu  # noqa: E402
from fakes.fake_bootloader import (  # noqa: E402
    MODEL, TRANSFER_DONE, FakeBootloader, crc32_words, hand_frame, hand_frame_length, register_words)

SILENCE_ENV = "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS"
OTA_PAUSE_ENV = "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS"
Starting, Started, Transfer, Completed, Aborted = 1, 2, 3, 4, 5
FINAL = (Completed, Aborted)
OTA_DATA, OTA_UPDATED = 3, 6  # the OTA command that carries a chunk; the status "updated"
ENTER = "enter"
# Slave ids of the updates (the module keeps one update record per slave id, process-wide).
SLAVES = range(150, 248)

# How the fake answers a request of the update, by weight.
ANSWERS = {"model": 46, "bad-checksum": 5, "wrong-command": 5, "wrong-length": 5, "late": 8, "split": 8,
           "doubled": 6, "stray": 10, "silent": 3, "babble": 2}
# And the write that enters the update mode (unretried, 1 s limit): late within its limit, or
# later, or never.
ENTER_ANSWERS = {"model": 90, "late": 5, "beyond": 3, "silent": 2}
# Bytes no answer starts with, and false starts of frames (the DFU reader's test table has more).
DFU_STRAYS = [b"\x17", b"\x00\x00", b"\xa5", b"\xa5\x00\xff", b"\xa5\x00\x00", b"\xa5\x0d\x01\xf2",
              b"\xa5\x01\x40\xf2", b"\x17\xa5\x01\x3c\xf3\x00"]
OTA_STRAYS = [b"\x17", b"\x00\x00", b"H", b"HtW", b"HtWK\x02\x03", b"HtWK\x03\x02\x00\x40\x01"]


class Babble(bytes):
    """A stray byte of a babbling line (the fake's writes tell it from an answer)."""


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


class Script:
    """One update's fake hand policy: draws how each request is answered and logs the fake's
    requests and writes (on the fake's thread)."""

    def __init__(self, hand, rng, silence, pb2):
        self.hand, self.rng, self.silence, self.pb2 = hand, rng, silence, pb2
        self.drawn = collections.Counter()
        self.course = []  # (request key, how it was answered)
        self.writes = []  # (time right before the write, key, bytes)
        self.activity = time.monotonic()  # the fake's last request read or answer written
        self._lock = threading.Lock()
        hand.policy = self.policy
        hand.on_write = self.on_write

    def on_write(self, key, data):
        now = time.monotonic()
        with self._lock:
            self.writes.append((now, key, bytes(data)))
            if not isinstance(data, Babble):
                self.activity = now

    def policy(self, key, frame, answers):
        rng = self.rng
        with self._lock:
            self.activity = time.monotonic()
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
                pieces += [rng.choice(strays)] * rng.randrange(0, 2) + [answer]
            return pieces + [rng.choice(strays)] * rng.randrange(0, 2)
        if how == "babble":
            # A byte every third of the silence bound, for far longer than the bound (and than
            # the room an update has to end after the last answer).
            return [Babble(b"\x17"), self.silence / 3] * 80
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
        with self._lock:
            if self.hand.mode == "dfu":
                stream = b"".join(d for t, key, d in self.writes if key == TRANSFER_DONE and t <= before)
                return any(command == TRANSFER_DONE for command, _ in dfu_frames(stream))
            stream = b"".join(d for t, key, d in self.writes if key == OTA_DATA and t <= before)
        return OTA_UPDATED in ota_statuses(stream, self.pb2)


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


def ota_file(data, size):
    trailer = bytearray(20)
    trailer[2:4] = size.to_bytes(2, "big")
    trailer[10:12] = (5).to_bytes(2, "big")
    trailer[18:20] = (0x1234).to_bytes(2, "big")
    return data + bytes(trailer)


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


class Fuzz:
    def __init__(self, seed, pb2, updates=20, seconds=None, parallel=3):
        import do_vereva_riv as m

        self.m, self.z = m, m.zorel
        self.seed, self.pb2, self.budget, self.seconds, self.parallel = seed, pb2, updates, seconds, parallel
        self.silence = int(os.environ[SILENCE_ENV]) / 1000
        self.counts = collections.Counter()
        self.faults = []
        self.started = 0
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
        else:
            size = rng.randint(500, 1100)
            data = ota_file(pattern(size, n), size)
        path = os.path.join(tmp, f"fw{n}.bin")
        with open(path, "wb") as f:
            f.write(data)
        with FakeBootloader(road, pb2=self.pb2, device_id=rng.choice((slave, 1, 0x21))) as hand:
            script = Script(hand, rng, self.silence, self.pb2)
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
            hand.hush()
            hand.restart()
            await self.check_port(where, hand, slave, other, began)
        return script

    async def await_end(self, where, script, states):
        # The end must come within the silence bound after the fake's last answer or request;
        # the rest is room for a loaded machine (the partial frame's quiet, late wake-ups).
        room = 3 * self.silence + 3.0
        while states.final() is None:
            if time.monotonic() - script.activity > room:
                self.faults.append(("an update did not end within the silence bound",
                                    f"{where}: {time.monotonic() - script.activity:.1f} s after the fake's last "
                                    f"answer, states {states.values()}"))
                script.hand.hush()  # stops a babble: the update may end now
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

    async def check_port(self, where, hand, slave, other, began):
        if other is not None:
            try:
                await asyncio.wait_for(other, 30)
                self.counts["other client's read answered"] += 1
            except asyncio.TimeoutError:
                self.faults.append(("the other client's read did not end", where))
            except RuntimeError:
                self.counts["other client's read failed"] += 1
        # The update closed its client's port and let go of its own (a start that failed
        # leaves the client its port); the other client's went with its read.
        for _ in range(100):
            if not began or not hand.client_fds():
                break
            await asyncio.sleep(0.02)
        else:
            self.faults.append(("the port was not freed", f"{where}: {len(hand.client_fds())} descriptors"))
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
            z.init_config(z.ZorelFirmwareType.V1Touch)
        self.counts["update warnings"] = warnings.count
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
            lines.append(f"    - {what}: {detail}")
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
