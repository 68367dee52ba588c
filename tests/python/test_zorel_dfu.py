"""The hand's firmware update end to end against a fake bootloader on a pseudo-terminal:
frames on the wire, state and progress callbacks, failures, and the callables' faults.

The per-slave update registry is process-wide and remembers every slave's state, so each
test updates slave ids of its own."""

import asyncio
import itertools
import logging
import math
import struct
import threading
import time

import pytest

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_bootloader import FakeBootloader, crc32_words, dfu_frame, hand_frame
from hand_support import CLIENT, records  # noqa: F401  (also opens the hand's loggers)

z = m.zorel
OTA = "do_vereva_riv.zorel.device_ota"
pytestmark = pytest.mark.timeout(30)

Starting, Started, Transfer, Completed, Aborted = 1, 2, 3, 4, 5
_dfu_slaves = itertools.count(100)  # the DFU road: any id
_ota_low_slaves = itertools.count(2)  # the OTA road below 10: frames to module 2
_ota_high_slaves = itertools.count(40)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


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

    def __init__(self, fail=False):
        self.calls = []
        self.threads = set()
        self.fail = fail
        self._lock = threading.Lock()

    def __call__(self, slave_id, value):
        with self._lock:
            self.calls.append((slave_id, value))
            self.threads.add(threading.get_ident())
        if self.fail:
            raise ValueError("boom")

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


def image_file(tmp_path, data, name="fw.bin"):
    path = tmp_path / name
    path.write_bytes(bytes(data))
    return str(path)


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


_NEW = object()


async def start(hand, slave, path, wait_secs=0, state=_NEW, progress=_NEW):
    client = z.PyModbusClient(hand.path, 115200, slave)
    state = Calls() if state is _NEW else state
    progress = Calls() if progress is _NEW else progress
    result = await asyncio.wait_for(client.start_dfu(slave, path, wait_secs, state, progress), 10)
    return client, state, progress, result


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
        await state.wait(lambda v: Completed in v)
        await progress.wait(lambda v: len(v) == 2)
        frames = hand.raw_frames()
        assert hand.modbus == [rtu.write_single_request(slave, 900, 1)]
        assert hand.crc_ok is True and bytes(hand.image) == image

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
    # The update left the client's Modbus link closed.
    with pytest.raises(RuntimeError, match=r"^Error getting sku type: "):
        await asyncio.wait_for(client.get_sku_type(slave), 10)


async def test_dfu_image_of_61_bytes_ends_with_one_byte_chunk(v2, tmp_path):
    slave = next(_dfu_slaves)
    image = pattern(61)
    with FakeBootloader("dfu", device_id=slave) as hand:
        _, state, progress, _ = await start(hand, slave, image_file(tmp_path, image))
        await state.wait(lambda v: Completed in v)
        await progress.wait(lambda v: len(v) == 1)
        frames = hand.raw_frames()
    assert frames[2:] == [dfu_frame(slave, 0xF2, bytes(3) + image[:60]),
                          dfu_frame(slave, 0xF2, bytes([0, 0, 60]) + image[60:]),
                          dfu_frame(slave, 0xF3, crc32_words(image).to_bytes(4, "big"))]
    assert progress.values() == [1.0]


@pytest.mark.parametrize("status, record", [(1, "Start Upgrade: pwd error"), (2, "Start Upgrade: failed, status: 2")])
async def test_dfu_refused_start_exits_and_a_later_start_is_admitted(v2, tmp_path, caplog, status, record):
    slave = next(_dfu_slaves)
    path = image_file(tmp_path, pattern(100))
    with FakeBootloader("dfu", device_id=slave) as hand:
        hand.script(0xF1, [dfu_frame(slave, 0xF1, bytes([status]))])
        _, state, progress, _ = await start(hand, slave, path)
        await state.wait(lambda v: Aborted in v)
        frames = hand.raw_frames()
    assert frames[2] == dfu_frame(slave, 0xF4, b"\x04")
    assert len(frames) == 3
    assert state.values() == [Starting, Aborted] and progress.values() == []
    assert record in records(caplog, OTA, logging.INFO)
    assert f"Device ID: {slave:#04x}, Exit Upgrade: 4" in records(caplog, OTA, logging.INFO)
    # An aborted update does not keep the slave from being updated again.
    with FakeBootloader("dfu", device_id=slave) as hand:
        _, state, _, _ = await start(hand, slave, path)
        await state.wait(lambda v: Completed in v)
        assert hand.crc_ok is True


