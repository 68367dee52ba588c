"""The hand's firmware update end to end against a fake bootloader on a pseudo-terminal:
frames on the wire, state and progress callbacks, how every update ends and frees its port
and its slave, failed starts, and the callables' faults.

The per-slave update registry is process-wide, so each test updates slave ids of its own.
The hand's silence bound (30 s) is set for the session through its test-only variable
(conftest.py): 10 s, far more than a loaded machine can delay an answer; the tests that wait
for the bound itself run in a process of their own where it is 0.4 s. An update whose end is
not what a test is about ends when its hand goes away. The OTA road's two 200 ms pauses, which
give a real hand time to get ready, are 1 ms through a variable of the same kind, but in the
tests that check them."""

import asyncio
import ctypes
import itertools
import json
import logging
import os
import random
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_bootloader import (MODEL, TRANSFER_DATA, VANISH, FakeBootloader, Noise, crc32_words, dfu_frame,
                                   line_speed, register_words, split)
from hand_support import CLIENT, records  # noqa: F401  (also opens the hand's loggers)

z = m.zorel
OTA = "do_vereva_riv.zorel.device_ota"
SILENCE_ENV = "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS"
SHORT_SILENCE_MS = 400
OTA_PAUSE_ENV = "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS"
# Run in a process of their own (conftest.py): the bound the test waits for, and the OTA
# road's pauses as a real hand gets them or longer ones.
SHORT_SILENCE = pytest.mark.limits(**{SILENCE_ENV: SHORT_SILENCE_MS})
REAL_PAUSES = pytest.mark.limits(**{OTA_PAUSE_ENV: None})
LONG_PAUSES = pytest.mark.limits(**{OTA_PAUSE_ENV: 500})
pytestmark = pytest.mark.timeout(30)

Starting, Started, Transfer, Completed, Aborted = 1, 2, 3, 4, 5
_dfu_slaves = itertools.count(100)  # the DFU road: any id
_ota_low_slaves = itertools.count(2)  # the OTA road below 10: frames to module 2
_ota_high_slaves = itertools.count(40)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def silence_text(awaited):
    return f"no answer from the hand for {SHORT_SILENCE_MS / 1000:.1f} s while waiting for {awaited}"


@pytest.fixture(scope="session")
def zorel_pb2(tmp_path_factory):
    from kit_frames import compile_schemas

    return compile_schemas(tmp_path_factory.mktemp("zpb2"))[1]


@pytest.fixture
def v2():
    z.init_config(z.ZorelFirmwareType.V2Standard)
    yield
    z.init_config(z.ZorelFirmwareType.V1Touch)


@pytest.fixture
def v1():
    z.init_config(z.ZorelFirmwareType.V1Standard)
    yield
    z.init_config(z.ZorelFirmwareType.V1Touch)


class Calls:
    """Records the calls of a callable made on the update's worker threads."""

    def __init__(self, fail=False, delay=0.0, then=None):
        self.calls = []
        self.times = []  # time.monotonic() of each call
        self.threads = set()
        self.fail = fail
        self.delay = delay
        self.then = then  # called with each value once it is recorded
        self._lock = threading.Lock()

    def __call__(self, slave_id, value):
        if self.delay:
            time.sleep(self.delay)
        with self._lock:
            self.calls.append((slave_id, value))
            self.times.append(time.monotonic())
            self.threads.add(threading.get_ident())
        if self.then is not None:
            self.then(value)
        if self.fail:
            raise ValueError("boom")

    def time_of(self, value):
        with self._lock:
            return next(t for (_, v), t in zip(self.calls, self.times) if v == value)

    def values(self):
        with self._lock:
            return [v for _, v in self.calls]

    async def wait(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.values()):
                return
            await asyncio.sleep(0.005)
        raise TimeoutError(f"calls so far: {self.values()}")

    async def ended(self):
        """Waits for the update's final state (the silence bound included)."""
        bound = int(os.environ[SILENCE_ENV]) / 1000
        await self.wait(lambda v: Completed in v or Aborted in v, timeout=5.0 + bound)


async def eventually(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


def image_file(tmp_path, data, name="fw.bin"):
    path = tmp_path / name
    path.write_bytes(bytes(data))
    return str(path)


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def client_fds(hand):
    return hand.client_fds()


_NEW = object()


async def start(hand, slave, path, wait_secs=0, state=_NEW, progress=_NEW):
    client = z.PyModbusClient(hand.path, 115200, slave)
    state = Calls() if state is _NEW else state
    progress = Calls() if progress is _NEW else progress
    result = await asyncio.wait_for(client.start_dfu(slave, path, wait_secs, state, progress), 10)
    return client, state, progress, result


async def retry_completes(hand, slave, path):
    """A later update of the same slave, by a new client on the hand's port, runs to the end."""
    hand.restart()
    done_before = len(hand.raw_frames())
    open_before = set(client_fds(hand))  # other clients' Modbus ports may be open
    _, state, _, result = await start(hand, slave, path)
    assert result == ()
    await state.ended()
    assert state.values() == [Starting, Started, Transfer, Completed]
    assert len(hand.raw_frames()) > done_before
    assert set(client_fds(hand)) <= open_before


# ---- the DFU road (V2 hands) ----


def test_fake_crc_matches_known_values():
    # The fake's own CRC is the hand's reference in the tests below.
    assert crc32_words(b"abc") == 0xE1208697
    assert crc32_words(b"abcd") == 0xA62F1C36


async def test_dfu_normal_exchange(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    image = pattern(150)
    path = image_file(tmp_path, image)
    # The hand answers as device 0x21: Transfer Done goes to the id of the answer it follows.
    with FakeBootloader("dfu", device_id=0x21) as hand:
        client, state, progress, result = await start(hand, slave, path, wait_secs=3600)
        assert result == ()
        await state.ended()
        await progress.wait(lambda v: len(v) == 2)
        frames = hand.raw_frames()
        assert hand.modbus == [rtu.write_single_request(slave, 900, 1)]
        assert hand.crc_ok is True and bytes(hand.image) == image
        # The update let go of the port: a new client gets every reply, on its first attempt.
        assert client_fds(hand) == []
        fresh = z.PyModbusClient(hand.path, 115200, slave)
        assert await asyncio.wait_for(fresh.get_finger_positions(slave), 10) == register_words(6)
        assert len(hand.modbus) == 2
        # The update left the starting client's Modbus link closed.
        with pytest.raises(RuntimeError, match=r"^Error getting sku type: "):
            await asyncio.wait_for(client.get_sku_type(slave), 10)

    start_frame = frames[1]
    assert start_frame[:7] == bytes([0xA5, slave, 0x07, 0xF1, 0x00, 0x00, 0x96]) and len(start_frame) == 11
    assert start_frame[-1] == sum(start_frame[:-1]) & 0xFF
    assert frames[0] == dfu_frame(slave, 0xF0)
    assert frames[2:] == [
        dfu_frame(slave, 0xF2, bytes([0, 0, 0]) + image[0:60]),
        dfu_frame(slave, 0xF2, bytes([0, 0, 60]) + image[60:120]),
        dfu_frame(slave, 0xF2, bytes([0, 0, 120]) + image[120:150]),
        dfu_frame(0x21, 0xF3, crc32_words(image).to_bytes(4, "big")),
    ]
    assert state.values() == [Starting, Started, Transfer, Completed]
    assert all(type(v) is int for v in state.values()) and {s for s, _ in state.calls} == {slave}
    assert progress.values() == [pytest.approx(f32(120 / 150), rel=1e-7), 1.0]
    assert all(type(v) is float for v in progress.values())
    assert z.DfuState(state.values()[1]) == z.DfuState.Started
    assert f"start_dfu for slave[{slave}]" in records(caplog, OTA, logging.INFO)
    assert "Send Transfer Done" in records(caplog, OTA, logging.INFO)
    assert "DFU progress: 80.00%" in records(caplog, CLIENT, logging.DEBUG)
    assert "DFU state: Completed" in records(caplog, CLIENT, logging.DEBUG)
    assert not records(caplog, OTA, logging.ERROR)


@pytest.mark.parametrize("mode", ["dfu", "ota"])
async def test_a_request_on_the_updated_client_fails_while_the_update_runs(tmp_path, zorel_pb2, mode):
    # The update closed the client's port and holds the line until it ends (here: the hand
    # never answers its first request). A request of that client sends nothing, so it fails at
    # once, through its attempts, without waiting for the line.
    slave = next(_dfu_slaves) if mode == "dfu" else next(_ota_low_slaves)
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    data = pattern(100) if mode == "dfu" else ota_image()[1]
    z.init_config(fw)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2) as hand:
            hand.script(0xF0 if mode == "dfu" else 1, None)
            client, state, _, _ = await start(hand, slave, image_file(tmp_path, data))
            hand.wait_for(lambda: hand.frames)
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(client.get_sku_type(slave), 10)
            assert str(e.value) == (
                "Error getting sku type: read_holding_registers(address: 901, count: 1) failed after 3 attempts")
            assert state.values() == [Starting]  # the update still runs
            assert hand.modbus == [rtu.write_single_request(slave, 900, 1)]
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)
    await state.ended()


