"""A scriptable hand in its firmware-update mode, on a pseudo-terminal.

The client under test opens `FakeBootloader.path`. The hand first answers the Modbus write
that puts it into update mode (register 900), then speaks one update protocol:

- `mode="dfu"` (V2 hands): byte frames A5, id, LEN, command, data, checksum. The model hand
  answers Device Info, accepts the start, asks for the next offset after every chunk, checks
  the image's CRC-32 on Transfer Done and echoes Exit Upgrade.
- `mode="ota"` (V1 hands): version-0 frames (HtWK) carrying protobuf messages, built and read
  with the schema's Python classes (`pb2`). The model hand enters its update mode in two
  steps, accepts the firmware information, asks for the next offset after every chunk and
  reports the update done after the last.

Once it has answered Transfer Done, or reported the OTA update done, the hand is back in its
application: it answers Modbus reads again, every register holding 100 plus its
place in the request (`restart()` does the same at any time).

Answers can be scripted per command, one-shot and in order; a scripted entry is the list of
pieces to write (each written on its own, with a pause, so the client reads them apart; a
float in the list is a pause of that many seconds, VANISH unplugs the port there), MODEL for
the model hand's answer, None for silence, or VANISH to unplug the port instead of answering:

    with FakeBootloader("dfu") as hand:
        hand.script(0xF1, [dfu_frame(1, 0xF1, b"\\x01")])   # refuse the start once
        hand.script(0xF2, MODEL, None)                      # answer one chunk, then go silent
        hand.script(0xF0, split(dfu_frame(1, 0xF0, bytes(6)), 1, 5))  # one answer in 3 pieces
        ...
        hand.wait_for(lambda: hand.done)

Every frame the client wrote after the Modbus write is kept, exactly as it arrived, in
`frames`; the Modbus requests in `modbus`. `answer_delay` (seconds) makes the hand answer
every request that late, the Modbus ones included.

The hand's own clock (time.monotonic()) brackets each request: it looks at the line every
5 ms, and `arrivals[i]` (for `frames[i]`; `modbus_arrivals` for `modbus`) holds its last look
that found the line without the request, the time it read it, and the bit rate the line was
set to when it read it. The client wrote the request between the first two; a loaded machine
that keeps the hand's thread from running (or a long scripted entry, during which it does not
look) widens the span, and only that does. `written` holds every write the hand made, in the
order they reached the line: the times right before and right after it, the key of the
request answered (None for `repeat`), and the bytes as given (a subclass of bytes, such as
`Noise`, tells them apart).

A request with no scripted entry is answered as `policy(key, frame, answers)` says, when set:
an entry as above, made from the model hand's `answers`; the write that enters the update mode
has the key "enter" (the model answer: its echo). `on_write(key, data)`, when set, is called
right before each write with the key of the request answered. `hush()` cuts short the entry
being written, its pauses and the pieces left.

`repeat(frames, period)` writes the frames in turn, one every `period` seconds, from a thread
of its own and only between entries (never inside an answer written in pieces), until
`stop_repeating()`: a hand that keeps sending what the update has no use for.
"""

import collections
import fcntl
import itertools
import os
import struct
import threading
import time

from . import rtu
from .pty_peer import PtyPeer

HEADER = 0xA5
DEVICE_INFO, START_UPGRADE, TRANSFER_DATA, TRANSFER_DONE, EXIT_UPGRADE = 0xF0, 0xF1, 0xF2, 0xF3, 0xF4
MODEL = "model"  # scripted entry: the model hand's answer
VANISH = "vanish"  # scripted entry: the port goes away instead of answering


# TCGETS2 (_IOR('T', 0x2A, struct termios2)): the line's settings with its bit rates as numbers,
# c_ispeed and c_ospeed the last two words of the 44 bytes. On a pseudo-terminal the master's
# mode ioctls act on the slave side, the one the client opened.
TCGETS2 = 0x802C542A


def line_speed(fd):
    """The bit rate the line of `fd` is set to (a device has one setting, whichever descriptor
    asks); None once the port has gone."""
    try:
        return struct.unpack("<II", fcntl.ioctl(fd, TCGETS2, bytes(44))[36:44])[1]
    except OSError:
        return None