async def test_dfu_silent_hand_keeps_the_slave_busy(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    path = image_file(tmp_path, pattern(100))
    with FakeBootloader("dfu") as hand:
        hand.script(0xF0, None)
        _, state, _, result = await start(hand, slave, path)
        assert result == ()
        await state.wait(lambda v: v == [Starting])
        await asyncio.sleep(0.2)
        assert hand.raw_frames() == [dfu_frame(slave, 0xF0)]
        assert state.values() == [Starting]
    with FakeBootloader("dfu") as other:
        second = Calls()
        with pytest.raises(RuntimeError, match=r"^Error starting DFU: dfu is not available$"):
            await start(other, slave, path, state=second)
        assert other.modbus == []
    assert second.values() == []
    assert f"start_dfu, while dfu is not available for slave[{slave}], state: Starting" in records(
        caplog, OTA, logging.WARNING)
    assert "Error starting DFU: dfu is not available" in records(caplog, CLIENT, logging.INFO)


@pytest.mark.parametrize("answer, fault", [
    (dfu_frame(1, 0xF0, bytes(6))[:-1] + b"\x00", "Checksum mismatch"),
    (dfu_frame(1, 0xF0, bytes(5)), "Invalid device info response"),
    (dfu_frame(1, 0xF7, b"\x00"), "Unknown command type"),
])
async def test_dfu_faulty_answer_is_not_acted_on(v2, tmp_path, caplog, answer, fault):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        hand.script(0xF0, [answer])
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, pattern(100)))
        deadline = time.monotonic() + 5
        while f"Invalid DFU response: {fault}" not in records(caplog, OTA, logging.WARNING):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        assert hand.raw_frames() == [dfu_frame(slave, 0xF0)]
    assert state.values() == [Starting]


async def test_dfu_wrong_image_crc_still_completes(v2, tmp_path, caplog):
    # The hand reports a failed check in Transfer Done; the update logs it and completes.
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu", device_id=slave) as hand:
        hand.script(0xF3, [dfu_frame(slave, 0xF3, b"\x01")])
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, pattern(70)))
        await state.wait(lambda v: Completed in v)
    assert f"Device ID: {slave:#04x}, Transfer Done, status: 1" in records(caplog, OTA, logging.INFO)


