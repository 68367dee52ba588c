"""Modbus RTU framing shared by the fakes: CRC-16/MODBUS, request cutting, reply building."""

import struct

READ_HOLDING = 3
READ_INPUT = 4
WRITE_SINGLE = 6
WRITE_MULTIPLE = 16
FUNCTIONS = (READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE)


def crc16(data: bytes) -> int:
    """CRC-16/MODBUS: reflected 0x8005, initial 0xFFFF, no final XOR (check value 0x4B37)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    return body + struct.pack("<H", crc16(body))


def request_length(buffer: bytes):
    """The length of the request at the start of `buffer`, or None while it is incomplete."""
    if len(buffer) < 2:
        return None
    if buffer[1] == WRITE_MULTIPLE:
        if len(buffer) < 7:
            return None
        return 9 + buffer[6]
    return 8


def read_request(slave: int, function: int, address: int, count: int) -> bytes:
    return with_crc(struct.pack(">BBHH", slave, function, address, count))


def write_single_request(slave: int, address: int, value: int) -> bytes:
    return with_crc(struct.pack(">BBHH", slave, WRITE_SINGLE, address, value))


def write_multiple_request(slave: int, address: int, words) -> bytes:
    words = list(words)
    body = struct.pack(">BBHHB", slave, WRITE_MULTIPLE, address, len(words), 2 * len(words))
    return with_crc(body + b"".join(struct.pack(">H", w) for w in words))


def read_reply(slave: int, function: int, words) -> bytes:
    words = list(words)
    return with_crc(bytes([slave, function, 2 * len(words)]) + b"".join(struct.pack(">H", w) for w in words))


def exception_reply(slave: int, function: int, code: int) -> bytes:
    return with_crc(bytes([slave, function | 0x80, code]))


def reply_length(buffer: bytes, function: int):
    """The length of the reply to `function` at the start of `buffer`, or None while unknown."""
    if len(buffer) < 2:
        return None
    if buffer[1] == function | 0x80:
        return 5
    if function in (READ_HOLDING, READ_INPUT):
        return None if len(buffer) < 3 else 5 + buffer[2]
    return 8