class Noise(bytes):
    """Bytes the hand writes that answer nothing (a repeated answer the update has no use for,
    a stray byte): `written` keeps the type, so a test tells them from answers."""


def split(answer: bytes, *cuts: int):
    """One answer as pieces cut at the given offsets, for a scripted entry."""
    bounds = [0, *cuts, len(answer)]
    return [answer[a:b] for a, b in zip(bounds, bounds[1:])]


def register_words(count: int):
    """What the restarted hand answers to a Modbus read of `count` registers."""
    return [100 + i for i in range(count)]


def dfu_frame(device: int, command: int, data: bytes = b"") -> bytes:
    body = bytes([HEADER, device, len(data) + 1, command]) + data
    return body + bytes([sum(body) & 0xFF])


def crc32_words(data: bytes) -> int:
    """Register 0xFFFFFFFF, 4-byte little-endian words (last one zero-padded) fed MSB first
    through 0x04C11DB7, no reflection, no final XOR."""
    data = data + b"\0" * (-len(data) % 4)
    reg = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        reg ^= int.from_bytes(data[i : i + 4], "little")
        for _ in range(32):
            reg = ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if reg & 0x80000000 else (reg << 1) & 0xFFFFFFFF
    return reg


def hand_frame(payload: bytes, destination: int = 3, source: int = 2) -> bytes:
    """A version-0 frame: HtWK, destination, source, big-endian length, payload, zero pad to
    whole words, big-endian word-wise CRC-32."""
    body = b"HtWK" + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    body += b"\0" * (-len(body) % 4)
    return body + struct.pack(">I", crc32_words(body))


def hand_frame_length(buffer: bytes):
    if len(buffer) < 8:
        return None
    n = struct.unpack(">H", buffer[6:8])[0]
    return 8 + n + (-(8 + n) % 4) + 4


