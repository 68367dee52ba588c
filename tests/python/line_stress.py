"""A stress of hand clients that share serial lines, against fake hands that fall silent and
answer late at random: random reads, writes, cancels, closes and firmware update starts, some
of one client made together in one step of the loop. Every call must end, no read may return
words other than its own block's (every register of every slave holds a word of its own), and
each line must serve a call afterwards.

The fake hands run in a process of their own, so that the interpreter lock of the clients'
loop cannot hold them up: a late answer comes when its hand means it to, counted from the
request's arrival, and one that the hand's thread would write later than the top of its
lateness after the request went out (after the hand's last look at the line without it) is
dropped instead, so that a loaded machine cannot make it later than that.

The test suite runs a short stress (test_zorel_client.py). Run on its own, this file makes a
longer one and prints its counts; by default eight hands, one client each, 16000 reads and no
other calls, each answer late by 150 to 450 ms with probability 0.03, none silent:

    .venv/bin/python tests/python/line_stress.py --lines 8 --reads 16000 --late 0.03 --lateness 0.15 0.45
    .venv/bin/python tests/python/line_stress.py --lines 2 --clients 2 4 --ops all --silent 0.03 --reads 4000

The firmware update starts need the hand's silence bound shortened: the update holds the line
until it gives up on a hand that never answers its frames (DO_VEREVA_RIV_TEST_DFU_SILENCE_MS,
set by this file's main to 300 ms unless it is set)."""

import argparse
import asyncio
import collections
import json
import logging
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SLAVES = (1, 2)
# Every register holds a word made of its slave and its address, below 32768 so that signed
# and unsigned reads of it agree.
FIRST_REGISTER = 900


def word(slave, register):
    return (slave - 1) * 16384 + register - FIRST_REGISTER


# The reads: six-word blocks at different addresses (input registers, and the V1 factory
# tables in holding registers), so an answer that crossed shows in its words.
def _reads(z):
    level = z.ForceLevel
    return [
        (lambda c, s: c.get_finger_positions(s), 2000),
        (lambda c, s: c.get_finger_speeds(s), 2006),
        (lambda c, s: c.get_finger_currents(s), 2012),
        (lambda c, s: c.get_motor_state(s), 2018),
        (lambda c, s: c.factory_get_stall_durations(s), 936),
        (lambda c, s: c.factory_get_stall_currents(s, level.Small), 960),
        (lambda c, s: c.factory_get_stall_currents(s, level.Full), 972),
        (lambda c, s: c.factory_get_finger_pwms(s, level.Normal), 948),
    ]


# Runs in the hands' process: one fake hand per line, each drawing a fault for every request,
# until stdin says "calm" (every later request answered at once) and then closes.
HANDS = textwrap.dedent("""
    import json, random, sys
    sys.path.insert(0, {here!r})
    from fakes.fake_hand import FakeHand, Late, Normal, Silent
    from line_stress import SLAVES, word

    config = json.loads(sys.argv[1])
    counts = {{"late": 0, "silent": 0}}

    def policy(rng):
        def draw(request):
            x = rng.random()
            if x < config["late"]:
                counts["late"] += 1
                return Late(rng.uniform(*config["lateness"]))
            if x < config["late"] + config["silent"]:
                counts["silent"] += 1
                return Silent()
            return Normal()
        return draw

    hands = []
    for n in range(config["lines"]):
        hand = FakeHand(slave_ids=SLAVES)
        for slave in SLAVES:
            for first, count in ((900, 100), (2000, 24)):
                words = [word(slave, r) for r in range(first, first + count)]
                hand.set_holding(first, words, slave)
                hand.set_input(first, words, slave)
        hand.default = policy(random.Random(config["seed"] * 1000 + n))
        hand.late_limit = config["lateness"][1]
        # The limit counts from the fake's last look at the line without the request: from its
        # sending at the earliest, as the late-reply bound does, however late the hand read it.
        hand.look_every = 0.005
        hands.append(hand.start())
    print(json.dumps([hand.path for hand in hands]), flush=True)
    for line in sys.stdin:
        for hand in hands:
            hand.default = Normal()
        print("calm", flush=True)
    counts["dropped"] = sum(hand.late_dropped for hand in hands)
    for hand in hands:
        hand.stop()
    print(json.dumps(counts), flush=True)
""").format(here=HERE)


