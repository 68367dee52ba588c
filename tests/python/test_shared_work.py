"""The module's workers share their work: a worker held up inside a Python call delays only the
task that made the call (a spare thread takes over the rest of its work), and the calls of
several clients of one line reach the wire in the order they were made, whichever workers run
their jobs.

Each scenario runs in a fresh interpreter, once with every processor this process may use (a
worker per processor) and once pinned to one processor (the fewest workers: two), since the
worker count follows the processors when the runtime is built."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import do_vereva_riv as m
from fakes.fake_hand import FakeHand
from kit_frames import kit_frame

z = m.zorel

HERE = os.path.dirname(os.path.abspath(__file__))
PROCESSORS = {"all-processors": None, "one-processor": 1}


def run_scenario(name, processors, timeout=120):
    """Runs `name` of this file in a fresh interpreter limited to `processors` (None: all this
    process may use); its assertion, if any, is the failure."""
    cpus = sorted(os.sched_getaffinity(0))
    pin = None if processors is None else set(cpus[:processors])
    code = textwrap.dedent(f"""
        import asyncio, os, sys
        if {pin!r} is not None:
            os.sched_setaffinity(0, {pin!r})
        sys.path.insert(0, {HERE!r})
        import test_shared_work
        asyncio.run(test_shared_work.{name}())
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=HERE)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr


def workers():
    """The bridge runtime's worker count in this process (what the module reads)."""
    return max(2, len(os.sched_getaffinity(0)))


async def reads_go_on_while_a_callback_blocks():
    """A message-response callback blocks its worker; reads of as many hands as there are
    workers all complete meanwhile. (The clients take the workers in turn, so one of them
    shares the blocked worker: without relief it waited for the callback.)"""
    entered, release = threading.Event(), threading.Event()

    def blocking(device_id, text):
        entered.set()
        release.wait(60)

    hands = [FakeHand().start() for _ in range(workers())]
    m.set_msg_resp_callback(blocking)
    try:
        for hand in hands:
            hand.set_input(2000, [1, 2, 3, 4, 5, 6])
        parser = m.MessageParser("kit-1", m.MsgType.Ulo)
        await parser.start_message_stream()
        parser.receive_data(kit_frame(bytes([0x08, 1]), source=2, destination=1))  # a dongle message
        assert await asyncio.to_thread(entered.wait, 30), "the callback was never called"
        clients = [z.PyModbusClient(hand.path, 115200, 1) for hand in hands]
        reads = asyncio.gather(*(client.get_finger_positions(1) for client in clients))
        try:
            positions = await asyncio.wait_for(reads, 30)
        except asyncio.TimeoutError:
            raise AssertionError("a read waited for the blocked callback") from None
        assert positions == [[1, 2, 3, 4, 5, 6]] * len(hands)
        assert not release.is_set()
    finally:
        release.set()
        m.set_msg_resp_callback(None)
        for hand in hands:
            hand.stop()


ROUNDS = 100


async def clients_of_one_line_keep_call_order():
    """Three clients of one hand, each called in turn in one step of the loop with a rising
    position: the writes reach the wire in the order of the calls, round after round."""
    with FakeHand() as hand:
        clients = [z.PyModbusClient(hand.path, 115200, 1) for _ in range(3)]
        out_of_order = []
        for round_ in range(ROUNDS):
            values = [3 * round_ + k for k in range(3)]
            start = len(hand.requests)
            await asyncio.wait_for(asyncio.gather(*(client.set_finger_position(1, z.FingerId.Index, value)
                                                    for client, value in zip(clients, values))), 30)
            written = [r.value for r in hand.requests[start:]]
            if written != values:
                out_of_order.append((values, written))
        assert out_of_order == [], f"{len(out_of_order)} of {ROUNDS} rounds out of order: {out_of_order[:3]}"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("processors", PROCESSORS.values(), ids=PROCESSORS.keys())
@pytest.mark.parametrize("scenario", ["reads_go_on_while_a_callback_blocks", "clients_of_one_line_keep_call_order"])
def test_shared_work(scenario, processors):
    run_scenario(scenario, processors)