ONE_STEP = list(itertools.permutations(("close", "update", "read")))


@pytest.mark.parametrize("order", ONE_STEP, ids=["-".join(o) for o in ONE_STEP])
async def test_close_update_and_read_of_one_client_made_in_one_step_all_end(v2, tmp_path, order):
    # A client's close, update start and read, made in one step of the loop in any order,
    # while another client of the line reads before and after them: every call ends. A call
    # made after the close, or after the update's start (which closes the port), sends nothing
    # and fails at once; the update holds the line to its end, then the other client is served.
    slave = next(_dfu_slaves)
    positions = register_words(6)
    failed_read = ("Error getting finger positions: read_input_registers(address: 2000, count: 6) "
                   "failed after 3 attempts")
    with FakeBootloader("dfu", device_id=slave) as hand:
        a = z.PyModbusClient(hand.path, 115200, slave)
        b = z.PyModbusClient(hand.path, 115200, slave)
        state = Calls()
        make = {"close": lambda: z.modbus_close(a),
                "update": lambda: a.start_dfu(slave, image_file(tmp_path, pattern(150)), 0, state, None),
                "read": lambda: a.get_finger_positions(slave)}
        before = b.get_finger_positions(slave)
        calls = {name: make[name]() for name in order}
        after = b.get_finger_positions(slave)
        outcomes = await asyncio.wait_for(asyncio.gather(before, *calls.values(), after, return_exceptions=True), 10)
        got = {name: str(o) if isinstance(o, Exception) else o for name, o in zip(order, outcomes[1:-1])}

        closed_first = order.index("close") < order.index("update")
        expected = {"close": (),
                    "update": "Error starting DFU: disconnected" if closed_first else (),
                    "read": positions if order[0] == "read" else failed_read}
        assert got == expected
        assert outcomes[0] == outcomes[-1] == positions
        if not closed_first:
            await state.ended()
            assert state.values()[-1] == Completed
        assert await asyncio.wait_for(b.get_finger_positions(slave), 10) == positions


async def test_dfu_image_of_61_bytes_ends_with_one_byte_chunk(v2, tmp_path):
    slave = next(_dfu_slaves)
    image = pattern(61)
    with FakeBootloader("dfu", device_id=slave) as hand:
        _, state, progress, _ = await start(hand, slave, image_file(tmp_path, image))
        await state.ended()
        await progress.wait(lambda v: len(v) == 1)
        frames = hand.raw_frames()
    assert frames[2:] == [dfu_frame(slave, 0xF2, bytes(3) + image[:60]),
                          dfu_frame(slave, 0xF2, bytes([0, 0, 60]) + image[60:]),
                          dfu_frame(slave, 0xF3, crc32_words(image).to_bytes(4, "big"))]
    assert progress.values() == [1.0]


async def test_reports_reach_each_callable_in_order(v2, tmp_path):
    # Slow callables let the reports pile up on the worker threads; they still arrive in the
    # order the update made them.
    slave = next(_dfu_slaves)
    image = pattern(60 * 40)
    state, progress = Calls(delay=0.002), Calls(delay=0.002)
    with FakeBootloader("dfu", device_id=slave) as hand:
        await start(hand, slave, image_file(tmp_path, image), state=state, progress=progress)
        await state.ended()
        await progress.wait(lambda v: len(v) == 39, timeout=10)
        assert hand.crc_ok is True
    assert state.values() == [Starting, Started, Transfer, Completed]
    assert progress.values() == pytest.approx([f32((k + 1) * 60 / len(image)) for k in range(1, 40)], rel=1e-6)


@pytest.mark.parametrize("status, record", [(1, "Start Upgrade: pwd error"), (2, "Start Upgrade: failed, status: 2")])
async def test_dfu_refused_start_aborts_and_a_retry_completes(v2, tmp_path, caplog, status, record):
    slave = next(_dfu_slaves)
    path = image_file(tmp_path, pattern(100))
    with FakeBootloader("dfu", device_id=slave) as hand:
        hand.script(0xF1, [dfu_frame(slave, 0xF1, bytes([status]))])
        _, state, progress, _ = await start(hand, slave, path)
        await state.ended()
        frames = hand.raw_frames()
        assert client_fds(hand) == []
        assert frames[2] == dfu_frame(slave, 0xF4, b"\x04")
        assert len(frames) == 3
        assert state.values() == [Starting, Aborted] and progress.values() == []
        await retry_completes(hand, slave, path)
    assert record in records(caplog, OTA, logging.INFO)
    assert f"Device ID: {slave:#04x}, Exit Upgrade: 4" in records(caplog, OTA, logging.INFO)
    assert f"DFU aborted for slave[{slave}]: the hand left the upgrade, Exit Upgrade status 4" in records(
        caplog, OTA, logging.ERROR)


def _answer(device, command, data):
    return dfu_frame(device, command, data)


def _split_answers(hand, dev):
    # Every answer of the exchange reaches the client in pieces: after the first byte, after
    # five, and at both.
    hand.script(0xF0, split(_answer(dev, 0xF0, bytes([1, 2, 3, 4, 5, 6])), 1))
    hand.script(0xF1, split(_answer(dev, 0xF1, b"\0"), 5))
    hand.script(0xF2, split(_answer(dev, 0xF2, (60).to_bytes(3, "big")), 1, 5),
                split(_answer(dev, 0xF2, (120).to_bytes(3, "big")), 5), MODEL)
    hand.script(0xF3, split(_answer(dev, 0xF3, b"\0"), 1))


def _refused_image(hand, dev):
    hand.script(0xF3, [_answer(dev, 0xF3, b"\x01")])


def _silent_mid_transfer(hand, dev):
    hand.script(0xF2, MODEL, None)


def _vanishing_port(hand, dev):
    hand.script(0xF2, MODEL, VANISH)


# (case, scripting, final states, progress reports, frames written, the abort's reason)
DFU_ENDINGS = [
    ("split-answers", _split_answers, [Starting, Started, Transfer, Completed], 2, 6, None),
    ("transfer-done-status-1", _refused_image, [Starting, Started, Transfer, Aborted], 2, 6,
     "the hand refused the image, Transfer Done status 1"),
    ("silent-mid-transfer", _silent_mid_transfer, [Starting, Started, Transfer, Aborted], 1, 4,
     silence_text("the Transfer Data answer to offset 60")),
    ("port-vanishes", _vanishing_port, [Starting, Started, Transfer, Aborted], 1, 4, "the serial port"),
]


def endings(cases, marks):
    """The cases as parameters, each with the marks of its case name, if any."""
    return [pytest.param(*c, id=c[0], marks=marks.get(c[0], ())) for c in cases]


@pytest.mark.parametrize("case, script, states, reports, written, reason",
                         endings(DFU_ENDINGS, {"silent-mid-transfer": SHORT_SILENCE}))
