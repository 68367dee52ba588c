#!/usr/bin/env python3
"""Writes seed inputs for dfu_reader_fuzz: a hand's answers with stray bytes and faults."""
import os
import sys


def frame(device: int, command: int, data: bytes = b"") -> bytes:
    body = bytes([0xA5, device, len(data) + 1, command]) + data
    return body + bytes([sum(body) & 0xFF])


def seed(sizes: list, stream: bytes) -> bytes:
    return bytes([len(sizes) - 1]) + bytes(s - 1 for s in sizes) + stream


def main(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    info = frame(1, 0xF0, bytes([1, 2, 3, 4, 5, 6]))
    start = frame(1, 0xF1, b"\x00")
    data = frame(0x30, 0xF2, (60).to_bytes(3, "big"))
    done = frame(1, 0xF3, b"\x00")
    bad = bytearray(frame(1, 0xF4, b"\x03"))
    bad[-1] ^= 0xFF
    # A stream whose bytes, as the material of the stray bytes put before its answer, ask for
    # a header without command whose id byte is 0xA5, then the bytes 02 F1 00 98: read from
    # that id on, they would make a whole start-upgrade answer of their own.
    stray_material = bytes([2, 1, 4, 0, 0xF0, 4, 2, 0xF1, 0, 0x98, 0xA5, 0])
    seeds = {
        "answers": seed([1], info + start + data + done),
        "strays": seed([3, 7], b"\xa5" + info + b"\xa5\x00\xff" + start + b"\x00\x17" + data + b"\xa5\x01\x04\xf2" + done),
        "refused": seed([64], bytes(bad) + frame(1, 0xF7, b"\x00") + start + b"\xa5\x01\x00\xa6" + data),
        "long": seed([5, 200], frame(2, 0xF0, bytes(63)) + frame(2, 0xF2, bytes(63)) + b"\xa5\x02\x40\xf0"),
        "unfinished": seed([4, 1], b"\xa5\x00\x00" + info + b"\xa5\x01\x40\xf2" + data + b"\xa5\x01\x10\xf0" + start
                           + b"\xa5\x0d\x01\xf2" + done + b"\xa5\x01\x20"),
        "stray_header_id": seed([256], stray_material + start),
    }
    for name, content in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(content)


if __name__ == "__main__":
    main(sys.argv[1])