class Hands:
    """The fake hands' process."""

    def __init__(self, config):
        self._proc = subprocess.Popen([sys.executable, "-c", HANDS, json.dumps(config)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.paths = json.loads(self._proc.stdout.readline())

    def calm(self):
        self._proc.stdin.write("calm\n")
        self._proc.stdin.flush()
        assert self._proc.stdout.readline().strip() == "calm"

    def close(self):
        """Stops the hands; returns their counts."""
        out, _ = self._proc.communicate(timeout=30)
        return json.loads(out.strip().splitlines()[-1])


class Tally:
    def __init__(self):
        self.counts = collections.Counter()
        self.wrong = []  # (block address, slave, words)
        self.hung = []  # calls that did not end
        self.crashed = []  # broken invariants
        self.updates = []  # the state calls of each started update
        self.failures = collections.Counter()  # the texts of the calls that failed


class AttemptTimeouts(logging.Handler):
    """Counts the attempts that timed out (the client's warnings)."""

    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        if record.getMessage().endswith(("timeout, retry 0/3", "timeout, retry 1/3", "timeout, retry 2/3")):
            self.count += 1


def ota_image(tmp):
    """An image for the V1 update road: 600 bytes and the firmware information."""
    trailer = bytearray(20)
    trailer[2:4] = (600).to_bytes(2, "big")
    path = os.path.join(tmp, "fw.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 2 + bytes(88) + bytes(trailer))
    return path


async def stress(seed, lines=1, clients=(2, 4), reads=200, ops="all", late=0.05, lateness=(0.15, 0.40),
                 silent=0.03, call_limit=20.0):
    """Runs the stress; returns its Tally. `clients` is the range of clients per line (drawn
    per line), `reads` the number of reads of the whole run."""
    import do_vereva_riv as m

    z = m.zorel
    z.init_config(z.ZorelFirmwareType.V1Touch)
    rng = random.Random(seed)
    blocks = _reads(z)
    tally = Tally()
    config = {"seed": seed, "lines": lines, "late": late, "lateness": list(lateness), "silent": silent}
    hands = Hands(config)
    tmp = tempfile.TemporaryDirectory()
    image = ota_image(tmp.name)
    weights = {"read": 70, "write": 10, "cancel": 8, "close": 3, "update": 3, "together": 3} if ops == "all" \
        else {"read": 1}
    names, cum = list(weights), list(weights.values())
    remaining = [reads]

    async def ended(future, what):
        """The call's outcome: its value, or the exception it raised; a call that has not ended
        within the limit is counted as hung (and then cancelled)."""
        done, _ = await asyncio.wait({future}, timeout=call_limit)
        if not done:
            tally.hung.append(what)
            future.cancel()
            return asyncio.CancelledError()
        if future.cancelled():
            return asyncio.CancelledError()
        error = future.exception()
        if isinstance(error, m.AsyncJobCrashed):
            tally.crashed.append(f"{what}: {error}")
        return error if error is not None else future.result()

    def check_read(address, slave, outcome, what="read"):
        if isinstance(outcome, BaseException):
            tally.counts[f"{what} failed" if isinstance(outcome, Exception) else f"{what} cancelled"] += 1
            if isinstance(outcome, Exception):
                tally.failures[str(outcome)] += 1
            return
        tally.counts[f"{what} answered"] += 1
        if outcome != [word(slave, r) for r in range(address, address + 6)]:
            tally.wrong.append((address, slave, outcome))

    def update_start(client, slave):
        states = []
        tally.updates.append(states)
        return client.start_dfu(slave, image, 0, lambda s, v: states.append(v), None)

    async def client_run(path):
        client = z.PyModbusClient(path, 115200, rng.choice(SLAVES))
        while remaining[0] > 0:
            op = rng.choices(names, cum)[0]
            slave = rng.choice(SLAVES)
            read, address = rng.choice(blocks)
            if op == "read":
                remaining[0] -= 1
                check_read(address, slave, await ended(read(client, slave), "read"))
            elif op == "write":
                values = [rng.randrange(1000) for _ in range(6)]
                outcome = await ended(client.set_finger_positions(slave, values), "write")
                tally.counts["write " + ("failed" if isinstance(outcome, BaseException) else "done")] += 1
            elif op == "cancel":
                remaining[0] -= 1
                future = read(client, slave)
                await asyncio.sleep(rng.uniform(0, 0.1))
                future.cancel()
                check_read(address, slave, await ended(future, "cancelled read"), "cancelled read")
            elif op in ("close", "update"):
                future = z.modbus_close(client) if op == "close" else update_start(client, slave)
                outcome = await ended(future, op)
                tally.counts[op + (" failed" if isinstance(outcome, BaseException) else " done")] += 1
                client = z.PyModbusClient(path, 115200, rng.choice(SLAVES))
            else:  # a close, an update start and a read of one client, in one step
                order = rng.sample(["close", "update", "read"], 3)
                make = {"close": lambda: z.modbus_close(client), "update": lambda: update_start(client, slave),
                        "read": lambda: read(client, slave)}
                futures = {name: make[name]() for name in order}
                outcomes = {name: await ended(future, "together: " + name) for name, future in futures.items()}
                check_read(address, slave, outcomes["read"], "together read")
                tally.counts["together"] += 1
                client = z.PyModbusClient(path, 115200, rng.choice(SLAVES))

    timeouts = AttemptTimeouts()
    ctx_logger = logging.getLogger("do_vereva_riv.modbus.modbus_ctx")
    ctx_logger.addHandler(timeouts)
    try:
        per_line = [rng.randint(*clients) for _ in hands.paths]
        await asyncio.gather(*(client_run(path) for path, n in zip(hands.paths, per_line) for _ in range(n)))
        # Afterwards: the hands answer at once again, and every line serves a new client (a
        # read that a loaded machine times out is made again, a few times).
        hands.calm()
        for path in hands.paths:
            client = z.PyModbusClient(path, 115200, 1)
            for read, address in blocks:
                for _ in range(5):
                    outcome = await ended(read(client, 1), "final read")
                    if not isinstance(outcome, Exception):
                        break
                check_read(address, 1, outcome, "final read")
        tally.counts.update({"line": len(hands.paths), "client": sum(per_line)})
    finally:
        ctx_logger.removeHandler(timeouts)
        hand_counts = hands.close()
        tmp.cleanup()
    tally.counts["attempt timed out"] = timeouts.count
    tally.counts.update({"late answer drawn": hand_counts["late"], "silence drawn": hand_counts["silent"],
                         "late answer dropped as later than its top": hand_counts["dropped"]})
    return tally


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None, help="the run's seed (default: drawn, and printed)")
    parser.add_argument("--lines", type=int, default=8, help="lines, one fake hand (slaves 1 and 2) each")
    parser.add_argument("--clients", type=int, nargs=2, default=(1, 1), metavar=("LEAST", "MOST"),
                        help="clients per line, drawn per line")
    parser.add_argument("--reads", type=int, default=16000, help="reads of the whole run")
    parser.add_argument("--ops", choices=("all", "reads"), default="reads",
                        help="reads only, or with writes, cancels, closes and update starts")
    parser.add_argument("--late", type=float, default=0.03, help="the probability of a late answer")
    parser.add_argument("--lateness", type=float, nargs=2, default=(0.15, 0.45), metavar=("LEAST", "MOST"),
                        help="how late, in seconds from the request")
    parser.add_argument("--silent", type=float, default=0.0, help="the probability of no answer")
    args = parser.parse_args()
    logging.getLogger("do_vereva_riv").addHandler(logging.NullHandler())  # the counts tell enough
    os.environ.setdefault("DO_VEREVA_RIV_TEST_DFU_SILENCE_MS", "300")
    os.environ.setdefault("DO_VEREVA_RIV_TEST_OTA_PAUSE_MS", "1")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    start = time.monotonic()
    tally = asyncio.run(stress(seed, lines=args.lines, clients=tuple(args.clients), reads=args.reads, ops=args.ops,
                               late=args.late, lateness=tuple(args.lateness), silent=args.silent))
    print(f"seed {seed}, {time.monotonic() - start:.1f} s")
    for name, count in sorted(tally.counts.items()):
        print(f"  {name:<45} {count}")
    for text, count in tally.failures.most_common(5):
        print(f"  failed: {text} ({count})")
    print(f"  {'wrong values':<45} {len(tally.wrong)}  {tally.wrong[:5]}")
    print(f"  {'calls that did not end':<45} {len(tally.hung)}  {tally.hung[:5]}")
    print(f"  {'broken invariants':<45} {len(tally.crashed)}  {tally.crashed[:5]}")
    sys.exit(1 if tally.wrong or tally.hung or tally.crashed else 0)


if __name__ == "__main__":
    main()