async def test_dfu_image_too_small(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        _, state, _, result = await start(hand, slave, image_file(tmp_path, pattern(60)))
        assert result == ()
        hand.wait_for(lambda: len(hand.frames) == 2)
        assert hand.raw_frames() == [dfu_frame(slave, 0xF4, b"\x03"), dfu_frame(slave, 0xF0)]
        await state.wait(lambda v: v == [Starting])
    ota = records(caplog, OTA)
    for text in ("load_dfu_file, file_size: 60", "Error reading ota file, file_size: 60",
                 "Error loading ota file: File size too small"):
        assert text in ota
    assert state.calls == [(slave, Starting)]


async def test_dfu_directory_as_image(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu") as hand:
        _, _, _, result = await start(hand, slave, str(tmp_path))
        assert result == ()
        hand.wait_for(lambda: len(hand.frames) == 2)
        assert hand.raw_frames()[0] == dfu_frame(slave, 0xF4, b"\x03")
    assert any(r.startswith("Error opening ota file: Is a directory") for r in records(caplog, OTA, logging.ERROR))


async def test_raising_and_non_callable_callbacks_do_not_stop_the_update(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    state = Calls(fail=True)
    with FakeBootloader("dfu", device_id=slave) as hand:
        await start(hand, slave, image_file(tmp_path, pattern(150)), state=state, progress=None)
        hand.wait_for(lambda: hand.done)
        await state.wait(lambda v: Completed in v)
        assert hand.crc_ok is True

    def failures():
        return [r for r in records(caplog, CLIENT, logging.ERROR) if r.startswith("Failed to call Python callback: ")]

    deadline = time.monotonic() + 5
    while len(failures()) < 6:  # four state reports, two progress reports to None
        assert time.monotonic() < deadline, failures()
        await asyncio.sleep(0.01)
    texts = failures()
    assert sum("ValueError('boom')" in t and "traceback: Some(<traceback" in t for t in texts) == 4
    assert sum("TypeError" in t and "not callable" in t for t in texts) == 2
    assert threading.get_ident() not in state.threads


async def test_one_parameter_lambda_fails_at_every_call(v2, tmp_path, caplog):
    slave = next(_dfu_slaves)
    with FakeBootloader("dfu", device_id=slave) as hand:
        state = Calls()
        await start(hand, slave, image_file(tmp_path, pattern(61)), state=state, progress=lambda x: None)
        await state.wait(lambda v: Completed in v)
    assert any("TypeError" in r for r in records(caplog, CLIENT, logging.ERROR))


# ---- argument and start failures ----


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


@pytest.mark.parametrize("args, error", [
    ((256, "x", 0, None, None), OverflowError),
    ((1, "x", -1, None, None), OverflowError),
    ((1, b"x", 0, None, None), TypeError),
    ((1, "x", 0, None), TypeError),
])
async def test_start_dfu_argument_errors(args, error):
    with FakeBootloader("dfu") as hand:
        client = z.PyModbusClient(hand.path, 115200, 1)
        with pytest.raises(error):
            client.start_dfu(*args)
        assert hand.modbus == []


async def test_rs485_protobuf_is_a_broken_invariant_after_starting(tmp_path):
    slave = next(_dfu_slaves)
    z.init_config(z.ZorelFirmwareType.RS485Protobuf)
    try:
        with FakeBootloader("ota") as hand:
            state = Calls()
            with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus\(\)$"):
                await start(hand, slave, image_file(tmp_path, pattern(600)), state=state)
            assert hand.modbus == []
        await state.wait(lambda v: v == [Starting])
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


# ---- the OTA road (V1 hands) ----


def ota_image(size=1000, version=5, crc_low=0x1234, file_extra=20):
    """An image of `size` bytes followed by the 20-byte firmware information."""
    trailer = bytearray(20)
    trailer[2:4] = size.to_bytes(2, "big")
    trailer[10:12] = version.to_bytes(2, "big")
    trailer[18:20] = crc_low.to_bytes(2, "big")
    return pattern(size), pattern(size) + bytes(file_extra - 20) + bytes(trailer)


@pytest.mark.parametrize("slaves", [_ota_low_slaves, _ota_high_slaves], ids=["below-10", "10-and-above"])
async def test_ota_normal_exchange(v1, zorel_pb2, tmp_path, caplog, slaves):
    slave = next(slaves)
    image, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        _, state, progress, result = await start(hand, slave, image_file(tmp_path, data))
        assert result == ()
        await state.wait(lambda v: Completed in v)
        await progress.wait(lambda v: len(v) == 2)
        frames = list(hand.frames)
        assert hand.modbus == [rtu.write_single_request(slave, 900, 1)]
        assert bytes(hand.image) == image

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


async def test_ota_offset_beyond_image_ends_without_completed(v1, zorel_pb2, tmp_path, caplog):
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        hand.script(3, [hand.ota_answer(3, 5, 1000)])
        _, state, progress, _ = await start(hand, slave, image_file(tmp_path, data))
        deadline = time.monotonic() + 5
        while "OTA offset exceeds file size, offset: 1000" not in records(caplog, OTA, logging.WARNING):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        assert len(hand.frames) == 3
    await state.wait(lambda v: v == [Starting, Started, Transfer])
    assert progress.values() == []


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
        deadline = time.monotonic() + 5
        while not any(r.startswith("Device failed to validate FW info, {") for r in records(caplog, OTA, logging.INFO)):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        assert len(hand.frames) == 2
    assert state.values() == [Starting, Started]


async def test_ota_waits_before_reopening_and_dfu_does_not(v1, zorel_pb2, tmp_path):
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        client = z.PyModbusClient(hand.path, 115200, slave)
        began = time.monotonic()
        await asyncio.wait_for(client.start_dfu(slave, image_file(tmp_path, data), 1, Calls(), Calls()), 10)
        assert time.monotonic() - began >= 1.0
        hand.wait_for(lambda: hand.frames)


async def test_ota_image_too_small_sends_enter_ota_only(v1, zorel_pb2, tmp_path, caplog):
    slave = next(_ota_low_slaves)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        _, state, _, result = await start(hand, slave, image_file(tmp_path, pattern(512)))
        assert result == ()
        hand.wait_for(lambda: hand.frames)
        await asyncio.sleep(0.3)
        assert len(hand.frames) == 1  # the hand's answers are not read: no loop runs
    assert "Error loading ota file: File size too small" in records(caplog, OTA, logging.ERROR)
    assert state.values() == [Starting]


async def test_ota_firmware_info_beyond_the_file_stops_without_sending_garbage(v1, zorel_pb2, tmp_path, caplog):
    # The information promises 4000 bytes of a 1020-byte file: the chunk at 998 cannot be
    # read, and nothing is sent in its place.
    slave = next(_ota_low_slaves)
    trailer = bytearray(20)
    trailer[2:4] = (4000).to_bytes(2, "big")
    data = pattern(1000) + bytes(trailer)
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        _, state, _, _ = await start(hand, slave, image_file(tmp_path, data))
        deadline = time.monotonic() + 5
        while not any(r.startswith("Error reading ota file, offset: 998") for r in records(caplog, OTA, logging.ERROR)):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.01)
        chunks = [hand.ota_request(f).ota_operation_request.firmware_data for _, f in hand.frames[2:]]
    assert [(c.offset, len(c.data)) for c in chunks] == [(0, 499), (499, 499)]
    assert Completed not in state.values()


async def test_dfu_image_beyond_24_bit_sizes_is_refused(v2, tmp_path, caplog):
    # Sizes and offsets travel in 24 bits: a 16 MiB image would be announced as 0 bytes.
    slave = next(_dfu_slaves)
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(1 << 24)  # sparse
    with FakeBootloader("dfu") as hand:
        _, state, _, result = await start(hand, slave, str(path))
        assert result == ()
        hand.wait_for(lambda: len(hand.frames) == 2)
        assert hand.raw_frames() == [dfu_frame(slave, 0xF4, b"\x03"), dfu_frame(slave, 0xF0)]
    assert "Error loading ota file: File size too large" in records(caplog, OTA, logging.ERROR)


async def test_ota_endless_wait_is_cancellable_and_frees_the_client(v1, zorel_pb2, tmp_path):
    # A wait beyond the clock's range neither overflows into an instant reopen nor pins the
    # client's lock for ever: cancelling the call ends it.
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        client = z.PyModbusClient(hand.path, 115200, slave)
        future = client.start_dfu(slave, image_file(tmp_path, data), 2**64 - 1, Calls(), Calls())
        hand.wait_for(lambda: hand.modbus)
        await asyncio.sleep(0.3)
        assert hand.frames == []
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        with pytest.raises(RuntimeError, match=r"^Error getting sku type: "):
            await asyncio.wait_for(client.get_sku_type(slave), 10)
        assert hand.frames == []



@pytest.mark.parametrize("fault", ["silent", "wrong-crc"])
async def test_ota_no_usable_answer_leaves_the_update_starting(v1, zorel_pb2, tmp_path, fault):
    slave = next(_ota_low_slaves)
    _, data = ota_image()
    with FakeBootloader("ota", pb2=zorel_pb2) as hand:
        if fault == "silent":
            hand.script(1, None)
        else:
            good = hand.ota_answer(1, 3)
            hand.script(1, [good[:-1] + bytes([good[-1] ^ 0xFF])])  # dropped by the parser
        _, state, _, result = await start(hand, slave, image_file(tmp_path, data))
        assert result == ()
        hand.wait_for(lambda: hand.frames)
        await asyncio.sleep(0.5)  # longer than the 200 ms pause before the firmware information
        assert len(hand.frames) == 1
    assert state.values() == [Starting]


async def test_unanswered_enter_update_write_fails_the_start(v2, tmp_path):
    from fakes.fake_hand import FakeHand

    slave = next(_dfu_slaves)
    with FakeHand(slave_ids=()) as hand:  # answers nobody
        state = Calls()
        with pytest.raises(RuntimeError, match=r"^Error starting DFU: .*no reply"):
            await start(hand, slave, image_file(tmp_path, pattern(100)), state=state)
        assert [(r.function, r.address, r.value) for r in hand.requests] == [(6, 900, 1)]
    await state.wait(lambda v: v == [Starting])