async def test_dfu_update_ends_once_and_frees_port_and_slave(v2, tmp_path, caplog, case, script, states, reports,
                                                             written, reason):
    slave = next(_dfu_slaves)
    image = pattern(150)
    path = image_file(tmp_path, image)
    with FakeBootloader("dfu", device_id=slave) as hand:
        script(hand, slave)
        _, state, progress, result = await start(hand, slave, path)
        assert result == ()
        await state.ended()
        assert client_fds(hand) == []
        frames = hand.raw_frames()
        await asyncio.sleep(0.1)  # nothing follows the end
        assert state.values() == states
        assert progress.values() == [f32(120 / 150), 1.0][:reports]
        if case != "port-vanishes":
            await retry_completes(hand, slave, path)
    expected = [dfu_frame(slave, 0xF0), frames[1],
                dfu_frame(slave, 0xF2, bytes(3) + image[0:60]),
                dfu_frame(slave, 0xF2, bytes([0, 0, 60]) + image[60:120]),
                dfu_frame(slave, 0xF2, bytes([0, 0, 120]) + image[120:150]),
                dfu_frame(slave, 0xF3, crc32_words(image).to_bytes(4, "big"))]
    assert frames == expected[:written]
    aborts = [r for r in records(caplog, OTA, logging.ERROR) if r.startswith(f"DFU aborted for slave[{slave}]: ")]
    if reason is None:
        assert aborts == [] and not records(caplog, OTA, logging.WARNING)
    else:
        assert len(aborts) == 1 and aborts[0].startswith(f"DFU aborted for slave[{slave}]: {reason}")
    if case == "port-vanishes":
        with FakeBootloader("dfu", device_id=slave) as other:
            await retry_completes(other, slave, path)


async def test_dfu_second_start_is_refused_while_the_first_runs(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    path = image_file(tmp_path, pattern(100))
    with FakeBootloader("dfu") as other:
        with FakeBootloader("dfu") as hand:
            hand.script(0xF0, None)  # the first update waits for an answer that never comes
            _, state, _, result = await start(hand, slave, path)
            assert result == ()
            second = Calls()
            with pytest.raises(RuntimeError, match=r"^Error starting DFU: dfu is not available$"):
                await start(other, slave, path, state=second)
            assert other.modbus == [] and second.values() == []
            hand.wait_for(lambda: hand.frames)
            assert hand.raw_frames() == [dfu_frame(slave, 0xF0)]
        # The first update's hand goes away, which ends it; then the slave is free again.
        await state.ended()
        assert state.values() == [Starting, Aborted]
        await retry_completes(other, slave, path)
    assert f"start_dfu, while dfu is not available for slave[{slave}], state: Starting" in records(
        caplog, OTA, logging.WARNING)
    assert "Error starting DFU: dfu is not available" in records(caplog, CLIENT, logging.INFO)
    assert [r for r in records(caplog, OTA, logging.ERROR) if r.startswith(f"DFU aborted for slave[{slave}]: the serial port")]


@pytest.mark.parametrize("answer, fault", [
    (dfu_frame(1, 0xF0, bytes(6))[:-1] + b"\x00", "Checksum mismatch"),
    (dfu_frame(1, 0xF0, bytes(5)), "Invalid device info response"),
    (dfu_frame(1, 0xF7, b"\x00"), "Unknown command type"),
])
@SHORT_SILENCE
async def test_dfu_faulty_answer_is_not_acted_on(v2, tmp_path, caplog, answer, fault):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        hand.script(0xF0, [b"\x00\x17" + answer])  # two stray bytes before the frame
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, pattern(100)))
        await eventually(lambda: f"Invalid DFU response: {fault}" in records(caplog, OTA, logging.WARNING))
        assert "Skipped 2 bytes before a DFU frame header" in records(caplog, OTA, logging.WARNING)
        await state.ended()
        assert hand.raw_frames() == [dfu_frame(slave, 0xF0)]
    assert state.values() == [Starting, Aborted]
    assert f"DFU aborted for slave[{slave}]: {silence_text('the Device Info answer')}" in records(
        caplog, OTA, logging.ERROR)


# Stray bytes of every kind the reader must see through: skipped at once (a LEN no frame
# has), refused at once (no command, an unknown command, a LEN shorter than the command's
# answer), or read as a plausible frame that the line never finishes (given up once the line
# has gone quiet; its LEN would otherwise have the reader wait for bytes the hand, waiting for
# the next request, never sends). Read as frames, the refused headers here would end in the
# answer's 0xA5 as a checksum that holds (A5+00+00, A5+0D+01+F2, A5+0F+01+F0: 0xA5 each).
STRAYS = {
    "lone-A5": b"\xa5",
    "false-header": b"\xa5\x00\xff",
    "no-command": b"\xa5\x00\x00",
    "short-transfer-data": b"\xa5\x0d\x01\xf2",
    "short-device-info": b"\xa5\x0f\x01\xf0",
    "unfinished-transfer-data": b"\xa5\x01\x40\xf2",
    "unfinished-device-info": b"\xa5\x01\x10\xf0",
    "noise-and-two-unfinished": b"\x17\xa5\x01\x3c\xf3\x00\xa5\x02\x3f\xf1",
}


@pytest.mark.parametrize("device", [1, 48])
@pytest.mark.parametrize("stray", STRAYS.values(), ids=STRAYS.keys())
async def test_dfu_answers_behind_stray_bytes_are_found(v2, tmp_path, caplog, stray, device):
    # Line noise before the answers, in the same read or a read of its own: every answer is
    # still found, and the update runs to its end without waiting for the silence bound.
    slave = next(_dfu_slaves)
    image = pattern(150)
    with FakeBootloader("dfu", device_id=device) as hand:
        hand.script(0xF0, [stray, _answer(device, 0xF0, bytes([1, 2, 3, 4, 5, 6]))])
        hand.script(0xF1, [stray + _answer(device, 0xF1, b"\0")])
        offsets = [_answer(device, 0xF2, offset.to_bytes(3, "big")) for offset in (60, 120, 150)]
        hand.script(0xF2, [stray + offsets[0]], [stray, offsets[1]], [stray + offsets[2]])
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, image))
        await state.ended()
        assert hand.crc_ok is True and bytes(hand.image) == image
    assert state.values() == [Starting, Started, Transfer, Completed]
    assert not [r for r in records(caplog, OTA, logging.ERROR) if r.startswith("DFU aborted")]


# An answer behind the start of a false one (stray bytes that read as the header of an answer
# whose rest never comes) that reaches the line in the last 100 ms of the silence bound: the
# false start is given up only once the line has been quiet for 100 ms, which the bound ends
# first. The update takes a last look at the line before it declares the hand silent: it gives
# the false start up there and acts on the answer behind it. Before, it aborted with the
# answer in hand. The hand writes the answer 70 ms before the bound runs out by its own
# clock; where its clock shows it came too late for that (a loaded machine), the run is made
# again with a new fake hand.
@SHORT_SILENCE
@pytest.mark.parametrize("stray", [STRAYS["unfinished-transfer-data"], STRAYS["unfinished-device-info"]],
                         ids=["unfinished-transfer-data", "unfinished-device-info"])
async def test_dfu_answer_behind_a_false_start_at_the_end_of_the_bound_is_acted_on(v2, tmp_path, caplog, stray):
    bound = SHORT_SILENCE_MS / 1000
    image = pattern(150)
    for _ in range(3):
        slave = next(_dfu_slaves)
        with FakeBootloader("dfu", device_id=slave) as hand:
            hand.script(0xF0, [bound - 0.07, stray + _answer(slave, 0xF0, bytes([1, 2, 3, 4, 5, 6]))])
            _, state, _, _ = await start(hand, slave, image_file(tmp_path, image))
            await state.ended()
            sent_after = hand.arrivals[0][0]  # the Device Info request went out after this
            written = next(after for _, after, key, _ in hand.written if key == 0xF0)
            if state.values()[-1] == Completed:
                assert hand.crc_ok is True and bytes(hand.image) == image
                assert state.values() == [Starting, Started, Transfer, Completed]
                return
            assert written > sent_after + bound, (
                f"the answer was on the line {sent_after + bound - written:.3f} s before the bound ran out, "
                f"and the update ended {state.values()}: {records(caplog, OTA, logging.ERROR)}")
    pytest.skip("in three runs the fake hand wrote its answer only after the bound had run out (a loaded machine)")


