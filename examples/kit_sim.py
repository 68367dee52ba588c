"""A simulated kit (dongle and sensor) on a pseudo-terminal, for the kit demo.

It reads the command frames the module writes, answers the dongle's and the sensor's requests
with framed protocol messages, and once told to start streams sensor frames (AFE and IMU
samples) until told to stop. Messages are written with a few lines of protobuf wire encoding.
"""

import os
import select
import threading
import time
import tty

MAGIC = b"HTVW\x02\x0c"  # header version 2, device type 12 (the kit)
APP, DONGLE, DEVICE = 1, 2, 3

# Command numbers of the kit schema.
CONFIG_GET, PAIR_GET, PAIR_STAT = 2, 4, 5
GET_DEVICE_INFO, GET_PORT_STAT, GET_SENSOR_CONFIG, START_DATA_STREAM, STOP_DATA_STREAM = 1, 3, 4, 6, 7
PAIRED = 4


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload, source, destination=APP):
    body = MAGIC + len(payload).to_bytes(2, "little") + bytes([source, destination, 0]) + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def uint_field(number, value):
    return varint(number << 3) + varint(value) if value else b""


def bytes_field(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def read_fields(data):
    """The varint fields of a message: {number: value}; other fields are skipped."""
    fields, i = {}, 0
    while i < len(data):
        key, i = _varint_at(data, i)
        if key & 7 == 0:
            fields[key >> 3], i = _varint_at(data, i)
        else:
            size, i = _varint_at(data, i)
            i += size
    return fields


def _varint_at(data, i):
    value = shift = 0
    while True:
        b = data[i]
        value |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if b < 0x80:
            return value, i


def device_info(model, sn, fw):
    return bytes_field(2, model.encode()) + bytes_field(3, sn.encode()) + bytes_field(5, fw.encode())


def int16_bytes(values):
    """Signed 16-bit little-endian values, each wrapped into the range as a sensor's counter
    wraps."""
    return b"".join(((v + 0x8000) % 0x10000 - 0x8000).to_bytes(2, "little", signed=True) for v in values)


def afe_sample_frame(seq):
    """SensorApp with AfeData and ImuData: four channels of one 24-bit big-endian sample each,
    and one accelerometer and gyroscope sample. Any sequence number goes: it wraps as its 32-bit
    field does, and the samples made from it wrap as theirs do."""
    seq &= 0xFFFFFFFF
    samples = b"".join(((seq * 1000 + ch * 250) & 0xFFFFFF).to_bytes(3, "big") for ch in range(4))
    afe = uint_field(1, seq) + bytes_field(4, samples)
    acc = int16_bytes((seq, -seq, 1000))
    gyro = int16_bytes((0, 10 * seq, -10 * seq))
    imu = uint_field(1, seq) + bytes_field(4, acc) + bytes_field(6, gyro)
    return frame(bytes_field(10, imu) + bytes_field(20, afe), DEVICE)


class SimulatedKit:
    """Serves commands on its pseudo-terminal until closed; `path` is the port to open."""

    def __init__(self, period=0.005):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self.period = period
        self._stop = threading.Event()
        self._streaming = threading.Event()
        self._lock = threading.Lock()  # one frame at a time on the line
        self._threads = [threading.Thread(target=self._serve, daemon=True),
                         threading.Thread(target=self._stream, daemon=True)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        os.close(self.master)
        os.close(self._slave)

    def _send(self, data):
        with self._lock:
            os.write(self.master, data)

    def _serve(self):
        pending = b""
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            pending += os.read(self.master, 4096)
            while True:
                start = pending.find(MAGIC)
                if start < 0 or len(pending) < start + 11:
                    break
                pending = pending[start:]
                size = 11 + int.from_bytes(pending[6:8], "little") + 2
                if len(pending) < size:
                    break
                raw, pending = pending[:size], pending[size:]
                if int.from_bytes(raw[-2:], "little") == crc16_modbus(raw[:-2]):
                    self._answer(raw[9], read_fields(raw[11:-2]))

    def _answer(self, destination, fields):
        msg_id, command = fields.get(1, 0), fields.get(2, 0)
        if destination == DONGLE:
            if command == CONFIG_GET:
                self._send(frame(uint_field(1, msg_id) + bytes_field(3, device_info("ULO-DONGLE", "D-0007", "1.2.0")),
                                 DONGLE))
            elif command in (PAIR_STAT, PAIR_GET):
                self._send(frame(uint_field(1, msg_id) + uint_field(5, PAIRED), DONGLE))
        elif destination == DEVICE:
            if command == GET_DEVICE_INFO:
                self._send(frame(uint_field(1, msg_id) + bytes_field(2, device_info("ULO-S1", "S-0042", "3.1.4")),
                                 DEVICE))
            elif command == START_DATA_STREAM:
                self._streaming.set()
            elif command == STOP_DATA_STREAM:
                self._streaming.clear()

    def _stream(self):
        seq = 0
        while not self._stop.is_set():
            if not self._streaming.wait(0.05):
                continue
            seq = (seq + 1) & 0xFFFFFFFF
            self._send(afe_sample_frame(seq))
            time.sleep(self.period)
