"""The kit pipeline side by side with a pure-Python peer, on the same recorded bytes.

The recording: 16,000 kit frames, 95 % of them sample data (AFE, flex, IMU and magnetometer
messages with random samples), the rest dongle reports, device events and configuration
answers. It is cut into chunks of 64 or 4096 bytes and handed, chunk by chunk, to

- the module: `MessageParser.receive_data` on a parser whose dispatch task runs: the samples go
  to the kit's buffers, every other message reaches the message-response callback as JSON text;
- the peer, plain Python with the protobuf package: a receive buffer that frames are cut from,
  each checked with a table-driven CRC-16/MODBUS and decoded by the package.

Two scenarios, as an application would take the stream:
- json: the peer writes every message as JSON text with the package's printer (its default
  form); the module delivers its JSON texts and keeps the samples in its buffers (they are
  taken after the timing, for the check);
- rows: the samples are wanted as rows of numbers: the peer keeps the sample messages and
  builds the rows as plain lists, the module's rows come from `get_*_buffer`; every other
  message is JSON text on both sides.

Both sides must give the same results: the same JSON values, and the same rows in the same
order (in the json scenario, the rows read back from the peer's JSON texts). This is checked
on a first run of each scenario and chunk size, which is not timed. One parser with its
dispatch task serves every run, as for a kit that keeps streaming (its channel full, each
message published pushing out an old one). Times are CPU seconds of the whole process per
frame (the module's worker threads included), the median of `--runs` runs, each started from
a collected heap; the ratio is the peer's time over the module's.

Run: .venv/bin/python bench/kit_pipeline_bench.py [--runs 5] [--module-only]
"""
import argparse
import asyncio
import base64
import gc
import json
import pathlib
import random
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import do_vereva_riv as m  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from kit_frames import compile_schemas, kit_frame  # noqa: E402

FRAMES = 16000
CHUNKS = (64, 4096)
SCENARIOS = ("json", "rows")
KINDS = ("afe", "imu", "mag", "flex")  # the order in which a message's samples are filed
AFE_SCALE = 4.8081085850527186e-8
ALL = 2**63  # take: every entry


def recording(pb, count=FRAMES, seed=2024):
    """`count` kit frames: one in twenty is not sample data; the last frame is a dongle report,
    so its arrival at the callback means every frame before it has been dispatched."""
    rng = random.Random(seed)
    frames = []
    for i in range(count - 1):
        seq = i & 0xFFFFFFFF
        if i % 20 == 19:
            frames.append(other_message(pb, rng, i))
            continue
        pick = i % 20
        if pick < 12:
            afe = pb.AfeData(seq_num=seq, lead_off_bits=rng.randrange(256),
                             channel_adc_value=[rng.randbytes(24) for _ in range(8)])
            frames.append(kit_frame(pb.SensorApp(msg_id=i, afe_data=afe).SerializeToString()))
        elif pick < 15:
            flex = pb.FlexData(seq_num=seq, channel_adc_value=[rng.randbytes(12) for _ in range(4)])
            frames.append(kit_frame(pb.SensorApp(msg_id=i, flex_data=flex).SerializeToString()))
        elif pick < 18:
            imu = pb.ImuData(seq_num=seq, acc_raw_data=rng.randbytes(60), gyro_raw_data=rng.randbytes(60))
            frames.append(kit_frame(pb.SensorApp(msg_id=i, imu_data=imu).SerializeToString()))
        else:
            mag = pb.MagData(seq_num=seq, mag_raw_data=rng.randbytes(30))
            frames.append(kit_frame(pb.SensorApp(msg_id=i, mag_data=mag).SerializeToString()))
    frames.append(kit_frame(pb.DongleApp(msg_id=count, pairing_status=4).SerializeToString(), source=2))
    return b"".join(frames), len(frames)


def other_message(pb, rng, i):
    kind = i // 20 % 4
    if kind == 0:
        info = pb.DeviceSetupInfo(model="ULO-D1", sn=f"SN{i:08d}", mac_address=rng.randbytes(6),
                                  usb_info=pb.UsbInfo(usb_pid=0x5740, usb_vid=0x0483))
        return kit_frame(pb.DongleApp(msg_id=i, setup_info=info, pairing_status=3).SerializeToString(), source=2)
    if kind == 1:
        return kit_frame(pb.SensorApp(msg_id=i, device_event=rng.randrange(1, 5)).SerializeToString())
    if kind == 2:
        resp = pb.AfeConfResp(channel_subscriptions=0xFF, config=pb.AfeConfig(sample_rate=4, channel_bits=0xFF))
        return kit_frame(pb.SensorApp(msg_id=i, afe_resp=resp).SerializeToString())
    resp = pb.ImuConfResp(config=pb.ImuConfig(imu_mode=1, imu_sr=3), acc_coefficient=0.5, gyro_coefficient=0.25)
    return kit_frame(pb.SensorApp(msg_id=i, imu_resp=resp).SerializeToString())