class Babble:
    """Stray bytes on the hand's line, one every `period` seconds, from a thread of its own,
    until stopped."""

    def __init__(self, hand, byte=b"\x17", period=0.1):
        self._stop = threading.Event()
        self.written = 0

        def babble():
            while not self._stop.wait(period):
                os.write(hand._master, byte)
                self.written += 1

        self._thread = threading.Thread(target=babble, name="babble")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# A hand that never answers while stray bytes keep coming, more often than the silence bound:
# the bound counts from the last answer the update acted on, not from the last byte, so the
# update ends (and gives the line back) while the line still babbles. Counting from the last
# byte, it waited for as long as the bytes came, holding every other client of the line.
@pytest.mark.parametrize("mode", ["dfu", "ota"])
@SHORT_SILENCE
async def test_an_update_ends_on_a_line_that_babbles_without_answers(tmp_path, zorel_pb2, caplog, mode):
    slave = next(_dfu_slaves)
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    z.init_config(fw)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2) as hand:
            hand.script(0xF0 if mode == "dfu" else 1, None)
            path = image_file(tmp_path, pattern(100) if mode == "dfu" else ota_image()[1])
            with Babble(hand) as babble:
                _, state, _, _ = await start(hand, slave, path)
                # Many bounds' worth of babble would come before a bound of silence.
                await state.wait(lambda v: Aborted in v, timeout=5.0)
                assert babble.written < 5.0 / 0.1
            # The line is free again. (Read once the babble has stopped: a stray byte that lands
            # inside the hand's own reply breaks it, whoever reads it.)
            hand.restart()
            reader = z.PyModbusClient(hand.path, 115200, 7)
            assert await reader.get_finger_positions(7) == register_words(6)
            assert state.values() == [Starting, Aborted]
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)
    awaited = "the Device Info answer" if mode == "dfu" else "the Enter OTA answer"
    assert f"DFU aborted for slave[{slave}]: {silence_text(awaited)}" in records(caplog, OTA, logging.ERROR)
    if mode == "dfu":  # the run of stray bytes is one record
        skipped = [r for r in records(caplog, OTA, logging.WARNING) if r.startswith("Skipped ")]
        assert len(skipped) == 1 and skipped[0].endswith(" bytes, and no DFU frame header after them"), skipped


# Answers of a hand that the OTA road only logs, each repeated every 0.1 s (a quarter of the
# bound) by a hand that refused the firmware information: none moves the update on, so none
# restarts its silence bound. The update ends, Aborted, within the bound after its last request
# (and room for a loaded machine: the hand repeats for 12 s), and gives the line back to the
# other clients' calls that waited for it. Before, every answer restarted the bound, and the
# update held the line for as long as the hand kept repeating.
IGNORED_OTA_ANSWERS = {
    "refused-again": (2, 7),  # the firmware information refused, ErrStep
    "prep": (1, 1),  # OkEnterOtaPrep
    "started-again": (1, 3),  # OkOtaStarted once started: a warning
    "reboot": (7, 2),  # SysReboot
    "unused": (0, 0),  # OtacmdUnused
    "in-queue": (3, 5, 0xFFFFFFFF),  # "in queue, ignore message"
}


@SHORT_SILENCE
@pytest.mark.timeout(60)
@pytest.mark.parametrize("again", IGNORED_OTA_ANSWERS.values(), ids=IGNORED_OTA_ANSWERS.keys())
async def test_an_ota_update_ends_while_its_hand_repeats_what_moves_it_on_no_more(v1, zorel_pb2, tmp_path, caplog,
                                                                                  again):
    slave = next(_ota_low_slaves)
    bound = SHORT_SILENCE_MS / 1000
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        refusal = hand.ota_answer(2, 7)
        hand.script(2, [refusal] + [0.1, Noise(hand.ota_answer(*again))] * 120)
        state = Calls(then=lambda value: value == Aborted and hand.hush())
        await start(hand, slave, image_file(tmp_path, ota_image()[1]), state=state)
        hand.wait_for(lambda: any(data == refusal for *_, data in hand.written))
        hand.restart()  # the hand answers the other clients once the update lets the line go
        others = [z.PyModbusClient(hand.path, 115200, other).get_finger_positions(other) for other in (7, 8)]
        await state.wait(lambda v: Aborted in v, timeout=20)
        last_request = hand.arrivals[-1][1]
        assert state.time_of(Aborted) - last_request < bound + 5.0
        assert state.values() == [Starting, Started, Aborted]
        assert len(hand.frames) == 2  # Enter OTA, the firmware information
        assert await asyncio.wait_for(asyncio.gather(*others), 20) == [register_words(6)] * 2
    assert f"DFU aborted for slave[{slave}]: {silence_text('the firmware information answer')}" in records(
        caplog, OTA, logging.ERROR)


# Two hands on one line, a client each; one of them is updated. The update reopens the line at
# the update's bit rate (460800 for V2) and ends with its hand back in its application, which
# speaks Modbus at the rate it had. A device has one set of line settings, shared by every
# descriptor open on it, so the other client, whose port stayed open, must still send at its
# own 115200 bit/s: its requests went out at 460800, which a real hand cannot read, so each of
# its calls failed after 3 attempts until the program opened it again.
async def test_the_lines_other_client_sends_at_its_own_bit_rate_after_an_update(v2, tmp_path):
    slave, other_slave = next(_dfu_slaves), next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        speeds = []
        serve = hand._serve

        def serve_noting_the_speed(frame):
            speeds.append(line_speed(hand.slave_fd))
            return serve(frame)

        hand._serve = serve_noting_the_speed
        other = z.PyModbusClient(hand.path, 115200, other_slave)
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, pattern(100)))
        await state.ended()
        assert state.values() == [Starting, Started, Transfer, Completed]
        assert 460800 in speeds  # the update's frames
        hand.restart()
        before = len(speeds)
        assert await asyncio.wait_for(other.get_finger_positions(other_slave), 10) == register_words(6)
        assert speeds[before:] == [115200]


# A V2 update holds the line at 460800 bit/s from its first frame to its last, while clients
# of another hand of the line are opened at 115200 (and maybe read, after the update) in the
# middle of the transfer. An open beside a held line leaves the line's settings to the holder;
# before, each open set the line to 115200 and the update's later frames went out at that
# rate, which the hand in its update mode cannot read (34 of the 38 frames here).
@pytest.mark.parametrize("reads", [False, True], ids=["opens", "opens-and-reads"])
async def test_a_v2_update_sends_every_frame_at_its_rate_while_other_clients_open(v2, tmp_path, reads):
    slave, other_slave = next(_dfu_slaves), next(_dfu_slaves)
    image = pattern(60 * 35)
    loop = asyncio.get_running_loop()
    others, calls = [], []
    with FakeBootloader("dfu", device_id=slave) as hand:

        def open_others(key, data):  # on the hand's thread, before it asks for the next chunk
            if key == TRANSFER_DATA and int.from_bytes(data[4:7], "big") in (120, 960, 1800):
                client = z.PyModbusClient(hand.path, 115200, other_slave)
                others.append(client)
                if reads:
                    loop.call_soon_threadsafe(lambda: calls.append(client.get_finger_positions(other_slave)))

        hand.on_write = open_others
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, image))
        await state.ended()
        assert state.values() == [Starting, Started, Transfer, Completed]
        assert hand.crc_ok is True and len(others) == 3
        assert [speed for *_, speed in hand.arrivals] == [460800] * 38
        if reads:
            assert await asyncio.wait_for(asyncio.gather(*calls), 20) == [register_words(6)] * 3
            assert {speed for *_, speed in hand.modbus_arrivals[1:]} == {115200}


