"""MessageParser from Python: frames fed by hand reach the dispatch task, which fills the
kit sample buffers or calls the message-response callback."""
import asyncio
import json
import textwrap
import threading
import time

import pytest

import do_vereva_riv as m
from kit_frames import kit_frame

ulo = m.ulo


class Deliveries:
    """A message-response callable that records its calls and lets tests wait for them."""

    def __init__(self):
        self.calls = []
        self.cond = threading.Condition()

    def __call__(self, device_id, text):
        with self.cond:
            self.calls.append((device_id, text))
            self.cond.notify_all()

    def wait_for(self, n, timeout=5.0):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.calls) >= n, timeout), self.calls
            return list(self.calls)


@pytest.fixture
def deliveries():
    d = Deliveries()
    m.set_msg_resp_callback(d)
    yield d
    m.set_msg_resp_callback(None)


@pytest.fixture(autouse=True)
def empty_buffers():
    for kind in ("flex", "afe", "imu", "mag"):
        getattr(ulo, f"ulo_clear_{kind}_buffer")()
    yield


def dongle_frame(ulo_pb2, msg_id):
    return kit_frame(ulo_pb2.DongleApp(msg_id=msg_id).SerializeToString(), source=2, destination=1)


def wait_until(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return False


async def test_kit_messages_reach_the_callback_as_json(ulo_pb2, deliveries):
    parser = m.MessageParser("kit-1", m.MsgType.Ulo)
    parser.receive_data(dongle_frame(ulo_pb2, 1))  # before any dispatch task: never delivered
    assert await parser.start_message_stream() == ()
    frame = dongle_frame(ulo_pb2, 7)
    parser.receive_data(frame[:5])  # split anywhere, noise in between frames is skipped
    parser.receive_data(frame[5:] + b"\x00noise")
    calls = deliveries.wait_for(1)
    assert calls == [("kit-1", '{"Dongle2App":{"msgId":7}}')]


async def test_each_stream_start_adds_a_dispatch_task(ulo_pb2, deliveries):
    parser = m.MessageParser("kit-2", m.MsgType.Ulo)
    await parser.start_message_stream()
    await parser.start_message_stream()
    parser.receive_data(dongle_frame(ulo_pb2, 3))
    assert [c[1] for c in deliveries.wait_for(2)] == ['{"Dongle2App":{"msgId":3}}'] * 2


@pytest.mark.parametrize("read", [None, 40960], ids=["one-call", "40KiB-reads"])
async def test_streams_beyond_the_buffer_lose_no_frame(ulo_pb2, deliveries, read):
    # More than the parser's 81920-byte buffer, with a header announcing the longest frame
    # (false) between two frames: every message comes through once, in order, however the
    # bytes are cut.
    parser = m.MessageParser("kit-long", m.MsgType.Ulo)
    await parser.start_message_stream()
    false_header = b"HTVW\x02\x0c\xff\xff\x01\x03\x00"
    ids = range(1, 9001)
    frames = [dongle_frame(ulo_pb2, i) for i in ids]
    recording = b"".join(frames[:2000]) + false_header + b"".join(frames[2000:])
    assert len(recording) > 81920 + 40960
    step = read or len(recording)
    for at in range(0, len(recording), step):
        parser.receive_data(recording[at:at + step])
    calls = deliveries.wait_for(len(ids), timeout=20)
    assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in calls] == list(ids)


@pytest.fixture
def sample_setters():
    """A callable in each of the three sample callback slots, which the module keeps and never
    calls (as the README says); the calls it got."""
    calls = []
    setters = (m.set_eeg_data_callback, m.set_imu_data_callback, m.set_imp_data_callback)
    for setter in setters:
        setter(lambda *args, setter=setter: calls.append((setter.__name__, args)))
    yield calls
    for setter in setters:
        setter(None)


