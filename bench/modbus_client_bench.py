"""Latency of a six-register read of the hand through PyModbusClient, next to the same read
done with pymodbus' asynchronous client, against the fake hand on a pseudo-terminal.

The fake hand runs in a process of its own, so that neither client shares an interpreter
lock with it. Its own turnaround (request written to reply read, by a bare blocking loop) is
the floor that both clients stand on. The three are measured in alternating rounds, so that
a change in the machine's load touches all of them alike.

Targets: on a quiet machine PyModbusClient's median at most 65 us above the turnaround and
its p99 at or below pymodbus' p99; under load (--load busies every processor the bench may
run on with a spinning process for the run) its median below pymodbus' in every round.

A read that fails (a client's time-out when the load starves the fake hand) is counted, not
timed, and the run goes on; the counts are printed with the figures. A reply with the wrong
registers stops the run.

    .venv/bin/python bench/modbus_client_bench.py [--iterations N] [--rounds R] [--load [--spinners N]]

The processors the bench may run on are those of its CPU affinity (`taskset -c 0,1` gives it
two), not all the machine's; the spinners inherit that affinity. --spinners sets their number
in place of one per such processor.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time
import tty
from contextlib import contextmanager

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes import rtu  # noqa: E402

SLAVE, ADDRESS, COUNT = 1, 2000, 6
WORDS = [100, 200, 300, 400, 500, 600]

# Runs in the hands' process: one fake hand per subject (a port has one reader), served
# until stdin closes.
HANDS = f"""
import sys
sys.path.insert(0, {os.path.join(HERE, "..", "tests", "python")!r})
from fakes.fake_hand import FakeHand
hands = [FakeHand().start() for _ in range(3)]
for hand in hands:
    hand.set_input({ADDRESS}, {WORDS!r})
print(" ".join(hand.path for hand in hands), flush=True)
sys.stdin.read()
for hand in hands:
    hand.stop()
"""


QUIET_ABOVE_TURNAROUND_US = 65


def percentile(us, q):
    return us[min(len(us) - 1, int(round(q * (len(us) - 1))))]


def summary(name, samples_s, failures):
    us = sorted(s * 1e6 for s in samples_s)
    failed = f", {len(failures)} failed" if failures else ""
    if not us:
        print(f"{name:<34} no read succeeded{failed}")
        return float("nan"), float("nan")
    median = statistics.median(us)
    p99 = percentile(us, 0.99)
    print(f"{name:<34} median {median:8.1f} us   p99 {p99:8.1f} us   (n={len(us)}{failed})")
    return median, p99


def usable_processors():
    """How many processors this process may run on: its affinity, where the system has one."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity call on this system: every processor
        return os.cpu_count() or 1


def round_median(samples_s):
    return statistics.median(samples_s) * 1e6 if samples_s else float("nan")


@contextmanager
def busy_cores(count):
    """`count` spinning processes for the duration (none for 0)."""
    spinners = []
    for _ in range(count):
        spinners.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    try:
        yield
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()


class Bare:
    """Request and reply by blocking system calls on the port: the fake hand's own turnaround."""

    def __init__(self, path):
        self.request = rtu.read_request(SLAVE, rtu.READ_INPUT, ADDRESS, COUNT)
        self.expected = rtu.read_reply(SLAVE, rtu.READ_INPUT, WORDS)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    async def read(self):
        os.write(self.fd, self.request)
        reply = b""
        while len(reply) < len(self.expected):
            reply += os.read(self.fd, 64)
        assert reply == self.expected, reply

    def close(self):
        os.close(self.fd)


class Ours:
    def __init__(self, path):
        import do_vereva_riv

        self.client = do_vereva_riv.zorel.PyModbusClient(path, 115200, SLAVE)

    async def read(self):
        words = await self.client.get_finger_positions(SLAVE)
        assert words == WORDS, words

    def close(self):
        del self.client


