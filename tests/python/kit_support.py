"""Shared pieces of the link and kit tests: a pseudo-terminal peer, kit frames cut by hand (their
CRC-16/MODBUS checked bit by bit), a small protobuf wire reader and writer, and waiting helpers."""

import asyncio
import itertools
import logging
import os
import select
import time
import tty

import pytest

import do_vereva_riv as m
from fakes.rtu import crc16 as crc16_modbus  # noqa: F401 - shared with the link and kit tests
from kit_frames import kit_frame  # noqa: F401

# The log bridge fixes each target's level at its first record; open the link and kit
# targets all the way before any of them logs.
for _name in ("do_vereva_riv.serial", "do_vereva_riv.python", "do_vereva_riv.utils.tcp_client",
              "do_vereva_riv.proto.ulo", "do_vereva_riv.ulo"):
    logging.getLogger(_name).setLevel(logging.DEBUG)

SERIAL = "do_vereva_riv.serial.serialport"
PY_SERIAL = "do_vereva_riv.python.py_serial"
TCP = "do_vereva_riv.utils.tcp_client"
ULO = "do_vereva_riv.python.ulo.py_mod_ulo"
BUILDER = "do_vereva_riv.proto.ulo.msg_builder.ulo_msg_builder"

IO_TIMEOUT = 5.0


def records(caplog, name, level=None):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


# --- frames -------------------------------------------------------------------------------

def cut_frames(data):
    """(source, destination, payload) of each whole kit frame in `data`, checking every CRC."""
    frames = []
    while data:
        assert data[:6] == b"HTVW\x02\x0c", data
        length = int.from_bytes(data[6:8], "little")
        frame, data = data[: 11 + length + 2], data[11 + length + 2:]
        assert len(frame) == 11 + length + 2, "partial frame"
        assert int.from_bytes(frame[-2:], "little") == crc16_modbus(frame[:-2])
        frames.append((frame[8], frame[9], frame[11:-2]))
    return frames


# --- protobuf wire form --------------------------------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def read_fields(data):
    """{field number: [values]}: ints for varints, bytes for length-delimited fields."""
    fields, i = {}, 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(data, i)
        elif wire == 2:
            n, i = read_varint(data, i)
            value, i = data[i:i + n], i + n
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        fields.setdefault(number, []).append(value)
    return fields


def read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


# --- call order ------------------------------------------------------------------------------

# Payload sizes for the order tests: small ones beside ones far beyond a link's buffers, which
# the link writes in many pieces.
ORDER_SIZES = [1, 65536, 7, 300_000, 2, 4095, 120_000, 1, 33, 9000, 500_000, 3, 64, 250_000, 5, 1024, 80_000,
               2, 17, 40_000]


def order_payloads(sizes=ORDER_SIZES):
    """One payload per size, each filled with its own byte (1, 2, ...), so what arrives tells
    the frames apart."""
    return [bytes([i]) * size for i, size in enumerate(sizes, 1)]


def payload_runs(data):
    """(byte, length) of each run of equal bytes in `data`: the frames of order_payloads() as
    they arrived, in arrival order."""
    # Not a regular expression with a back-reference: its repeat allocates at every byte, which
    # took seconds per megabyte under ThreadSanitizer's allocator.
    return [(byte, len(bytes(run))) for byte, run in itertools.groupby(data)]


# --- pseudo-terminal peer ------------------------------------------------------------------

class PtyPeer:
    """The far end of a pseudo-terminal: the module opens `path`, the test reads and writes
    `master`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        os.write(self.master, data)

    def read(self, n, timeout=IO_TIMEOUT):
        """Exactly n bytes, or fewer when the line holds no more once the time-out has passed. It
        looks at the line at least once, also where a loaded machine let the time-out pass before
        it could."""
        # A bytearray grows in place: bytes would be copied whole on every read, which for the
        # order tests' megabytes in a pseudo-terminal's pieces of a few KiB took seconds per
        # round under ThreadSanitizer.
        out, deadline = bytearray(), time.monotonic() + timeout
        while len(out) < n:
            left = max(deadline - time.monotonic(), 0)
            if not select.select([self.master], [], [], left)[0]:
                break
            out += os.read(self.master, n - len(out))
        return bytes(out)

    def quiet(self, seconds=0.2):
        """True when nothing arrives within `seconds`."""
        return not select.select([self.master], [], [], seconds)[0]

    def read_frames(self, count, timeout=IO_TIMEOUT):
        """`count` whole frames, read by their length fields."""
        frames = []
        for _ in range(count):
            head = self.read(11, timeout)
            assert len(head) == 11, f"frame header missing: {head!r}"
            length = int.from_bytes(head[6:8], "little")
            rest = self.read(length + 2, timeout)
            frames += cut_frames(head + rest)
        return frames

    def hang_up(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.hang_up()
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None


@pytest.fixture
def pty_peer():
    peer = PtyPeer()
    yield peer
    peer.close()


# --- waiting ---------------------------------------------------------------------------------

async def wait_until(predicate, timeout=IO_TIMEOUT, step=0.01):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(step)


class Responses:
    """Collects the message-response callback's calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, device_id, text):
        self.calls.append((device_id, text))

    def of(self, device_id):
        return [t for d, t in self.calls if d == device_id]


@pytest.fixture
def responses():
    r = Responses()
    m.set_msg_resp_callback(r)
    yield r
    m.set_msg_resp_callback(None)