async def test_sensor_samples_fill_the_buffers_not_the_callback(ulo_pb2, deliveries, sample_setters):
    parser = m.MessageParser("kit-3", m.MsgType.Ulo)
    await parser.start_message_stream()
    afe = ulo_pb2.AfeData(seq_num=9, lead_off_bits=1, channel_adc_value=[b"\x00\x03", b"\xe8"])
    flex = ulo_pb2.FlexData(seq_num=4, channel_adc_value=[bytes([1, 0] * 6)])
    imu = ulo_pb2.ImuData(seq_num=40000, acc_raw_data=bytes([1, 0, 0xFF, 0xFF, 0, 0x80]))
    mag = ulo_pb2.MagData(seq_num=65536 + 5, mag_raw_data=bytes(6))
    sensor = ulo_pb2.SensorApp(msg_id=1, afe_data=afe, flex_data=flex, imu_data=imu, mag_data=mag)
    parser.receive_data(kit_frame(sensor.SerializeToString()))
    event_only = ulo_pb2.SensorApp(msg_id=2, device_event=1)
    parser.receive_data(kit_frame(event_only.SerializeToString()))
    calls = deliveries.wait_for(1)  # only the message without samples goes to the callback
    assert json.loads(calls[0][1])["Sensor2App"]["msgId"] == 2
    assert ulo.get_afe_buffer(10, False) == [[9.0, 1.0, 48.08108585052718]]
    assert ulo.get_flex_buffer(10, False) == [[4.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]]
    assert ulo.get_imu_buffer(10, True) == [[-25536, 1, -1, -32768]]
    assert ulo.get_mag_buffer(10, False) == [[5, 0, 0, 0]]
    assert len(deliveries.calls) == 1
    assert sample_setters == []  # the samples were filed before the message that was delivered


async def test_raising_and_self_replacing_callables(ulo_pb2):
    got = []

    def raising(device_id, text):
        got.append("raising")
        m.set_msg_resp_callback(replacement)  # a setter called from inside a delivery
        raise ValueError("dropped silently")

    def replacement(device_id, text):
        got.append(text)

    m.set_msg_resp_callback(raising)
    try:
        parser = m.MessageParser("kit-4", m.MsgType.Ulo)
        await parser.start_message_stream()
        parser.receive_data(dongle_frame(ulo_pb2, 1) + dongle_frame(ulo_pb2, 2))
        assert wait_until(lambda: len(got) == 2), got
        assert got == ["raising", '{"Dongle2App":{"msgId":2}}']
    finally:
        m.set_msg_resp_callback(None)


def dispatch_in_fresh_interpreter(run_python, data, level, then=""):
    """Feeds `data`, which ends with a message for the callback, to a parser with a dispatch
    task in a fresh interpreter (the log bridge caches each target's level at its first
    record), waits for that message, then runs `then`; records print as name|level|message."""
    proc = run_python(textwrap.dedent(f"""
        import asyncio, logging, threading
        logging.basicConfig(level=logging.{level}, format="%(name)s|%(levelno)s|%(message)s")
        import do_vereva_riv as m
        done = threading.Event()
        m.set_msg_resp_callback(lambda device_id, text: done.set())
        p = m.MessageParser("kit", m.MsgType.Ulo)
        async def main():
            await p.start_message_stream()
            p.receive_data({data!r})
            assert await asyncio.to_thread(done.wait, 5)
        asyncio.run(main())
        """) + textwrap.dedent(then))
    assert proc.returncode == 0, proc.stderr
    return proc


def test_dispatch_logs_kit_messages(run_python, ulo_pb2):
    proc = dispatch_in_fresh_interpreter(run_python, dongle_frame(ulo_pb2, 11), "INFO")
    lines = [line for line in proc.stderr.splitlines() if line.startswith("do_vereva_riv.ulo.data|")]
    assert lines == ["do_vereva_riv.ulo.data|20|Received message: Dongle2App(DongleApp { msg_id: 11, error: ErrNone, "
                     "device_info: None, setup_info: None, pairing_status: None, ota_resp: None })"]