# A process without CAP_SYS_ADMIN (a user in the dialout group, as a program runs): the
# operating system refuses such a process every open of a port that another open holds for its
# exclusive use, with EBUSY. 30 updates whose opens meet threads that keep opening clients of
# another hand of the same line: the module's own opens of one device take turns around their
# exclusive window, so none fails. Before, in every run some starts and some of the other
# clients' opens failed with "Device or resource busy".
_WITHOUT_SYS_ADMIN = r"""
import asyncio, json, logging, os, sys, threading
sys.path.insert(0, sys.argv[1])
status = open("/proc/self/status").read()
cap_eff = int(next(line for line in status.splitlines() if line.startswith("CapEff:")).split()[1], 16)
if cap_eff & (1 << 21):
    print(json.dumps({"cap_sys_admin": True}))
    sys.exit(0)

texts = []


class Keep(logging.Handler):
    def emit(self, record):
        texts.append(record.getMessage())


logging.getLogger("do_vereva_riv").addHandler(Keep())
logging.getLogger("do_vereva_riv").setLevel(logging.INFO)
import do_vereva_riv as m
from fakes.fake_bootloader import FakeBootloader

z = m.zorel
z.init_config(z.ZorelFirmwareType.V2Standard)
path = sys.argv[2]
out = {"ends": [], "start_errors": [], "open_errors": [], "opens": 0}


async def main():
    loop = asyncio.get_running_loop()
    with FakeBootloader("dfu") as hand:
        stop = threading.Event()

        def keep_opening():
            while not stop.is_set():
                try:
                    client = z.PyModbusClient(hand.path, 115200, 2)
                    out["opens"] += 1
                    del client
                except Exception as e:
                    out["open_errors"].append(str(e))

        openers = [threading.Thread(target=keep_opening) for _ in range(3)]
        for opener in openers:
            opener.start()
        try:
            for slave in range(100, 130):
                ended = loop.create_future()
                states = []

                def on_state(_, value, states=states, ended=ended):
                    states.append(value)
                    if value in (4, 5):
                        loop.call_soon_threadsafe(lambda: ended.done() or ended.set_result(None))

                try:
                    client = z.PyModbusClient(hand.path, 115200, slave)
                    await asyncio.wait_for(client.start_dfu(slave, path, 0, on_state, lambda *_: None), 20)
                    await asyncio.wait_for(ended, 20)
                except Exception as e:
                    out["start_errors"].append(f"{type(e).__name__}: {e}")
                    hand.restart()  # told to enter its update mode, the hand is to be ready for the next
                out["ends"].append(states)
        finally:
            stop.set()
            for opener in openers:
                opener.join()


asyncio.run(main())
out["busy"] = [t for t in texts if "busy" in t.lower()]
print(json.dumps(out))
"""


@pytest.mark.timeout(180)
def test_updates_beside_opens_of_the_line_without_cap_sys_admin(tmp_path):
    libc = ctypes.CDLL(None, use_errno=True)

    def drop_cap_sys_admin():  # in the child, before it execs: PR_CAPBSET_DROP, CAP_SYS_ADMIN
        if libc.prctl(24, 21, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN)")

    path = image_file(tmp_path, pattern(150))
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        proc = subprocess.run([sys.executable, "-c", _WITHOUT_SYS_ADMIN, here, path], preexec_fn=drop_cap_sys_admin,
                              capture_output=True, text=True, timeout=150)
    except subprocess.SubprocessError as e:
        pytest.skip(f"CAP_SYS_ADMIN cannot be dropped from the bounding set here: {e}")
    assert proc.returncode == 0, proc.stderr[-4000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if out.get("cap_sys_admin"):
        pytest.skip("the process keeps CAP_SYS_ADMIN after dropping it from its bounding set (inherited or ambient)")
    assert out["start_errors"] == [] and out["open_errors"] == [] and out["busy"] == [], out
    assert out["ends"] == [[1, 2, 3, 4]] * 30
    assert out["opens"] > 0


class HoldsUp(logging.Handler):
    """Holds up the update's thread, once, for `seconds` at the first record that starts with
    `text` (a handler that writes to a slow disk or a network share)."""

    def __init__(self, text, seconds):
        super().__init__()
        self.text, self.seconds, self.held = text, seconds, False

    def emit(self, record):
        if not self.held and record.getMessage().startswith(self.text):
            self.held = True
            time.sleep(self.seconds)


# The silence bound is the hand's: it runs from the last answer the update acted on, but the
# hand cannot answer a request before it has been sent. Time the update itself takes between an
# answer and the request it sends for it (the OTA road's pause before the firmware information
# and the first chunk, a logging handler that holds the update's thread up) is no silence of
# the hand's. Here each takes a little longer than the bound while the hand answers every
# request at once: the update must still complete. Counting from the answer, it aborted with
# "no answer from the hand for 0.4 s while waiting for ..." the request it had sent just then.
@pytest.mark.parametrize("mode", [
    pytest.param("ota", marks=pytest.mark.limits(**{SILENCE_ENV: SHORT_SILENCE_MS, OTA_PAUSE_ENV: 600})),
    pytest.param("dfu", marks=SHORT_SILENCE),
])
async def test_time_the_update_takes_before_its_request_is_not_the_hands_silence(tmp_path, zorel_pb2, caplog, mode):
    slave = next(_dfu_slaves) if mode == "dfu" else next(_ota_low_slaves)
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    data = pattern(150) if mode == "dfu" else ota_image()[1]
    held = HoldsUp("Start Upgrade: success", 2.5 * SHORT_SILENCE_MS / 1000)
    logger = logging.getLogger(OTA)
    if mode == "dfu":
        logger.addHandler(held)
    z.init_config(fw)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2) as hand:
            _, state, _, result = await start(hand, slave, image_file(tmp_path, data))
            assert result == ()
            await state.ended()
    finally:
        logger.removeHandler(held)
        z.init_config(z.ZorelFirmwareType.V1Touch)
    assert held.held == (mode == "dfu")
    assert state.values() == [Starting, Started, Transfer, Completed], records(caplog, OTA, logging.ERROR)


# Time the update takes right after it sent a request (a logging handler of its progress or
# state records that holds its thread up, here for 2.5 bounds) is not the hand's silence
# either: the hand answers at once, and the update, once it goes on, finds the answer on the
# line and acts on it. Before, it declared the hand silent with the answer waiting.
@SHORT_SILENCE
@pytest.mark.parametrize("text", ["DFU progress", "DFU state: Transfer"])
@pytest.mark.parametrize("mode", ["dfu", "ota"])
async def test_an_update_held_up_after_a_request_acts_on_the_answer_waiting(tmp_path, zorel_pb2, caplog, mode, text):
    slave = next(_dfu_slaves) if mode == "dfu" else next(_ota_low_slaves)
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    data = pattern(150) if mode == "dfu" else ota_image()[1]
    held = HoldsUp(text, 2.5 * SHORT_SILENCE_MS / 1000)
    logger = logging.getLogger(CLIENT)
    logger.addHandler(held)
    z.init_config(fw)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2) as hand:
            _, state, _, _ = await start(hand, slave, image_file(tmp_path, data))
            await state.ended()
    finally:
        logger.removeHandler(held)
        z.init_config(z.ZorelFirmwareType.V1Touch)
    assert held.held
    assert state.values() == [Starting, Started, Transfer, Completed], records(caplog, OTA, logging.ERROR)


