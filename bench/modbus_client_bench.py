"""Latency of a six-register read of the hand through PyModbusClient, next to the same read
done with pymodbus' asynchronous client, against the fake hand on a pseudo-terminal.

The fake hand runs in a process of its own, so that neither client shares an interpreter
lock with it. Its own turnaround (request written to reply read, by a bare blocking loop) is
the floor that both clients stand on. The three are measured in alternating rounds, so that
a change in the machine's load touches all of them alike.

    .venv/bin/python bench/modbus_client_bench.py [--iterations N]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time
import tty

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


def summary(name, samples_s):
    us = sorted(s * 1e6 for s in samples_s)
    median = statistics.median(us)
    p99 = us[min(len(us) - 1, int(round(0.99 * (len(us) - 1))))]
    print(f"{name:<28} median {median:8.1f} us   p99 {p99:8.1f} us   (n={len(us)})")
    return median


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


async def measure(paths, iterations, warmup, rounds):
    subjects = {"fake hand turnaround": Bare(paths[0]), "PyModbusClient": Ours(paths[1]),
                "pymodbus AsyncModbusSerialClient": Pymodbus(paths[2])}
    await subjects["pymodbus AsyncModbusSerialClient"].client.connect()
    samples = {name: [] for name in subjects}
    try:
        for name, subject in subjects.items():
            for _ in range(warmup):
                await subject.read()
        for _ in range(rounds):
            for name, subject in subjects.items():
                for _ in range(iterations // rounds):
                    start = time.perf_counter()
                    await subject.read()
                    samples[name].append(time.perf_counter() - start)
    finally:
        for subject in subjects.values():
            subject.close()
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    hand = subprocess.Popen([sys.executable, "-c", HANDS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        paths = hand.stdout.readline().split()
        samples = asyncio.run(measure(paths, args.iterations, args.warmup, args.rounds))
        floor, mine, theirs = (summary(name, values) for name, values in samples.items())
        print(f"PyModbusClient above the turnaround: {mine - floor:.1f} us (target <= 100 us); "
              f"below pymodbus: {'yes' if mine < theirs else 'no'}")
    finally:
        hand.stdin.close()
        hand.wait(timeout=10)


if __name__ == "__main__":
    main()
