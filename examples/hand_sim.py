"""A simulated hand for the examples: a Modbus RTU slave on a pseudo-terminal.

It answers register reads and writes of one slave id from a register table, the way a hand
on a serial line does, so that the examples run without hardware:

    with SimulatedHand() as hand:
        client = do_vereva_riv.zorel.PyModbusClient(hand.path, 115200, 1)

Run on its own (`python examples/hand_sim.py`), it serves until Ctrl-C and prints the port
that a program opens in place of the hand's.
"""

import os
import pty
import select
import signal
import struct
import threading
import tty

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
# The finger position commands (V1 map, one register per finger) and the position readings.
POSITION_COMMANDS, POSITION_READINGS, FINGERS = 1010, 2000, 6


def crc16(data: bytes) -> int:
    """CRC-16/MODBUS: reflected polynomial 0x8005, initial value 0xFFFF."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    return body + struct.pack("<H", crc16(body))


def text_words(text, words=10):
    """Registers holding a text, two characters a word, high byte first, NUL-padded."""
    data = text.encode("latin-1").ljust(2 * words, b"\0")
    return [int.from_bytes(data[i : i + 2], "big") for i in range(0, 2 * words, 2)]


class SimulatedHand:
    def __init__(self, slave_id=1):
        self.slave_id = slave_id
        self.holding = {901: 1, 1000: slave_id, 1001: 0}  # SKU MediumRight, slave id, 115200 bit/s
        self.input = {}
        for address, words in ((3000, text_words("2.4.1")), (3010, text_words("ZR-000123"))):
            self.input.update((address + i, w) for i, w in enumerate(words))
        # Positions, speeds, currents and motor states of the six fingers.
        status = [0, 10, 40, 60, 80, 95] + [0, 0, 5, 5, 0, 0] + [0, 0, 12, 14, 0, 0] + [0, 0, 1, 1, 0, 0]
        self.input.update((2000 + i, w) for i, w in enumerate(status))
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, name="simulated-hand", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            os.close(fd)

    def _serve(self):
        pending = b""
        while True:
            ready, _, _ = select.select([self._master, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            pending += os.read(self._master, 512)
            while len(pending) >= 8:
                length = 9 + pending[6] if pending[1] == WRITE_MULTIPLE else 8
                if len(pending) < length:
                    break
                frame, pending = pending[:length], pending[length:]
                reply = self._answer(frame)
                if reply:
                    os.write(self._master, reply)

    def _answer(self, frame):
        if with_crc(frame[:-2]) != frame or frame[0] != self.slave_id:
            return None  # corrupted, or meant for another hand on the line
        slave, function, address, quantity = struct.unpack(">BBHH", frame[:6])
        if function in (READ_HOLDING, READ_INPUT):
            table = self.holding if function == READ_HOLDING else self.input
            words = [table.get(address + i, 0) for i in range(quantity)]
            return with_crc(bytes([slave, function, 2 * quantity]) + b"".join(struct.pack(">H", w) for w in words))
        if function == WRITE_SINGLE:
            self._store(address, [quantity])
        elif function == WRITE_MULTIPLE:
            self._store(address, [int.from_bytes(frame[7 + 2 * i : 9 + 2 * i], "big") for i in range(quantity)])
        else:
            return with_crc(bytes([slave, function | 0x80, 1]))  # illegal function
        return with_crc(frame[:6])

    def _store(self, address, words):
        for i, word in enumerate(words):
            self.holding[address + i] = word
            # A commanded finger reaches its target at once, and its position reading shows it.
            finger = address + i - POSITION_COMMANDS
            if 0 <= finger < FINGERS:
                self.input[POSITION_READINGS + finger] = word


def main():
    with SimulatedHand() as hand:
        print(f"simulated hand, slave id {hand.slave_id}, on port {hand.path} (Ctrl-C stops it)", flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