def test_malformed_samples_cut_their_rows_and_log_when_taken(run_python, ulo_pb2):
    # Channel bytes split across byte strings count as one run; an IMU entry may carry only
    # gyroscope bytes. Each malformed entry gives a short row and one record, at take time.
    pb = ulo_pb2
    samples = [
        pb.SensorApp(flex_data=pb.FlexData(seq_num=1, channel_adc_value=[bytes(5), bytes(8)])),
        pb.SensorApp(afe_data=pb.AfeData(seq_num=2, lead_off_bits=7, channel_adc_value=[b"\x00", b"\x00\x01\x02"])),
        pb.SensorApp(imu_data=pb.ImuData(seq_num=3, gyro_raw_data=bytes(7))),
        pb.SensorApp(imu_data=pb.ImuData(seq_num=4, acc_raw_data=b"\x01\x00" * 3, gyro_raw_data=b"\xff\xff" * 3)),
        pb.SensorApp(mag_data=pb.MagData(seq_num=5, mag_raw_data=bytes(5))),
        pb.SensorApp(afe_data=pb.AfeData(seq_num=6, channel_adc_value=[b"\x00\x03", b"\xe8"])),
    ]
    frames = b"".join(kit_frame(s.SerializeToString()) for s in samples) + dongle_frame(pb, 9)
    proc = dispatch_in_fresh_interpreter(run_python, frames, "ERROR", """
        for kind in ("flex", "afe", "imu", "mag"):
            print(getattr(m.ulo, f"get_{kind}_buffer")(10, False))
        """)
    assert proc.stdout.splitlines() == [
        "[[1.0]]",
        "[[2.0, 7.0], [6.0, 0.0, 48.08108585052718]]",
        "[[3], [4, 1, 1, 1, -1, -1, -1]]",
        "[[5]]",
    ]
    target = "do_vereva_riv.data_handler.afe_handler|40|"
    assert [line for line in proc.stderr.splitlines() if line.startswith(target)] == [
        target + f"Invalid data length: {n}" for n in (13, 4, 7, 5)]


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'msg_type': 'int' object cannot be converted to 'MsgType'$"):
        m.MessageParser("d", 12)
    with pytest.raises(TypeError, match="^argument 'device_id': "):
        m.MessageParser(1, m.MsgType.Ulo)
    parser = m.MessageParser(device_id="d", msg_type=m.MsgType.Zorel)
    assert parser.receive_data(b"") is None
    with pytest.raises(TypeError, match="^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        parser.receive_data(bytearray(b"x"))
    with pytest.raises(TypeError, match="^No constructor defined for MessageStream$"):
        m.MessageStream()
    with pytest.raises(RuntimeError):  # no running event loop here
        parser.start_message_stream()


@pytest.mark.parametrize("fn", ["get_flex_buffer", "get_afe_buffer", "get_imu_buffer", "get_mag_buffer"])
def test_buffer_function_arguments(fn):
    get = getattr(ulo, fn)
    assert get.__text_signature__ == "(take, clean)"
    assert get(0, True) == [] and get(take=5, clean=False) == []
    with pytest.raises(OverflowError):
        get(-1, False)
    with pytest.raises(TypeError, match="^argument 'clean': 'int' object cannot be converted to 'PyBool'$"):
        get(1, 1)
    with pytest.raises(TypeError, match="^argument 'take': "):
        get("1", False)


def test_ulo_functions_in_order():
    names = ["ulo_set_flex_buffer_cfg", "ulo_set_afe_buffer_cfg", "ulo_set_imu_buffer_cfg", "ulo_set_mag_buffer_cfg",
             "ulo_clear_flex_buffer", "ulo_clear_afe_buffer", "ulo_clear_imu_buffer", "ulo_clear_mag_buffer",
             "get_flex_buffer", "get_afe_buffer", "get_imu_buffer", "get_mag_buffer"]
    assert [n for n in ulo.__all__ if n in names] == names
    assert ulo.ulo_set_imu_buffer_cfg.__text_signature__ == "(imu_buffer_len)"
    assert ulo.ulo_clear_mag_buffer.__text_signature__ == "()"


def test_cancelled_and_orphaned_awaitables(ulo_pb2):
    parser = m.MessageParser("kit-6", m.MsgType.Ulo)

    async def cancel_at_once():
        fut = parser.start_message_stream()
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut

    asyncio.run(cancel_at_once())

    # A future whose loop closes before the job completes: the completion is dropped.
    loop = asyncio.new_event_loop()

    async def start_only():
        return parser.start_message_stream()

    loop.run_until_complete(start_only())
    loop.close()
    time.sleep(0.05)
    parser.receive_data(dongle_frame(ulo_pb2, 1))  # the module keeps working


def test_exit_with_a_dispatch_task_running(run_python):
    proc = run_python("""
        import asyncio, do_vereva_riv as m
        p = m.MessageParser("d", m.MsgType.Ulo)
        async def main():
            await p.start_message_stream()
            await p.start_message_stream()
        asyncio.run(main())
        m.set_msg_resp_callback(lambda *a: None)
        print("leaving")
        """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "leaving"
