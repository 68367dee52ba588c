"""PyUloDevice over pseudo-terminal pairs: the exact frame of every command with its message id,
replies and sample frames reaching the callback and the buffers, two starts on one device, a
dongle that disappears, argument errors, and the ulo module's surface."""

import asyncio
import json
import logging

import pytest

import do_vereva_riv as m
from kit_support import (BUILDER, PY_SERIAL, SERIAL, ULO, field_bytes, field_varint, kit_frame, records,  # noqa: F401
                         read_varint, responses, pty_peer, varint, wait_until)

pytestmark = pytest.mark.timeout(30)

ulo = m.ulo
SR, AFE, IMU = ulo.SamplingRate, ulo.AfeSampleRate, ulo.UloImuSampleRate

# method, arguments, destination module, payload after the msg_id field (worked out by hand
# from the field numbers: msg_type/msg_cmd 2, imu_config 10, afe_config 20, flex_config 25).
COMMANDS = [
    ("get_dongle_info", (), 2, bytes([0x10, 0x02])),
    ("get_dongle_pair_stat", (), 2, bytes([0x10, 0x05])),
    ("get_dongle_pair_cfg", (), 2, bytes([0x10, 0x04])),
    ("get_device_info", (), 3, bytes([0x10, 0x01])),
    ("get_port_stat", (), 3, bytes([0x10, 0x03])),
    ("get_sensor_cfg", (), 3, bytes([0x10, 0x04])),
    ("start_sensor_data_stream", (), 3, bytes([0x10, 0x06])),
    ("stop_sensor_data_stream", (), 3, bytes([0x10, 0x07])),
    # flex_config present though empty: the rate 0 is the default and is not written
    ("set_flex_config", (SR.SAMPLING_RATE_NONE,), 3, bytes([0xCA, 0x01, 0x00])),
    ("set_flex_config", (SR.SAMPLING_RATE_200,), 3, bytes([0xCA, 0x01, 0x02, 0x08, 0x05])),
    ("set_afe_config", (AFE.AFE_SR_500, 255), 3, bytes([0xA2, 0x01, 0x05, 0x08, 0x04, 0x10, 0xFF, 0x01])),
    ("set_afe_config", (AFE.AFE_SR_INVALID, 0), 3, bytes([0xA2, 0x01, 0x00])),
    # imu_mode AccGyro (3) and the rate; no port, data type or calibration
    ("set_imu_config", (IMU.IMU_SR_100,), 3, bytes([0x52, 0x04, 0x08, 0x03, 0x10, 0x04])),
]


def parser(device_id="kit"):
    return m.MessageParser(device_id, m.MsgType.Ulo)


@pytest.fixture
async def device(pty_peer):
    dev = ulo.PyUloDevice(pty_peer.path, 921600)
    assert await dev.start_data_stream(parser()) == ()
    return dev


async def test_every_command_frame(device, pty_peer):
    first = None
    for i, (method, args, destination, rest) in enumerate(COMMANDS):
        assert await getattr(device, method)(*args) == ()
        [(source, dest, payload)] = pty_peer.read_frames(1)
        assert (source, dest) == (1, destination), method
        if first is None:
            assert payload[0] == 0x08
            first = payload[1] if payload[1] < 0x80 else None  # any id; the rest follow on
            assert first is not None, "ids above 127 are not expected in one test run"
        assert payload == bytes([0x08]) + varint(first + i) + rest, method
    assert pty_peer.quiet()


async def test_commands_leave_in_call_order(device, pty_peer):
    # The commands called one after another without an await between them: their frames go out
    # in the order of the calls, each with the next message id.
    calls = [getattr(device, method)(*args) for method, args, _, _ in COMMANDS]
    frames = await asyncio.to_thread(pty_peer.read_frames, len(COMMANDS))
    assert await asyncio.wait_for(asyncio.gather(*calls), 5) == [()] * len(COMMANDS)
    ids, sent = [], []
    for source, destination, payload in frames:
        assert payload[0] == 0x08
        msg_id, end = read_varint(payload, 1)
        ids.append(msg_id)
        sent.append((destination, payload[end:]))
    assert sent == [(destination, rest) for _, _, destination, rest in COMMANDS]
    assert ids == list(range(ids[0], ids[0] + len(COMMANDS)))


