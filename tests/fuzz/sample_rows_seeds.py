#!/usr/bin/env python3
"""Writes seed inputs for sample_rows_fuzz: runs of kit sample messages of each kind, with
takes in between."""
import os
import sys


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def field(number: int, value) -> bytes:
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    return varint(number << 3 | 2) + varint(len(value)) + value


def record(message: bytes, take: int = 0, clean: bool = False) -> bytes:
    return bytes([take | (16 if clean else 0), len(message)]) + message


def seed(kind: int, bound: int, records: list) -> bytes:
    return bytes([kind | (bound - 1) << 2]) + b"".join(records)


def main(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    flex = [field(2, 7 + i) + field(4, bytes(range(i, i + 12))) + field(4, bytes(12)) for i in range(3)]
    afe = [field(1, 2**32 - 1) + field(2, 5) + field(4, b"\x80\x00\x00") + field(4, b"\x7f\xff\xff\x00\x00\x01"),
           field(1, 9) + field(4, b"\x01\x02")]  # a length no sample fits
    imu = [field(1, 70000) + field(4, bytes(range(6))) + field(6, bytes(range(6, 18))) + field(8, 2),
           field(1, 3) + field(4, b"\x01") + field(4, bytes(6))]  # the last acceleration string counts
    mag = [field(1, 65535) + field(4, b"\xff\x7f\x00\x80\x01\x00") + field(5, b"\x00\x00\x80\x3f")]
    seeds = {
        "flex": seed(0, 2, [record(m, take=1 if i == 1 else 0) for i, m in enumerate(flex)] + [record(b"", 3)]),
        "afe": seed(1, 3, [record(afe[0]), record(afe[1], 1), record(afe[0], 2, clean=True)]),
        "imu": seed(2, 1, [record(imu[0]), record(imu[1], 1)]),
        "mag": seed(3, 8, [record(mag[0])] * 9 + [record(mag[0], 15)]),
    }
    for name, content in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(content)


if __name__ == "__main__":
    main(sys.argv[1])
