"""What a hand's read costs beside the other traffic of its line: a lone read, a read right
after a read of a silent slave on the same line, and a read right after a cancelled read.

The fake hand (slave 1; slave 2 of the line answers nothing) runs in a process of its own,
answering every read at once, or `--answer-ms` late. Each figure is the median and p90 of the
live slave's read time, in ms, over `--iterations` reads, measured in alternating rounds so that
the machine's load touches each alike:

- lone: reads of slave 1, one after another;
- beside a silent slave: each read of slave 1 made right after a read of slave 2 failed (three
  50 ms attempts);
- after a cancel: each read of slave 1 made right after a read of slave 1 cancelled 20 ms in
  (`asyncio.wait_for(..., 0.02)`), or of slave 2 (`--cancel-silent`).

    .venv/bin/python bench/shared_line_bench.py [--iterations N] [--rounds R] [--answer-ms MS]
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

HAND = f"""
import sys
sys.path.insert(0, {os.path.join(HERE, "..", "tests", "python")!r})
from fakes.fake_hand import FakeHand, Late
hand = FakeHand(slave_ids=(1,)).start()
hand.set_input(2000, [1, 2, 3, 4, 5, 6])
delay = float(sys.argv[1])
if delay:
    hand.default = Late(delay)
print(hand.path, flush=True)
sys.stdin.read()
hand.stop()
"""


def figures(name, samples):
    ms = sorted(s * 1e3 for s in samples)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    print(f"{name:<36} median {statistics.median(ms):8.1f} ms   p90 {p90:8.1f} ms   (n={len(ms)})")


async def timed_read(client):
    start = time.perf_counter()
    words = await client.get_finger_positions(1)
    assert words == [1, 2, 3, 4, 5, 6], words
    return time.perf_counter() - start


async def main(args):
    import logging

    logging.getLogger("do_vereva_riv").setLevel(logging.ERROR)  # the failed attempts are the point
    import do_vereva_riv as m

    hand = subprocess.Popen([sys.executable, "-c", HAND, str(args.answer_ms / 1000)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    path = hand.stdout.readline().strip()
    client = m.zorel.PyModbusClient(path, 115200, 1)
    cancelled_slave = 2 if args.cancel_silent else 1
    lone, beside, after_cancel = [], [], []
    try:
        await asyncio.sleep(1)  # no bound left from the opening
        for _ in range(args.rounds):
            for _ in range(args.iterations):
                lone.append(await timed_read(client))
            for _ in range(args.iterations):
                try:
                    await client.get_finger_positions(2)
                except RuntimeError:
                    pass
                beside.append(await timed_read(client))
            await asyncio.sleep(1)
            for _ in range(args.iterations):
                try:
                    await asyncio.wait_for(client.get_finger_positions(cancelled_slave), 0.02)
                except (asyncio.TimeoutError, RuntimeError):
                    pass
                after_cancel.append(await timed_read(client))
            await asyncio.sleep(1)
    finally:
        await m.zorel.modbus_close(client)
        hand.stdin.close()
        hand.wait()
    figures("lone", lone)
    figures("beside a silent slave", beside)
    figures(f"after a cancelled read of slave {cancelled_slave}", after_cancel)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=20, help="reads of each kind per round (20)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (3)")
    parser.add_argument("--answer-ms", type=float, default=0.0, help="how late the hand answers (0 ms)")
    parser.add_argument("--cancel-silent", action="store_true", help="cancel reads of the silent slave instead")
    args = parser.parse_args()
    # The real 50 ms attempt limit, whatever the shell says.
    for name in [n for n in os.environ if n.startswith("DO_VEREVA_RIV_TEST_")]:
        del os.environ[name]
    asyncio.run(main(args))
