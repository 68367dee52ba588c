"""Throughput of MessageParser.receive_data on a recorded mix of kit frames with a dispatch
task running, and kit messages delivered per second as JSON to the message-response callback.

Run: .venv/bin/python bench/parser_bench.py
"""
import asyncio
import pathlib
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import do_vereva_riv as m  # noqa: E402
from kit_frames import compile_schemas, kit_frame  # noqa: E402


def recorded_mix(pb):
    """A second of a busy kit: AFE, flex and IMU sample frames with a few dongle reports."""
    frames = []
    for seq in range(500):
        afe = pb.AfeData(seq_num=seq, lead_off_bits=0, channel_adc_value=[bytes(range(24))] * 8)
        frames.append(kit_frame(pb.SensorApp(msg_id=seq, afe_data=afe).SerializeToString()))
        if seq % 5 == 0:
            flex = pb.FlexData(seq_num=seq, channel_adc_value=[bytes(range(12))] * 4)
            frames.append(kit_frame(pb.SensorApp(msg_id=seq, flex_data=flex).SerializeToString()))
            imu = pb.ImuData(seq_num=seq, acc_raw_data=bytes(60), gyro_raw_data=bytes(60))
            frames.append(kit_frame(pb.SensorApp(msg_id=seq, imu_data=imu).SerializeToString()))
        if seq % 100 == 0:
            frames.append(kit_frame(pb.DongleApp(msg_id=seq).SerializeToString(), source=2))
    return b"".join(frames), len(frames)


def throughput(parser, data, chunk, repeat):
    chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    start = time.perf_counter()
    for _ in range(repeat):
        for c in chunks:
            parser.receive_data(c)
    elapsed = time.perf_counter() - start
    return len(data) * repeat / elapsed / 1e6


async def main():
    pb = compile_schemas(pathlib.Path(tempfile.mkdtemp()))[0]
    data, count = recorded_mix(pb)
    m.set_msg_resp_callback(lambda device_id, text: None)
    parser = m.MessageParser("bench", m.MsgType.Ulo)
    await parser.start_message_stream()
    print(f"recorded mix: {count} frames, {len(data)} bytes")
    for chunk in (64, 4096):
        mbps = await asyncio.to_thread(throughput, parser, data, chunk, 10)
        print(f"receive_data, {chunk:>4}-byte chunks: {mbps:8.1f} MB/s")
    for kind in ("flex", "afe", "imu", "mag"):
        getattr(m.ulo, f"ulo_clear_{kind}_buffer")()

    # Deliveries: kit messages that go to the callback, counted as they arrive.
    n = 10000
    done = threading.Event()
    seen = [0]

    def callback(device_id, text):
        seen[0] += 1
        if seen[0] == n:
            done.set()

    m.set_msg_resp_callback(callback)
    parser = m.MessageParser("bench", m.MsgType.Ulo)
    await parser.start_message_stream()
    frames = b"".join(kit_frame(pb.DongleApp(msg_id=i).SerializeToString(), source=2) for i in range(n))
    start = time.perf_counter()
    for i in range(0, len(frames), 4096):
        parser.receive_data(frames[i:i + 4096])
    await asyncio.to_thread(done.wait, 60)
    elapsed = time.perf_counter() - start
    print(f"callback deliveries: {n / elapsed:10.0f} per second")
    m.set_msg_resp_callback(None)


if __name__ == "__main__":
    asyncio.run(main())