# The update, held up past its bound after a request, acts on the answer waiting, and sends the
# next request from its last look at the line: the hand's answer to that one may then come in
# pieces, the first of them while the look goes on. That first piece is the start of an answer
# on its way, not a false one to give up: before, the look gave it up, the rest came as stray
# bytes, and the update aborted with the answer whole on the line. Judged by the fake's clock: a
# run where the fake wrote the rest later than the frame quiet limit (100 ms) after the first
# piece is made again.
@SHORT_SILENCE
async def test_an_answer_whose_first_piece_comes_during_the_last_look_is_kept(tmp_path, zorel_pb2, caplog):
    class HoldsUpTwice(logging.Handler):
        def __init__(self):
            super().__init__()
            self.holds = [2.5 * SHORT_SILENCE_MS / 1000, 0.03]  # past the bound, then a moment

        def emit(self, record):
            if self.holds and record.getMessage().startswith("DFU progress"):
                time.sleep(self.holds.pop(0))

    z.init_config(z.ZorelFirmwareType.V2Standard)
    logger = logging.getLogger(CLIENT)
    try:
        for _ in range(3):
            slave = next(_dfu_slaves)
            held = HoldsUpTwice()
            logger.addHandler(held)
            try:
                with FakeBootloader("dfu") as hand:
                    last = dfu_frame(hand.device_id, TRANSFER_DATA, (150).to_bytes(3, "big"))
                    hand.script(TRANSFER_DATA, MODEL, MODEL, [last[:5], 0.06, last[5:]])
                    _, state, _, _ = await start(hand, slave, image_file(tmp_path, pattern(150)))
                    await state.ended()
                    pieces = [(before, after) for before, after, _, data in hand.written
                              if bytes(data) in (last[:5], last[5:])]
            finally:
                logger.removeHandler(held)
            if state.values()[-1] == Completed or len(pieces) < 2 or pieces[1][0] - pieces[0][1] < 0.1:
                break
        assert not held.holds
        assert state.values() == [Starting, Started, Transfer, Completed], records(caplog, OTA, logging.ERROR)
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


# A short seeded scenario fuzz of both update roads (update_fuzz.py, which runs long ones on its
# own): the fake answers each request as the model hand, mutated, late, split, doubled, behind
# stray bytes, not at all, with a stray byte or an answer the road ignores every so often
# instead, or by going away; it may repeat such answers between its own, another client of the
# line may be opened at a rate of its own mid-update, and a logging handler may hold the update
# up after a request. Every started update ends once, within the silence bound after the fake's
# last answer, Completed only on the hand's confirmation of a request it sent, Aborted only on
# the fake's answer that aborts or where its own records show the hand silent for the bound;
# its requests go out at its rate; the port is free and serves a new client after it.
# DVR_UPDATE_FUZZ_SEED repeats a run.
@pytest.mark.timeout(180)
@pytest.mark.limits(**{SILENCE_ENV: 300})
async def test_update_fuzz(zorel_pb2):
    import update_fuzz

    seed = int(os.environ.get("DVR_UPDATE_FUZZ_SEED", random.randrange(1 << 30)))
    start = time.monotonic()
    run = await update_fuzz.fuzz(seed, zorel_pb2, updates=12, seconds=8, parallel=3)
    report = run.report(time.monotonic() - start)
    replay = update_fuzz.replay_line(seed, " --updates 12 --seconds 8 --parallel 3")
    assert run.faults == [], f"{report}\nreplay: DVR_UPDATE_FUZZ_SEED={seed} ./scripts/test --python " \
                             f"tests/python/test_zorel_dfu.py -k update_fuzz, or {SILENCE_ENV}=300 {replay}"
    assert run.counts["ended Completed"] + run.counts["ended Aborted"] > 0, report


# ---- starts that fail ----


def _dfu_load_frames(slave):
    return [dfu_frame(slave, 0xF4, b"\x03"), dfu_frame(slave, 0xF0)]


def _ota_load_frames(slave):
    enter = b"HtWK\x02\x03\x00\x04\x0a\x02\x08\x01"
    return [enter + crc32_words(enter).to_bytes(4, "big")]


def _too_small(tmp_path, mode):
    return image_file(tmp_path, pattern(60 if mode == "dfu" else 512), "small.bin")


def _too_large(tmp_path, mode):
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(1 << 24)  # sparse; sizes travel in 24 bits on the DFU road
    return str(path)


def _directory(tmp_path, mode):
    return str(tmp_path)


def ota_image(size=1000, version=5, crc_low=0x1234, file_extra=20):
    """An image of `size` bytes followed by the 20-byte firmware information."""
    trailer = bytearray(20)
    trailer[2:4] = size.to_bytes(2, "big")
    trailer[10:12] = version.to_bytes(2, "big")
    trailer[18:20] = crc_low.to_bytes(2, "big")
    return pattern(size), pattern(size) + bytes(file_extra - 20) + bytes(trailer)


LOAD_FAILURES = [
    ("dfu", _too_small, "File size too small", ["load_dfu_file, file_size: 60", "Error reading ota file, file_size: 60"]),
    ("dfu", _too_large, "File size too large", ["Error reading ota file, file_size: 16777216"]),
    ("dfu", _directory, "Is a directory (os error 21)", ["Error opening ota file: Is a directory (os error 21)"]),
    ("ota", _too_small, "File size too small", ["Error reading ota file, file_size: 512"]),
]


@pytest.mark.parametrize("mode, make_path, text, logged", LOAD_FAILURES,
                         ids=["dfu-too-small", "dfu-too-large", "dfu-directory", "ota-too-small"])
async def test_failed_image_load_fails_the_start_and_frees_port_and_slave(tmp_path, zorel_pb2, caplog, mode, make_path,
                                                                          text, logged):
    slave = next(_dfu_slaves)
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    z.init_config(fw)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2, device_id=slave) as hand:
            state = Calls()
            with pytest.raises(RuntimeError, match=f"^{re.escape('Error starting DFU: ' + text)}$"):
                await start(hand, slave, make_path(tmp_path, mode), state=state)
            # The hand was still told, and the reopened port is closed again.
            hand.wait_for(lambda: len(hand.frames) == (2 if mode == "dfu" else 1))
            assert hand.raw_frames() == (_dfu_load_frames if mode == "dfu" else _ota_load_frames)(slave)
            assert client_fds(hand) == []
            await asyncio.sleep(0.1)
            assert state.values() == [Starting]
            good = image_file(tmp_path, pattern(150) if mode == "dfu" else ota_image()[1], "good.bin")
            await retry_completes(hand, slave, good)
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)
    assert [r for r in records(caplog, OTA, logging.ERROR) if r.startswith("Error loading ota file: ")] == [
        f"Error loading ota file: {text}"]
    for line in logged:
        assert line in records(caplog, OTA)
    assert f"Error starting DFU: {text}" in records(caplog, CLIENT, logging.INFO)


@pytest.mark.parametrize("delay", [0.005, 0.05], ids=["5ms", "50ms"])
@pytest.mark.parametrize("mode", ["dfu", "ota"])
async def test_failed_start_leaves_no_answer_for_the_next_client(tmp_path, zorel_pb2, mode, delay):
    # A hand that answers a little late: the failed start's last frames are answered after it
    # has written them, and a new client's update of the same slave, started at once, must
    # not take those answers for the reply to its own first request.
    slave = next(_dfu_slaves)
    z.init_config(z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard)
    try:
        with FakeBootloader(mode, pb2=zorel_pb2, device_id=slave) as hand:
            small = _too_small(tmp_path, mode)
            good = image_file(tmp_path, pattern(150) if mode == "dfu" else ota_image()[1], "good.bin")
            last_frames = 2 if mode == "dfu" else 1  # Exit Upgrade and Device Info, or Enter OTA
            for _ in range(3):
                hand.answer_delay = delay
                seen = len(hand.frames)
                with pytest.raises(RuntimeError, match="^Error starting DFU: File size too small$"):
                    await start(hand, slave, small)
                assert client_fds(hand) == []
                # The hand has the last frames (their answers may still be on the way); then it
                # is back in its application for the next update, which it answers at once:
                # only the failed start's answers are late.
                hand.wait_for(lambda: len(hand.frames) == seen + last_frames)
                hand.answer_delay = 0.0
                await retry_completes(hand, slave, good)
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


