#!/usr/bin/env python3
"""Writes seed inputs for frame_parser_fuzz: streams of valid, damaged and foreign frames."""
import os
import sys


def crc16_modbus(data: bytes) -> int:
    reg = 0xFFFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0xA001 if reg & 1 else reg >> 1
    return reg


def crc32_words(data: bytes) -> int:
    reg = 0xFFFFFFFF
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        for b in data[i:i + 4][::-1]:
            reg ^= b << 24
            for _ in range(8):
                reg = ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if reg & 0x80000000 else (reg << 1) & 0xFFFFFFFF
    return reg


def v2(t: int, src: int, dst: int, payload: bytes, twelve: bool = False) -> bytes:
    head = b"HTVW" + bytes([2, t]) + (b"\x01" if twelve else b"") + len(payload).to_bytes(2, "little")
    f = head + bytes([src, dst, 0]) + payload
    return f + crc16_modbus(f).to_bytes(2, "little")


def v1(t: int, payload: bytes) -> bytes:
    f = b"HTVW" + bytes([1, t]) + len(payload).to_bytes(2, "little") + payload
    return f + crc16_modbus(f).to_bytes(2, "little")


def v0(dst: int, src: int, payload: bytes) -> bytes:
    f = b"HtWK" + bytes([dst, src]) + len(payload).to_bytes(2, "big") + payload
    f += bytes((4 - len(f) % 4) % 4)
    return f + crc32_words(f).to_bytes(4, "big")


def tessarn(length: int, body: bytes) -> bytes:
    f = b"HTVW\x00\x00" + length.to_bytes(2, "big") + body
    f += bytes((4 - len(f) % 4) % 4)
    return f + crc32_words(f).to_bytes(4, "big")


def seed(type_index: int, sizes: list, stream: bytes, kib: bool = False) -> bytes:
    return bytes([type_index, (len(sizes) - 1) | (0x80 if kib else 0)]) + bytes(s - 1 for s in sizes) + stream


def beyond_the_buffer() -> bytes:
    """More than the 81920-byte buffer: a header announcing the longest kit frame (false), a
    frame of 60000 payload bytes, and thousands of small frames around it."""
    false_header = b"HTVW\x02\x0c\xff\xff\x01\x03\x00"
    small = b"".join(v2(12, 3, 1, i.to_bytes(2, "little")) for i in range(800))
    return false_header + small + v2(12, 2, 1, bytes(60000)) + small


def main(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    kit = v2(12, 3, 1, b"\x08\x01\x12\x02ab")
    bad = bytearray(v2(12, 2, 1, b"\x01\x02\x03"))
    bad[-1] ^= 0xFF
    hand = v0(3, 2, b"\x0a\x02\x08\x01\x2a")
    seeds = {
        "kit": seed(0, [5, 3, 17], b"\x00\x11HTV" + kit + bytes(bad) + b"HT" + v2(12, 2, 2, b"") + kit + b"HTVW\x02"),
        "kit_magic_in_payload": seed(0, [1], v2(12, 3, 1, b"HTVW\x02\x0c\xff\xff\x01") + kit),
        "hand": seed(1, [4, 9], b"Ht" + hand + v0(1, 1, b"") + b"\xee" + v0(3, 1, b"HtWK\x03\x02\xff\xff") + b"HtW"),
        "calverin": seed(2, [7], v2(2, 3, 1, b"\x05", twelve=True) + b"\x00" * 3),
        "paxlum": seed(3, [2, 200], v1(1, b"\x05\x06") + b"HTVW\x01"),
        "nuvrel": seed(4, [11], kit + v2(11, 1, 2, b"x")),
        "tessarn": seed(5, [3, 1], tessarn(8, b"") + b"HTVW\x00\x00\x00" + tessarn(12, b"abcd")),
        "beyond_buffer_40k": seed(0, [40], beyond_the_buffer(), kib=True),
        "beyond_buffer_mixed": seed(0, [1, 77, 256], beyond_the_buffer(), kib=True),
        # Read as recipes of frames (4 bytes a frame: flags, 16-bit length, destination): kit
        # frames past twice the buffer with noise and a refused frame between them; hand
        # frames of every padding, one refused.
        "recipe_kit_beyond_twice": seed(0, [64], bytes([0x0B, 0xFF, 0xFF, 5, 0x0F, 0xFF, 0xFF, 7,
                                                        0x09, 0x00, 0xF0, 3]), kib=True),
        "recipe_hand": seed(1, [7, 200], bytes([0x01, 5, 0, 3, 0x02, 6, 0, 4, 0x04, 7, 0, 5, 0x03, 8, 0, 6,
                                                0x08, 0x34, 0x12, 9])),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