def cut(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


# ---- the peer ----

def crc16_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = crc16_table()
PREFIX = b"HTVW\x02\x0c"  # kit frames: header version 2, device type 12
HEADER_LEN = 11


def crc16(data):
    crc = 0xFFFF
    table = CRC_TABLE
    for byte in data:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return crc


class Peer:
    """The pipeline in plain Python: frames cut from a receive buffer, checked and decoded;
    the samples kept (as JSON texts when `all_json`, else as the messages) in the order the
    module files them, every other message written as JSON."""

    def __init__(self, pb, all_json):
        self.classes = {(2, 1): ("Dongle2App", pb.DongleApp), (3, 1): ("Sensor2App", pb.SensorApp)}
        self.all_json = all_json
        self.buffer = bytearray()
        self.texts = []
        self.samples = {kind: [] for kind in KINDS}

    def receive_data(self, chunk):
        buf = self.buffer
        buf += chunk
        start = 0
        while True:
            at = buf.find(PREFIX, start)
            if at < 0 or len(buf) - at < HEADER_LEN:
                break
            end = at + HEADER_LEN + (buf[at + 6] | buf[at + 7] << 8) + 2
            if end > len(buf):
                break
            frame = bytes(buf[at:end])
            if crc16(frame[:-2]) != (frame[-2] | frame[-1] << 8):
                start = at + 1
                continue
            self.dispatch(frame[8], frame[9], frame[HEADER_LEN:-2])
            start = end
        del buf[:start]

    def dispatch(self, source, destination, payload):
        direction, cls = self.classes[(source, destination)]
        msg = cls.FromString(payload)
        if direction == "Sensor2App":
            kinds = [kind for kind in KINDS if msg.HasField(f"{kind}_data")]
            if kinds:
                if self.all_json:
                    text = json_text(direction, msg)
                for kind in kinds:
                    self.samples[kind].append(text if self.all_json else getattr(msg, f"{kind}_data"))
                return
        self.texts.append(json_text(direction, msg))

    def take_rows(self):
        rows = {kind: [ROW[kind](*fields(kind, e)) for e in self.samples[kind]] for kind in KINDS}
        for kind in KINDS:
            self.samples[kind].clear()
        return rows


def json_text(direction, msg):
    """The message as the package's printer writes it by default (indented; the same values
    as the module's compact text), under its direction as the module names it."""
    return f'{{"{direction}":{json_format.MessageToJson(msg)}}}'


def fields(kind, e):
    """What a row is made of, from a sample message."""
    if kind == "afe":
        return e.seq_num, e.lead_off_bits, b"".join(e.channel_adc_value)
    if kind == "flex":
        return e.seq_num, b"".join(e.channel_adc_value)
    if kind == "imu":
        return e.seq_num, e.acc_raw_data, e.gyro_raw_data
    return e.seq_num, e.mag_raw_data


def fields_of_json(kind, text):
    """The same, read back from a message's JSON text."""
    e = json.loads(text)["Sensor2App"][f"{kind}Data"]
    raw = {k: base64.b64decode(v) if isinstance(v, str) else b"".join(map(base64.b64decode, v))
           for k, v in e.items() if k not in ("seqNum", "leadOffBits")}
    if kind == "afe":
        return e.get("seqNum", 0), e.get("leadOffBits", 0), raw.get("channelAdcValue", b"")
    if kind == "flex":
        return e.get("seqNum", 0), raw.get("channelAdcValue", b"")
    if kind == "imu":
        return e.get("seqNum", 0), raw.get("accRawData", b""), raw.get("gyroRawData", b"")
    return e.get("seqNum", 0), raw.get("magRawData", b"")


def afe_row(seq, lead_off, data):
    row = [float(seq), float(lead_off)]
    if len(data) % 3:
        return row
    row += [(int.from_bytes(data[i:i + 3], "big", signed=True) * AFE_SCALE) * 1000000.0
            for i in range(0, len(data), 3)]
    return row


def flex_row(seq, data):
    row = [float(seq)]
    if len(data) % 12:
        return row
    values = struct.unpack(f"<{len(data) // 2}h", data)
    for channel in range(6):
        row += [float(v) for v in values[channel::6]]
    return row


def xyz(data):
    if len(data) % 6:
        return []
    return list(struct.unpack(f"<{len(data) // 2}h", data))


def seq16(seq):
    return (seq & 0xFFFF) - 0x10000 if seq & 0x8000 else seq & 0xFFFF


ROW = {
    "afe": afe_row,
    "flex": flex_row,
    "imu": lambda seq, acc, gyro: [seq16(seq), *xyz(acc), *xyz(gyro)],
    "mag": lambda seq, mag: [seq16(seq), *xyz(mag)],
}


def run_peer(pb, chunks, scenario):
    peer = Peer(pb, all_json=scenario == "json")
    start = time.process_time()
    for c in chunks:
        peer.receive_data(c)
    rows = peer.take_rows() if scenario == "rows" else None
    elapsed = time.process_time() - start
    if rows is None:
        rows = {kind: [ROW[kind](*fields_of_json(kind, t)) for t in peer.samples[kind]] for kind in KINDS}
    return elapsed, peer.texts, rows


# ---- the module ----

class Texts:
    """The callback: collects the JSON texts and wakes the waiter when the last arrives."""

    def __init__(self, expected):
        self.texts = []
        self.expected = expected
        self.done = threading.Event()

    def __call__(self, device_id, text):
        self.texts.append(text)
        if len(self.texts) == self.expected:
            self.done.set()


def take_module_rows():
    return {kind: getattr(m.ulo, f"get_{kind}_buffer")(ALL, True) for kind in KINDS}


async def run_module(parser, chunks, scenario, expected_texts):
    sink = Texts(expected_texts)
    m.set_msg_resp_callback(sink)
    start = time.process_time()
    for c in chunks:
        parser.receive_data(c)
    if not sink.done.wait(120):
        raise SystemExit(f"module: {len(sink.texts)} of {expected_texts} messages arrived")
    rows = take_module_rows() if scenario == "rows" else None
    elapsed = time.process_time() - start
    if rows is None:
        rows = take_module_rows()
    m.set_msg_resp_callback(None)
    return elapsed, sink.texts, rows


# ---- checks ----

def values(text):
    """A JSON text's values, floats as the 32-bit values both sides start from."""
    def norm(v):
        if isinstance(v, dict):
            return {k: norm(x) for k, x in v.items()}
        if isinstance(v, list):
            return [norm(x) for x in v]
        if isinstance(v, float):
            return struct.unpack("<f", struct.pack("<f", v))[0]
        return v
    return norm(json.loads(text))


def check_same(what, module, peer):
    texts_m, rows_m = module
    texts_p, rows_p = peer
    if len(texts_m) != len(texts_p) or any(values(a) != values(b) for a, b in zip(texts_m, texts_p)):
        raise SystemExit(f"{what}: the JSON texts differ")
    for kind in KINDS:
        if rows_m[kind] != rows_p[kind]:
            raise SystemExit(f"{what}: the {kind} rows differ ({len(rows_m[kind])} and {len(rows_p[kind])} rows)")


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5, help="runs of each side per scenario and chunk size")
    ap.add_argument("--module-only", action="store_true", help="time the module alone (no peer, no check)")
    args = ap.parse_args()

    pb = compile_schemas(pathlib.Path(tempfile.mkdtemp()))[0]
    data, count = recording(pb)
    expected_texts = sum(1 for i in range(count - 1) if i % 20 == 19) + 1
    for kind in KINDS:
        getattr(m.ulo, f"ulo_set_{kind}_buffer_cfg")(count)
        getattr(m.ulo, f"ulo_clear_{kind}_buffer")()
    print(f"recording: {count} frames, {len(data)} bytes, {expected_texts} of them JSON messages; "
          f"{args.runs} runs, CPU time per frame, median")

    # One parser and its dispatch task serve every run, as they do for a kit that keeps
    # streaming: once the channel is full, each message published pushes out an old one.
    parser = m.MessageParser("bench", m.MsgType.Ulo)
    await parser.start_message_stream()
    await run_module(parser, cut(data, 4096), "rows", expected_texts)

    for scenario in SCENARIOS:
        for size in CHUNKS:
            chunks = cut(data, size)
            module_t, peer_t = [], []
            for run in range(-1, args.runs):  # run -1 warms up and checks; it is not counted
                # Each run starts from the same heap: nothing of earlier runs is alive, and the
                # collector has nothing pending.
                gc.collect()
                elapsed, texts, rows = await run_module(parser, chunks, scenario, expected_texts)
                if run >= 0:
                    module_t.append(elapsed)
                if args.module_only:
                    del texts, rows
                    continue
                module_results = (texts, rows) if run < 0 else None
                del texts, rows
                gc.collect()
                p_elapsed, p_texts, p_rows = run_peer(pb, chunks, scenario)
                if run >= 0:
                    peer_t.append(p_elapsed)
                if module_results:
                    check_same(f"{scenario}, {size}-byte chunks", module_results, (p_texts, p_rows))
                del module_results, p_texts, p_rows
            mod_us = statistics.median(module_t) / count * 1e6
            line = f"{scenario:>4}, {size:>4}-byte chunks: module {mod_us:6.2f} us/frame"
            if peer_t:
                peer_us = statistics.median(peer_t) / count * 1e6
                line += f", peer {peer_us:6.2f} us/frame, ratio {peer_us / mod_us:5.1f}x"
            print(line, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