async def test_unanswered_enter_update_write_fails_the_start_and_frees_the_slave(v2, tmp_path):
    from fakes.fake_hand import FakeHand

    slave = next(_dfu_slaves)
    path = image_file(tmp_path, pattern(100))
    with FakeHand(slave_ids=()) as hand:  # answers nobody
        state = Calls()
        with pytest.raises(RuntimeError, match=r"^Error starting DFU: .*no reply"):
            await start(hand, slave, path, state=state)
        assert [(r.function, r.address, r.value) for r in hand.requests] == [(6, 900, 1)]
    await state.wait(lambda v: v == [Starting])
    with FakeBootloader("dfu", device_id=slave) as other:
        await retry_completes(other, slave, path)


async def test_rs485_protobuf_is_a_broken_invariant_that_frees_the_slave(tmp_path):
    slave = next(_dfu_slaves)
    z.init_config(z.ZorelFirmwareType.RS485Protobuf)
    try:
        with FakeBootloader("ota") as hand:
            state = Calls()
            with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus\(\)$"):
                await start(hand, slave, image_file(tmp_path, pattern(600)), state=state)
            assert hand.modbus == []
        await state.wait(lambda v: v == [Starting])
        z.init_config(z.ZorelFirmwareType.V2Standard)
        with FakeBootloader("dfu", device_id=slave) as hand:
            await retry_completes(hand, slave, image_file(tmp_path, pattern(100)))
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


@pytest.mark.parametrize("path, text", [("", "file path is empty"), ("/no/such/image.bin", "file not exists")])
async def test_start_refused_before_any_work(v2, caplog, path, text):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        state = Calls()
        with pytest.raises(RuntimeError, match=f"^Error starting DFU: {text}$"):
            await start(hand, slave, path, state=state)
        assert hand.modbus == []
    assert state.values() == []
    assert f"Error starting DFU: {text}" in records(caplog, CLIENT, logging.INFO)


@pytest.mark.parametrize("fw", [z.ZorelFirmwareType.V1Standard, z.ZorelFirmwareType.V2Standard], ids=["ota", "dfu"])
async def test_wait_beyond_a_day_is_refused_before_anything(tmp_path, zorel_pb2, caplog, fw):
    slave = next(_dfu_slaves)
    z.init_config(fw)
    try:
        with FakeBootloader("ota", pb2=zorel_pb2) as hand:
            state = Calls()
            with pytest.raises(RuntimeError, match=rf"^Error starting DFU: wait_secs too large: {2**64 - 1} "
                                                   r"\(max 86400\)$"):
                await start(hand, slave, image_file(tmp_path, ota_image()[1]), wait_secs=2**64 - 1, state=state)
            with pytest.raises(RuntimeError, match=r"^Error starting DFU: wait_secs too large: 86401 \(max 86400\)$"):
                await start(hand, slave, image_file(tmp_path, ota_image()[1]), wait_secs=86401, state=state)
            await asyncio.sleep(0.1)
            assert hand.modbus == [] and hand.frames == []
        assert state.values() == []
        assert not any(r.startswith("start_dfu for slave") for r in records(caplog, OTA))
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


async def test_ota_cancelled_wait_frees_client_and_slave(v1, zorel_pb2, tmp_path):
    # The longest wait admitted is cancellable: the client's lock and the slave are free again.
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    path = image_file(tmp_path, data)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        client = z.PyModbusClient(hand.path, 115200, slave)
        state = Calls()
        future = client.start_dfu(slave, path, 86400, state, Calls())
        hand.wait_for(lambda: hand.modbus)
        await asyncio.sleep(0.3)
        assert hand.frames == []
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        with pytest.raises(RuntimeError, match=r"^Error getting sku type: "):
            await asyncio.wait_for(client.get_sku_type(slave), 10)
        assert hand.frames == [] and client_fds(hand) == []
        assert state.values() == [Starting]
        await retry_completes(hand, slave, path)


# ---- the callables ----


def callback_failures(caplog):
    return [r for r in records(caplog, CLIENT, logging.ERROR) if r.startswith("Failed to call Python callback: ")]


