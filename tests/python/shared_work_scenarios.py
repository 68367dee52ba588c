"""What the shared-work tests run, each in a fresh interpreter (test_shared_work.py): scenarios
of workers held up in Python and of clients that share a line. Each is an async function that
raises AssertionError when the module fails it; nothing here needs pytest, so that any CPython
that loads the module can run them."""

import asyncio
import os
import threading
import time

import do_vereva_riv as m
from fakes.fake_hand import FakeHand
from kit_frames import kit_frame
from scenario_harness import interpreter_thread_states as thread_states

z = m.zorel

# A kit message that reaches the message-response callback (a dongle's).
MESSAGE = kit_frame(bytes([0x08, 1]), source=2, destination=1)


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

    async def hold():
        parser = m.MessageParser("kit-1", m.MsgType.Ulo)
        await parser.start_message_stream()
        parser.receive_data(MESSAGE)
        assert await asyncio.to_thread(entered.wait, 30), "the callback was never called"

    await every_hand_reads_while_held(blocking, release, hold, "the blocked callback")


async def every_hand_reads_while_held(callback, release, hold, what):
    """every_hand_reads_while(hold, what) with `callback` as the message-response callback,
    which holds on until `release` is set: set only once every read has completed."""
    m.set_msg_resp_callback(callback)
    try:
        await every_hand_reads_while(hold, what)
        assert not release.is_set()
    finally:
        release.set()
        m.set_msg_resp_callback(None)


async def every_hand_reads_while(hold, what):
    """Awaits `hold()`, which holds callbacks up in Python, then reads as many hands as there are
    workers (the clients take the workers in turn, so that some share a held-up one): every
    read completes meanwhile, with the hand's words."""
    hands = [FakeHand().start() for _ in range(workers())]
    try:
        for hand in hands:
            hand.set_input(2000, [1, 2, 3, 4, 5, 6])
        await hold()
        clients = [z.PyModbusClient(hand.path, 115200, 1) for hand in hands]
        reads = asyncio.gather(*(client.get_finger_positions(1) for client in clients))
        try:
            positions = await asyncio.wait_for(reads, 60)
        except asyncio.TimeoutError:
            raise AssertionError(f"a read waited for {what}") from None
        assert positions == [[1, 2, 3, 4, 5, 6]] * len(hands)
    finally:
        for hand in hands:
            hand.stop()


async def until(condition, limit, what):
    """Waits until `condition()` holds; fails with `what()` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what())
        await asyncio.sleep(0.01)


async def started_parsers(names):
    parsers = [m.MessageParser(name, m.MsgType.Ulo) for name in names]
    for parser in parsers:
        await parser.start_message_stream()
    return parsers


def os_threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


async def relief_episodes_leave_no_thread_state_behind():
    """Sixteen parsers whose callbacks take 50 ms, fed at once, round after round: spare threads
    relieve the held-up workers, end once idle, and give back their Python thread states: the
    interpreter's count of them is the same after every round."""
    delivered = []

    def slow(device_id, text):
        time.sleep(0.05)
        delivered.append(device_id)

    m.set_msg_resp_callback(slow)
    try:
        parsers = await started_parsers(f"kit-{i}" for i in range(16))
        await asyncio.sleep(0.5)
        quiet = os_threads()  # workers and watchers, no spare
        states = []
        for round_ in range(1, 5):
            for parser in parsers:
                parser.receive_data(MESSAGE)
            await until(lambda: len(delivered) == 16 * round_, 60, lambda: f"round {round_}: {len(delivered)} delivered")
            await until(lambda: os_threads() <= quiet, 60, lambda: f"round {round_}: the spare threads never ended")
            states.append(thread_states())
        assert len(set(states)) == 1, f"thread states after each round: {states}"
    finally:
        m.set_msg_resp_callback(None)


async def a_callback_gets_the_messages_of_the_parsers_it_feeds():
    """A message callback feeds 24 other parsers and waits for their messages: each comes while
    it waits, also those whose dispatch shares its worker (what the callback's worker was given
    while it was held up, by the callback itself too, goes to the spare that relieves it)."""
    others = [f"other-{i}" for i in range(24)]
    got, outcome = set(), {}
    change = threading.Condition()

    def on_message(device_id, text):
        with change:
            got.add(device_id)
            change.notify_all()
        if device_id == "feeder":
            for parser in other_parsers:
                parser.receive_data(MESSAGE)
            with change:
                change.wait_for(lambda: got.issuperset(others), timeout=20)
                outcome["came"] = len(got.intersection(others))

    m.set_msg_resp_callback(on_message)
    try:
        feeder, *other_parsers = await started_parsers(["feeder", *others])
        feeder.receive_data(MESSAGE)
        await until(lambda: "came" in outcome, 60, lambda: "the feeding callback never returned")
        assert outcome["came"] == len(others), f"{outcome['came']} of 24 messages came while the callback waited"
    finally:
        m.set_msg_resp_callback(None)


HELD = 16


async def reads_go_on_while_more_callbacks_than_workers_are_held():
    """Sixteen message callbacks held in Python at once, more than there are workers: every one
    is entered, and reads of as many hands as there are workers complete meanwhile."""
    entered, release = [], threading.Event()

    def held(device_id, text):
        entered.append(device_id)
        release.wait(120)

    async def hold():
        for parser in await started_parsers(f"kit-{i}" for i in range(HELD)):
            parser.receive_data(MESSAGE)
        await until(lambda: len(entered) == HELD, 60, lambda: f"{len(entered)} of {HELD} callbacks entered at once")

    await every_hand_reads_while_held(held, release, hold, "the held callbacks")


async def parsers_started_in_turn_spread_over_every_worker():
    """Twice as many parsers as workers, started one after another, one message each: their
    callbacks run on at least as many threads as there are workers, as every worker's context
    has dispatches of its own (a start took two turns of the round robin, and every dispatch
    landed on every second worker: half of them, or one of two)."""
    threads = {}
    m.set_msg_resp_callback(lambda device_id, text: threads.setdefault(device_id, threading.get_native_id()))
    try:
        count = 2 * workers()
        for parser in await started_parsers(f"kit-{i}" for i in range(count)):
            parser.receive_data(MESSAGE)
        await until(lambda: len(threads) == count, 60, lambda: f"{len(threads)} of {count} messages delivered")
        assert len(set(threads.values())) >= workers(), f"{workers()} workers, callbacks on threads {threads}"
    finally:
        m.set_msg_resp_callback(None)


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