class FakeBootloader(PtyPeer):
    thread_name = "fake-bootloader"
    # The frames of an update that reach the hand once it is back in its application (a doubled
    # answer's second chunk, say) read as an unfinished request that asks for more bytes than
    # will come: the next request starts after a pause.
    frame_gap = 0.05
    look_every = 0.005  # brackets each request (`arrivals`)

    def __init__(self, mode, pb2=None, device_id=1, firmware=(1, 2, 3), hardware=(4, 5, 6)):
        super().__init__()
        assert mode in ("dfu", "ota")
        self.mode = mode
        self.pb2 = pb2
        self.device_id = device_id
        self.firmware = bytes(firmware)
        self.hardware = bytes(hardware)
        self.modbus = []  # Modbus requests, raw
        self.modbus_arrivals = []  # (last look without it, read at, line's bit rate) of each
        self.frames = []  # (time.monotonic(), raw frame) after the Modbus write
        self.arrivals = []  # (last look without it, read at, line's bit rate) of each frame
        self.written = []  # (before, after, key, bytes) of every write, in line order
        self.image = bytearray()  # what the client transferred, at the offsets it gave
        self.image_size = None  # announced by Start Upgrade / firmware information
        self.crc_ok = None  # the Transfer Done check
        self.done = False
        self.answer_delay = 0.0
        self.policy = None  # callable(key, frame, answers) -> entry; see the top of this file
        self.on_write = None  # callable(key, bytes); see the top of this file
        self._hush = threading.Event()
        self._scripts = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        self._in_update = False
        self._entry_lock = threading.Lock()  # held through an entry: repeats go between entries
        self._write_lock = threading.Lock()  # `written` in the order the writes reached the line
        self._repeating = None  # the repeats' stop event
        self._closed = False  # set under the write lock: no write after stop()
        # The last look without the request being cut (see _frame_length).
        self._bracket_read, self._frame_lo, self._held = -1, None, (b"", None)

    # Scripting and observation.
    def script(self, key, *answers):
        """One-shot answers to the next requests of `key` (a DFU command byte, or an OTA
        `OtaCmd` number): each a list of frames to write, or None for silence."""
        with self._lock:
            self._scripts[key].extend(answers)

    def restart(self):
        """The hand leaves its update mode and answers Modbus again, as after a power cycle."""
        with self._lock:
            self._in_update = False

    def hush(self):
        """Cuts short the entry being written: no more of its pauses and pieces."""
        self._hush.set()

    def repeat(self, frames, period):
        """Writes `frames` in turn, one every `period` seconds, between entries, until
        stop_repeating() (or the port goes away)."""
        self.stop_repeating()
        stop = self._repeating = threading.Event()

        def run():
            for frame in itertools.cycle(frames):
                if stop.wait(period):
                    return
                with self._entry_lock:
                    if stop.is_set() or not self._emit(None, Noise(frame)):
                        return

        threading.Thread(target=run, name="fake-bootloader-repeats", daemon=True).start()

    def stop_repeating(self):
        if self._repeating is not None:
            self._repeating.set()

    def stop(self):
        self.stop_repeating()
        with self._write_lock:
            self._closed = True
        super().stop()

    def idle_since(self, moment):
        """Whether the hand has looked at the line after `moment` (time.monotonic()) and found it
        empty: it has read everything written to it before then."""
        return self._empty_at is not None and self._empty_at > moment

    def raw_frames(self):
        with self._lock:
            return [f for _, f in self.frames]

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if predicate():
                    return
            time.sleep(0.005)
        raise TimeoutError("the fake bootloader did not see what was expected")

    def ota_request(self, raw):
        """The UAppToMtr carried by a version-0 frame the client wrote."""
        msg = self.pb2.UAppToMtr()
        n = struct.unpack(">H", raw[6:8])[0]
        msg.ParseFromString(raw[8 : 8 + n])
        return msg

    def ota_answer(self, cmd_code, cmd_status, next_offset=None):
        resp = self.pb2.UMtrToApp()
        resp.ota_resp.cmd_code = cmd_code
        resp.ota_resp.cmd_status = cmd_status
        if next_offset is not None:
            resp.ota_resp.cmd_extra_info.next_offset_expected = next_offset
        return hand_frame(resp.SerializeToString())

    # Internals.
    def _frame_length(self, buffer):
        if self.reads != self._bracket_read:
            # The first look at what a new read brought: a request begun in an earlier read
            # was written before that read's last look without it.
            self._bracket_read = self.reads
            held, lo = self._held
            self._frame_lo = lo if held and buffer.startswith(held) else self._empty_at
        length = self._cut(buffer)
        whole = length is not None and len(buffer) >= length
        self._held = (b"", None) if whole or not buffer else (bytes(buffer), self._frame_lo)
        return length

    def _cut(self, buffer):
        if not self._in_update:
            # In its application the hand takes only whole requests whose CRC holds: the bytes
            # of an update's frames that reach it late are passed over a byte at a time.
            length = rtu.request_length(buffer)
            if length is None or len(buffer) < length:
                return 1 if len(buffer) >= 2 and buffer[1] not in rtu.FUNCTIONS else length
            return length if rtu.with_crc(buffer[: length - 2]) == buffer[:length] else 1
        if self.mode == "dfu":
            # Resynchronise on the header byte.
            start = buffer.find(bytes([HEADER]))
            if start < 0:
                return None
            if len(buffer) < start + 3:
                return None
            return start + buffer[start + 2] + 4
        start = buffer.find(b"HtWK")
        if start < 0:
            return None
        n = hand_frame_length(buffer[start:])
        return None if n is None else start + n

    def _emit(self, key, data):
        """One write to the line, recorded; False once the port has gone."""
        with self._write_lock:
            if self._closed:
                return False
            before = time.monotonic()
            try:
                os.write(self._master, data)
            except OSError:
                return False
            self.written.append((before, time.monotonic(), key, data))
        return True

    def _write(self, answers, key=None):
        self._hush.clear()
        if answers and answers != VANISH:
            time.sleep(self.answer_delay)
        with self._entry_lock:
            if answers == VANISH:
                self._hang_up()
                return
            wrote = False
            for answer in answers or ():
                if self._hush.is_set():
                    return
                if isinstance(answer, float):
                    self._hush.wait(answer)
                    wrote = False
                    continue
                if wrote:
                    # Let the client read each piece on its own. (None after the last: the hand
                    # reads on at once, so its clock brackets the next request closely.)
                    time.sleep(0.01)
                if answer == VANISH:
                    self._hang_up()
                    return
                if self.on_write is not None:
                    self.on_write(key, answer)
                self._emit(key, answer)
                wrote = True

    def _arrival(self):
        """The bracket of what was just read: (last look without it, now, the line's rate)."""
        return self._frame_lo, time.monotonic(), line_speed(self._master)

    def _entry(self, key, frame, answers):
        """The scripted entry for the request, or the policy's, or the model hand's answers."""
        with self._lock:
            if self._scripts[key]:
                return self._scripts[key].popleft()
        return self.policy(key, frame, answers) if self.policy is not None else MODEL

    def _serve(self, frame):
        if not self._in_update:
            if len(frame) < 8:
                return  # a byte passed over
            arrival = self._arrival()
            with self._lock:
                self.modbus.append(frame)
                self.modbus_arrivals.append(arrival)
            slave, function, address, value = struct.unpack(">BBHH", frame[:6])
            if function == rtu.WRITE_SINGLE and address == 900 and value == 1:
                with self._lock:  # a new update: nothing received yet
                    self._in_update = True
                    self.image, self.image_size, self.crc_ok, self.done = bytearray(), None, None, False
                entry = self._entry("enter", frame, [frame])  # the write's echo
                self._write([frame] if entry == MODEL else entry, "enter")
            elif function in (rtu.READ_HOLDING, rtu.READ_INPUT):
                self._write([rtu.read_reply(slave, function, register_words(value))])
            return
        arrival = self._arrival()
        with self._lock:
            self.frames.append((arrival[1], frame))
            self.arrivals.append(arrival)
        if self.mode == "dfu":
            frame = frame[frame.find(bytes([HEADER])) :]
            key = frame[3]
        else:
            frame = frame[frame.find(b"HtWK") :]
            key = self.ota_request(frame).ota_operation_request.cmd_code
        answers = (self._dfu_model if self.mode == "dfu" else self._ota_model)(frame)
        scripted = self._entry(key, frame, answers)
        # An answer that ends the update: the hand is back in its application by the time the
        # client can read it.
        if scripted not in (None, VANISH) and self.done:
            self.restart()
        self._write(answers if scripted == MODEL else scripted, key)

    def _dfu_model(self, frame):
        command, data = frame[3], frame[4:-1]
        dev = self.device_id
        if command == DEVICE_INFO:
            return [dfu_frame(dev, DEVICE_INFO, self.firmware + self.hardware)]
        if command == START_UPGRADE:
            with self._lock:
                self.image_size = int.from_bytes(data[:3], "big")
            return [dfu_frame(dev, START_UPGRADE, b"\0")]
        if command == TRANSFER_DATA:
            offset = int.from_bytes(data[:3], "big")
            chunk = data[3:]
            with self._lock:
                end = offset + len(chunk)
                if len(self.image) < end:
                    self.image.extend(b"\0" * (end - len(self.image)))
                self.image[offset:end] = chunk
            return [dfu_frame(dev, TRANSFER_DATA, end.to_bytes(3, "big"))]
        if command == TRANSFER_DONE:
            with self._lock:
                self.crc_ok = int.from_bytes(data[:4], "big") == crc32_words(bytes(self.image))
                self.done = True
            return [dfu_frame(dev, TRANSFER_DONE, b"\0" if self.crc_ok else b"\1")]
        if command == EXIT_UPGRADE:
            return [dfu_frame(dev, EXIT_UPGRADE, data[:1])]
        return []

    def _ota_model(self, frame):
        req = self.ota_request(frame).ota_operation_request
        cmd = req.cmd_code
        if cmd == 1:  # enter OTA: preparing, then started
            return [self.ota_answer(1, 1), self.ota_answer(1, 3)]
        if cmd == 2:  # firmware information
            with self._lock:
                self.image_size = req.firmware_info.image_size
            return [self.ota_answer(2, 4, 0)]
        if cmd == 3:  # firmware data
            offset, chunk = req.firmware_data.offset, req.firmware_data.data
            with self._lock:
                end = offset + len(chunk)
                if len(self.image) < end:
                    self.image.extend(b"\0" * (end - len(self.image)))
                self.image[offset:end] = chunk
                finished = end >= self.image_size
                if finished:
                    self.done = True
            return [self.ota_answer(3, 6)] if finished else [self.ota_answer(3, 5, end)]
        return []