async def test_port_stat_frame_exactly_and_logs(device, pty_peer, caplog):
    await device.get_port_stat()
    head = pty_peer.read(11)
    length = head[6]
    frame = head + pty_peer.read(length + 2)
    msg_id = frame[12]
    assert frame[:11] == b"HTVW\x02\x0c\x04\x00\x01\x03\x00" and frame[11:15] == bytes([0x08, msg_id, 0x10, 0x03])
    assert len(frame) == 17
    assert records(caplog, ULO, logging.INFO) == ["get_port_stat", f"get_port_stat: {list(frame)}"]
    assert records(caplog, BUILDER, logging.INFO) == [f'encode_app_to_sensor, {{"msgId":{msg_id},"msgCmd":"GET_PORT_STAT"}}']

    await device.get_dongle_pair_stat()
    pty_peer.read_frames(1)
    assert records(caplog, BUILDER, logging.INFO)[-1] == (
        f'encode_app_to_dongle, msg: {{"msgId":{msg_id + 1},"msgType":"PAIR_STAT"}}')


def test_ids_in_a_fresh_process(run_python):
    """The first command of a process carries id 1 even when it fails unwritten; two devices
    share one sequence."""
    proc = run_python("""
        import asyncio, os, tty
        import do_vereva_riv as m

        def frame_id(master):
            data = os.read(master, 64)
            return data[12]

        async def main():
            idle = m.ulo.PyUloDevice("/dev/null-not-opened", 115200)
            try:
                await idle.get_device_info()
            except RuntimeError:
                pass
            ports = []
            for _ in range(2):
                master, slave = os.openpty()
                tty.setraw(slave)
                dev = m.ulo.PyUloDevice(os.ttyname(slave), 115200)
                await dev.start_data_stream(m.MessageParser("k", m.MsgType.Ulo))
                ports.append((master, slave, dev))
            ids = []
            for k in range(4):
                master, _, dev = ports[k % 2]
                await dev.get_sensor_cfg()
                ids.append(frame_id(master))
            print(ids)

        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[2, 3, 4, 5]"


async def test_replies_and_samples_arrive(device, pty_peer, responses):
    for clear in (ulo.ulo_clear_imu_buffer, ulo.ulo_clear_mag_buffer, ulo.ulo_clear_flex_buffer):
        clear()
    # SensorApp (device to app): device_info {model "K1"}; then IMU, magnetometer and flex data.
    pty_peer.write(kit_frame(field_varint(1, 7) + field_bytes(2, field_bytes(2, b"K1")), 3, 1))
    imu = field_varint(1, 40000) + field_bytes(4, bytes([1, 0, 2, 0, 0xFF, 0xFF])) + field_bytes(6, bytes([0, 0x80] * 3))
    mag = field_varint(1, 65536) + field_bytes(4, bytes([5, 0, 6, 0, 7, 0]))
    flex = field_varint(2, 3) + field_bytes(4, bytes([1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0]))
    pty_peer.write(kit_frame(field_bytes(10, imu) + field_bytes(12, mag) + field_bytes(22, flex), 3, 1))

    await wait_until(lambda: responses.of("kit"))
    assert [json.loads(t) for t in responses.of("kit")] == [{"Sensor2App": {"msgId": 7, "deviceInfo": {"model": "K1"}}}]
    imu_rows, mag_rows, flex_rows = [], [], []
    await wait_until(lambda: flex_rows.extend(ulo.get_flex_buffer(5, False)) or flex_rows)
    imu_rows += ulo.get_imu_buffer(5, False)
    mag_rows += ulo.get_mag_buffer(5, False)
    assert imu_rows == [[-25536, 1, 2, -1, -32768, -32768, -32768]]
    assert mag_rows == [[0, 5, 6, 7]]
    assert flex_rows == [[3.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]]
    assert len(responses.calls) == 1


async def test_second_start_reuses_the_open_port(pty_peer, responses, caplog):
    dev = ulo.PyUloDevice(pty_peer.path, 115200)
    await dev.start_data_stream(parser("one"))
    await dev.start_data_stream(parser("two"))
    assert records(caplog, SERIAL, logging.INFO).count(f"Connected to port: {pty_peer.path}") == 1

    reply = b"".join(kit_frame(field_varint(1, i) + field_varint(5, 2), 2, 1) for i in range(1, 31))
    for i in range(0, len(reply), 5):
        pty_peer.write(reply[i:i + 5])
    await wait_until(lambda: len(responses.of("one")) == 30 and len(responses.of("two")) == 30)
    assert [json.loads(t)["Dongle2App"]["msgId"] for t in responses.of("two")] == list(range(1, 31))

    await dev.get_dongle_info()
    assert len(pty_peer.read_frames(1)) == 1


async def test_dongle_that_disappears(device, pty_peer, caplog):
    pty_peer.close()
    await wait_until(lambda: "listen_serial_stream, end of loop" in records(caplog, SERIAL, logging.INFO))
    with pytest.raises(RuntimeError) as e:
        await device.start_sensor_data_stream()
    assert str(e.value) == "Failed to write to serial port: Input/output error (os error 5)"
    assert records(caplog, PY_SERIAL, logging.ERROR) == [str(e.value)]


async def test_argument_errors(tmp_path, pty_peer):
    dev = ulo.PyUloDevice(str(tmp_path / "none"), 115200)
    with pytest.raises(TypeError, match="^argument 'fs': "):
        dev.set_flex_config(3)
    with pytest.raises(TypeError, match="^argument 'fs': "):
        dev.set_afe_config(SR.SAMPLING_RATE_25, 1)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        dev.set_afe_config(AFE.AFE_SR_125, 2**32)
    with pytest.raises(TypeError, match="^argument 'py_parser': "):
        dev.start_data_stream(object())
    with pytest.raises(TypeError, match="^argument 'port_name': "):
        ulo.PyUloDevice(1, 115200)
    with pytest.raises(OverflowError):
        ulo.PyUloDevice("x", -1)
    # The system would read the path only up to the NUL, and open the peer's port.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        ulo.PyUloDevice(pty_peer.path + "\0x", 115200)
    with pytest.raises(RuntimeError) as e:
        await dev.start_data_stream(parser())
    assert str(e.value).startswith("Failed to open serial port: No such file or directory")


@pytest.mark.parametrize("method, args", [(c[0], c[1]) for c in COMMANDS[::4]], ids=[c[0] for c in COMMANDS[::4]])
async def test_a_command_on_a_port_never_opened_fails_naming_it(pty_peer, caplog, method, args):
    dev = ulo.PyUloDevice(pty_peer.path, 115200)
    with pytest.raises(RuntimeError) as e:
        await getattr(dev, method)(*args)
    assert str(e.value) == f"Failed to write to serial port: port {pty_peer.path} is not open"
    assert records(caplog, PY_SERIAL, logging.ERROR) == [str(e.value)]
    assert pty_peer.quiet()
    # Once the stream has opened the port, the same command goes out.
    assert await dev.start_data_stream(parser()) == ()
    assert await getattr(dev, method)(*args) == ()
    assert len(pty_peer.read_frames(1)) == 1


def test_module_surface():
    assert ulo.__all__ == [
        "SamplingRate", "AfeSampleRate", "UloImuSampleRate", "MagSampleRate", "CtrlBoxPort", "PyUloDevice",
        "ulo_set_flex_buffer_cfg", "ulo_set_afe_buffer_cfg", "ulo_set_imu_buffer_cfg", "ulo_set_mag_buffer_cfg",
        "ulo_clear_flex_buffer", "ulo_clear_afe_buffer", "ulo_clear_imu_buffer", "ulo_clear_mag_buffer",
        "get_flex_buffer", "get_afe_buffer", "get_imu_buffer", "get_mag_buffer"]
    assert ulo.PyUloDevice.__text_signature__ == "(port_name, baudrate)"
    assert ulo.PyUloDevice.get_port_stat.__text_signature__ == "($self)"
    assert ulo.PyUloDevice.set_afe_config.__text_signature__ == "($self, fs, channel_bits)"
    assert ulo.PyUloDevice.start_data_stream.__text_signature__ == "($self, py_parser)"
    methods = [k for k, v in vars(ulo.PyUloDevice).items() if callable(v) and not k.startswith("_")]
    assert methods == ["start_data_stream", "get_dongle_info", "get_dongle_pair_stat", "get_dongle_pair_cfg",
                       "get_device_info", "get_port_stat", "get_sensor_cfg", "start_sensor_data_stream",
                       "stop_sensor_data_stream", "set_flex_config", "set_afe_config", "set_imu_config"]