class Pymodbus:
    def __init__(self, path):
        from pymodbus.client import AsyncModbusSerialClient

        self.client = AsyncModbusSerialClient(port=path, baudrate=115200, timeout=1, retries=0)

    async def read(self):
        result = await self.client.read_input_registers(ADDRESS, count=COUNT, device_id=SLAVE)
        assert result.registers == WORDS, result

    def close(self):
        self.client.close()


async def timed_read(subject, failures):
    """The read's time in seconds, or None when it failed (the failure is kept)."""
    start = time.perf_counter()
    try:
        await subject.read()
    except AssertionError:
        raise  # a wrong reply is a fault, not a slow read
    except Exception as e:  # noqa: BLE001 - each client fails a read in its own way
        failures.append(f"{type(e).__name__}: {e}")
        return None
    return time.perf_counter() - start


async def measure(paths, iterations, warmup, rounds):
    subjects = {"fake hand turnaround": Bare(paths[0]), "PyModbusClient": Ours(paths[1]),
                "pymodbus AsyncModbusSerialClient": Pymodbus(paths[2])}
    await subjects["pymodbus AsyncModbusSerialClient"].client.connect()
    samples = {name: [[] for _ in range(rounds)] for name in subjects}
    failures = {name: [] for name in subjects}
    try:
        for name, subject in subjects.items():
            for _ in range(warmup):
                await timed_read(subject, failures[name])
        for r in range(rounds):
            for name, subject in subjects.items():
                for _ in range(iterations // rounds):
                    elapsed = await timed_read(subject, failures[name])
                    if elapsed is not None:
                        samples[name][r].append(elapsed)
    finally:
        for subject in subjects.values():
            subject.close()
    return samples, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--load", action="store_true",
                        help="busy the processors with spinning processes for the run")
    parser.add_argument("--spinners", type=int, metavar="N",
                        help="with --load: N spinning processes (at least 1; default: one per processor "
                             "this process may run on, which is %d here)" % usable_processors())
    args = parser.parse_args()
    if args.spinners is not None and not args.load:
        parser.error("--spinners needs --load")
    if args.spinners is not None and args.spinners < 1:
        parser.error("--spinners must be at least 1")
    spinners = (args.spinners or usable_processors()) if args.load else 0

    hand = subprocess.Popen([sys.executable, "-c", HANDS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        paths = hand.stdout.readline().split()
        with busy_cores(spinners):
            samples, failures = asyncio.run(measure(paths, args.iterations, args.warmup, args.rounds))
        (floor, _), (mine, mine_p99), (theirs, theirs_p99) = (
            summary(name, [s for rnd in rounds for s in rnd], failures[name]) for name, rounds in samples.items())
        per_round = [(round_median(ours), round_median(pym))
                     for ours, pym in zip(samples["PyModbusClient"], samples["pymodbus AsyncModbusSerialClient"])]
        print("per round, PyModbusClient / pymodbus median: "
              + ", ".join(f"{o:.0f}/{p:.0f}" for o, p in per_round))
        for name, texts in failures.items():
            if texts:
                print(f"failed reads, {name}: {len(texts)} (first: {texts[0]})")
        ahead = sum(o < p for o, p in per_round)
        if args.load:
            print(f"under load ({spinners} spinning processes, {usable_processors()} processors to run on): "
                  f"median below pymodbus in {ahead} of {len(per_round)} rounds "
                  f"(target: every round): {'met' if ahead == len(per_round) else 'NOT met'}")
        else:
            above = mine - floor
            met = above <= QUIET_ABOVE_TURNAROUND_US and mine_p99 <= theirs_p99
            print(f"quiet: median {above:.1f} us above the turnaround (target <= {QUIET_ABOVE_TURNAROUND_US} us), "
                  f"p99 {mine_p99:.0f} us vs pymodbus {theirs_p99:.0f} us (target: at or below): "
                  f"{'met' if met else 'NOT met'}")
        if not any(failures.values()):
            print("failed reads: none")
    finally:
        hand.stdin.close()
        hand.wait(timeout=10)


if __name__ == "__main__":
    main()