async def test_raising_callbacks_do_not_stop_the_update(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    state = Calls(fail=True)
    with FakeBootloader("dfu", device_id=slave) as hand:
        await start(hand, slave, image_file(tmp_path, pattern(150)), state=state)
        hand.wait_for(lambda: hand.done)
        await state.wait(lambda v: Completed in v)
        assert hand.crc_ok is True

    await eventually(lambda: len(callback_failures(caplog)) >= 4)  # four state reports
    texts = callback_failures(caplog)
    assert len(texts) == 4
    assert all("ValueError('boom')" in t and "traceback: Some(<traceback" in t for t in texts)
    assert threading.get_ident() not in state.threads


@pytest.mark.parametrize("state_cb, progress_cb", [(None, None), (None, 5)], ids=["None", "None-and-int"])
async def test_callables_that_cannot_be_called_are_taken_and_each_report_logged(v2, tmp_path, caplog, state_cb,
                                                                                 progress_cb):
    # A caller passes None for the reports it does not want: the start takes it as it is, the
    # update runs to its end, and each report to it logs its failure.
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu", device_id=slave) as hand:
        _, _, _, result = await start(hand, slave, image_file(tmp_path, pattern(150)), state=state_cb,
                                      progress=progress_cb)
        assert result == ()
        hand.wait_for(lambda: hand.done)
        assert hand.crc_ok is True
        # No callback tells when the client has read the hand's last answer: its log does. The
        # hand stays open until then, or the client would read the port's end instead.
        await eventually(lambda: "DFU state: Completed" in records(caplog, CLIENT, logging.DEBUG))
    await eventually(lambda: len(callback_failures(caplog)) >= 6)  # four state and two progress reports
    await asyncio.sleep(0.1)
    texts = callback_failures(caplog)
    assert len(texts) == 6
    names = ["NoneType"] * 4 + ["NoneType" if progress_cb is None else "int"] * 2
    assert sorted(names) == sorted(re.search(r"value: TypeError\(\"'(\w+)' object is not callable\"\)", t).group(1)
                                   for t in texts)


async def test_one_parameter_lambda_fails_at_every_call(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu", device_id=slave) as hand:
        state = Calls()
        await start(hand, slave, image_file(tmp_path, pattern(61)), state=state, progress=lambda x: None)
        await state.wait(lambda v: Completed in v)
    assert any("TypeError" in r for r in records(caplog, CLIENT, logging.ERROR))


def _cb(slave, value):
    pass


@pytest.mark.parametrize("args, error", [
    ((256, "x", 0, _cb, _cb), OverflowError),
    ((1, "x", -1, _cb, _cb), OverflowError),
    ((1, b"x", 0, _cb, _cb), TypeError),
    ((1, "x", 0, _cb), TypeError),
])
async def test_start_dfu_argument_errors(args, error):
    with FakeBootloader("dfu") as hand:
        client = z.PyModbusClient(hand.path, 115200, 1)
        with pytest.raises(error):
            client.start_dfu(*args)
        await asyncio.sleep(0.05)
        assert hand.modbus == []


# ---- the OTA road (V1 hands) ----


@REAL_PAUSES
@pytest.mark.parametrize("slaves", [_ota_low_slaves, _ota_high_slaves], ids=["below-10", "10-and-above"])
async def test_ota_normal_exchange(v1, zorel_pb2, tmp_path, caplog, slaves):
    slave = next(slaves)
    image, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        _, state, progress, result = await start(hand, slave, image_file(tmp_path, data))
        assert result == ()
        await state.ended()
        await progress.wait(lambda v: len(v) == 2)
        frames = list(hand.frames)
        assert hand.modbus == [rtu.write_single_request(slave, 900, 1)]
        assert bytes(hand.image) == image
        assert client_fds(hand) == []
        fresh = z.PyModbusClient(hand.path, 115200, slave)
        assert await asyncio.wait_for(fresh.get_finger_positions(slave), 10) == register_words(6)
        assert len(hand.modbus) == 2

    enter = b"HtWK\x02\x03\x00\x04\x0a\x02\x08\x01"
    assert frames[0][1] == enter + crc32_words(enter).to_bytes(4, "big")
    info = hand.ota_request(frames[1][1]).ota_operation_request
    assert frames[1][1][4] == 2
    assert (info.cmd_code, info.firmware_info.ota_version, info.firmware_info.image_size,
            info.firmware_info.crc32) == (2, 5, 1000, 0x1234)
    chunks = [hand.ota_request(f).ota_operation_request for _, f in frames[2:]]
    assert [(c.cmd_code, c.firmware_data.offset, bytes(c.firmware_data.data)) for c in chunks] == [
        (3, 0, image[:499]), (3, 499, image[499:998]), (3, 998, image[998:])]
    assert {f[4] for _, f in frames[2:]} == {slave if slave >= 10 else 2}
    # 200 ms pauses before the firmware information and before the chunk at offset 0.
    assert frames[1][0] - frames[0][0] >= 0.19
    assert frames[2][0] - frames[1][0] >= 0.19
    assert state.values() == [Starting, Started, Transfer, Completed]
    assert progress.values() == [pytest.approx(f32(998 / 1000), rel=1e-7), 1.0]
    info_records = records(caplog, OTA, logging.INFO)
    for text in ("Device entered OTA prep mode", "Device entered OTA mode", "Device validated FW info",
                 "Device validated FW info, send data, offset: 0", "OTA finished"):
        assert text in info_records
    assert not records(caplog, OTA, logging.ERROR)


def _ota_offset_past_image(hand):
    hand.script(3, [hand.ota_answer(3, 5, 1000)])


def _ota_silent(hand):
    hand.script(1, None)


def _ota_bad_crc(hand):
    good = hand.ota_answer(1, 3)
    hand.script(1, [good[:-1] + bytes([good[-1] ^ 0xFF])])  # dropped by the parser


def _ota_vanishing_port(hand):
    hand.script(3, VANISH)


def _ota_port_vanishes_in_pause(hand):
    # The port goes while the update waits its pause (0.5 s here) before the firmware
    # information: the write fails before any read can tell.
    hand.script(1, [hand.ota_answer(1, 1), hand.ota_answer(1, 3), VANISH])


def _ota_split_answers(hand):
    hand.script(1, split(hand.ota_answer(1, 1), 1) + split(hand.ota_answer(1, 3), 5))
    hand.script(2, split(hand.ota_answer(2, 4, 0), 1, 5))


# (case, scripting, final states, progress reports, frames written, the abort's reason)
OTA_ENDINGS = [
    ("split-answers", _ota_split_answers, [Starting, Started, Transfer, Completed], 2, 5, None),
    ("offset-past-image", _ota_offset_past_image, [Starting, Started, Transfer, Aborted], 0, 3,
     "the hand asked for offset 1000, at or past the image size 1000"),
    ("silent", _ota_silent, [Starting, Aborted], 0, 1,
     silence_text("the Enter OTA answer")),
    ("bad-crc", _ota_bad_crc, [Starting, Aborted], 0, 1, silence_text("the Enter OTA answer")),
    ("port-vanishes", _ota_vanishing_port, [Starting, Started, Transfer, Aborted], 0, 3, "the serial port"),
    ("write-fails", _ota_port_vanishes_in_pause, [Starting, Started, Aborted], 0, 1,
     "a request could not be written to the hand"),
]


@pytest.mark.parametrize(
    "case, script, states, reports, written, reason",
    endings(OTA_ENDINGS, {"silent": SHORT_SILENCE, "bad-crc": SHORT_SILENCE, "write-fails": LONG_PAUSES}))
async def test_ota_update_ends_once_and_frees_port_and_slave(v1, zorel_pb2, tmp_path, caplog, case, script, states,
                                                             reports, written, reason):
    slave = next(_ota_low_slaves)
    image, data = ota_image()
    path = image_file(tmp_path, data)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        script(hand)
        _, state, progress, result = await start(hand, slave, path)
        assert result == ()
        await state.ended()
        assert client_fds(hand) == []
        frames = [hand.ota_request(f).ota_operation_request for f in hand.raw_frames()]
        await asyncio.sleep(0.1)
        assert state.values() == states
        assert len(progress.values()) == reports
        if case not in ("port-vanishes", "write-fails"):
            await retry_completes(hand, slave, path)
    assert [f.cmd_code for f in frames] == [1, 2, 3, 3, 3][:written]
    assert [f.firmware_data.offset for f in frames[2:]] == [0, 499, 998][:max(written - 2, 0)]
    aborts = [r for r in records(caplog, OTA, logging.ERROR) if r.startswith(f"DFU aborted for slave[{slave}]: ")]
    if reason is None:
        assert aborts == []
    else:
        assert len(aborts) == 1 and aborts[0].startswith(f"DFU aborted for slave[{slave}]: {reason}")
    if case == "offset-past-image":
        assert "OTA offset exceeds file size, offset: 1000" in records(caplog, OTA, logging.WARNING)
    if case == "write-fails":
        assert any(r.startswith("Failed to write to serial port: ") for r in records(caplog, OTA, logging.ERROR))
    if case in ("port-vanishes", "write-fails"):
        with FakeBootloader("ota", pb2=zorel_pb2) as other:
            await retry_completes(other, slave, path)


async def test_ota_chunk_beyond_the_file_aborts_without_sending_it(v1, zorel_pb2, tmp_path, caplog):
    # The information promises 4000 bytes of a 1020-byte file: the chunk at 998 cannot be
    # read whole, and nothing is sent in its place.
    slave = next(_ota_low_slaves)
    trailer = bytearray(20)
    trailer[2:4] = (4000).to_bytes(2, "big")
    data = pattern(1000) + bytes(trailer)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        _, state, progress, _ = await start(hand, slave, image_file(tmp_path, data))
        await state.ended()
        assert client_fds(hand) == []
        chunks = [hand.ota_request(f).ota_operation_request.firmware_data for _, f in hand.frames[2:]]
    assert [(c.offset, len(c.data)) for c in chunks] == [(0, 499), (499, 499)]
    assert state.values() == [Starting, Started, Transfer, Aborted]
    assert progress.values() == [pytest.approx(f32(998 / 4000), rel=1e-7)]
    errors = records(caplog, OTA, logging.ERROR)
    assert "Error reading ota file at offset 998: failed to fill whole buffer" in errors
    assert f"DFU aborted for slave[{slave}]: the image has no 499 bytes at offset 998" in errors


async def test_ota_refusals_are_logged_and_wait(v1, zorel_pb2, tmp_path, caplog):
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        # A data answer with ErrFwDataOffset (10) is logged and its offset served all the same;
        # a refused firmware information ends nothing and sends nothing.
        hand.script(3, [hand.ota_answer(3, 10, 499)])
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, data))
        await state.wait(lambda v: Completed in v)
        assert "Device send FW data, cmd_status, 10" in records(caplog, OTA, logging.INFO)

    slave = next(_ota_low_slaves)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        hand.script(2, [hand.ota_answer(2, 7)])
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, data))
        await eventually(lambda: any(r.startswith("Device failed to validate FW info, {")
                                     for r in records(caplog, OTA, logging.INFO)))
        await asyncio.sleep(0.1)
        assert len(hand.frames) == 2
        assert state.values() == [Starting, Started]
    await state.ended()  # its hand gone, the update ends


async def test_ota_waits_before_reopening(v1, zorel_pb2, tmp_path):
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        client = z.PyModbusClient(hand.path, 115200, slave)
        state = Calls()
        began = time.monotonic()
        await asyncio.wait_for(client.start_dfu(slave, image_file(tmp_path, data), 1, state, Calls()), 10)
        assert time.monotonic() - began >= 1.0
        await state.ended()
    assert state.values() == [Starting, Started, Transfer, Completed]
