"""The message engine against an independent implementation, the protobuf Python package.

The .proto files are compiled for Python at test time. For many random messages of every type:
what the protobuf package serialises, the engine decodes to the same values (its JSON form
compared with the package's JSON mapping, its re-encoding compared byte for byte), and what the
engine encodes, the package parses back to an equal message.
"""

import base64
import json
import math
import random
import struct
import subprocess
from pathlib import Path

import pytest
from kit_frames import compile_schemas
from google.protobuf import descriptor as pb_descriptor
from google.protobuf import json_format

ROOT = Path(__file__).resolve().parents[2]
DRIVER_CANDIDATES = [ROOT / "build" / "release" / "messages_driver", ROOT / "build" / "dev" / "messages_driver"]

FD = pb_descriptor.FieldDescriptor
ROUNDS = 40  # random messages per type and pass


@pytest.fixture(scope="module")
def pb2(tmp_path_factory):
    return list(compile_schemas(tmp_path_factory.mktemp("pb2")))


@pytest.fixture(scope="module")
def driver():
    path = next((p for p in DRIVER_CANDIDATES if p.exists()), None)
    if path is None:
        pytest.skip("messages_driver not built")
    proc = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    yield proc
    proc.stdin.close()
    proc.wait(timeout=10)


def ask(driver, full_name, payload):
    driver.stdin.write(f"{full_name} {payload.hex() or '-'}\n")
    driver.stdin.flush()
    line = driver.stdout.readline().rstrip("\n")
    kind, _, rest = line.partition(" ")
    if kind == "ERR":
        return kind, rest, None
    hexed, _, text = rest.partition(" ")
    return kind, bytes.fromhex("" if hexed == "-" else hexed), text


def all_message_classes(pb2):
    classes = []

    def walk(cls):
        classes.append(cls)
        for nested in cls.DESCRIPTOR.nested_types:
            walk(getattr(cls, nested.name))

    for module in pb2:
        for name in module.DESCRIPTOR.message_types_by_name:
            walk(getattr(module, name))
    return classes


FLOATS = [0.1, 1.5, -2.25, 3.7, 1e-7, 2.5e-8, 1e12, 1e13, 3.4028234663852886e38, 1.401298464324817e-45, 100.0]


def random_text(rng):
    alphabet = "ab \"\\\n\t\x01é€😀\u0301'"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 8)))


def random_scalar(rng, field, valid_enums):
    t = field.type
    if t == FD.TYPE_UINT32:
        return rng.choice([1, 127, 128, 300, 2**31, 2**32 - 1, rng.randrange(2**32)])
    if t == FD.TYPE_INT32:
        return rng.choice([1, -1, -300, 2**31 - 1, -(2**31), rng.randrange(-(2**31), 2**31)])
    if t == FD.TYPE_UINT64:
        return rng.choice([1, 2**32 + 5, 2**64 - 1, rng.randrange(2**64)])
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_FLOAT:
        return struct.unpack("<f", struct.pack("<f", rng.choice(FLOATS) * rng.choice([1, -1])))[0]
    if t == FD.TYPE_STRING:
        return random_text(rng)
    if t == FD.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 9)))
    if t == FD.TYPE_ENUM:
        numbers = [v.number for v in field.enum_type.values]
        if valid_enums or rng.random() < 0.7:
            return rng.choice(numbers)
        return rng.choice([5, 9, 200, 16384, -1, -(2**31)])
    raise AssertionError(field.type)


def is_repeated(field):
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == FD.LABEL_REPEATED


def fill(rng, msg, depth, valid_enums):
    for field in msg.DESCRIPTOR.fields:
        if field.containing_oneof is not None:
            continue
        if rng.random() < 0.35:
            continue
        repeated = is_repeated(field)
        if field.type == FD.TYPE_MESSAGE:
            if depth > 6:
                continue
            if repeated:
                for _ in range(rng.randrange(0, 3)):
                    fill(rng, getattr(msg, field.name).add(), depth + 1, valid_enums)
            else:
                getattr(msg, field.name).SetInParent()
                fill(rng, getattr(msg, field.name), depth + 1, valid_enums)
        elif repeated:
            getattr(msg, field.name).extend(
                random_scalar(rng, field, valid_enums) for _ in range(rng.randrange(0, 4)))
        else:
            setattr(msg, field.name, random_scalar(rng, field, valid_enums))
    for oneof in msg.DESCRIPTOR.oneofs:
        choice = rng.choice([None, *oneof.fields])
        if choice is not None:
            setattr(msg, choice.name, random_scalar(rng, choice, valid_enums) if rng.random() < 0.8 else 0)
    return msg


def normalise(value, field=None):
    """The package's JSON mapping, brought to the module's value forms: floats as 32-bit values
    and 64-bit integers as strings stay; nothing else differs for finite floats."""
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, float):
        return struct.unpack("<f", struct.pack("<f", value))[0]
    return value


def ours_to_values(text):
    parsed = json.loads(text)
    return normalise(parsed)


@pytest.mark.timeout(300)
def test_package_bytes_decode_to_the_same_values(pb2, driver):
    rng = random.Random(20261212)
    for cls in all_message_classes(pb2):
        full_name = cls.DESCRIPTOR.full_name
        for _ in range(ROUNDS):
            msg = fill(rng, cls(), 0, valid_enums=True)
            wire = msg.SerializeToString()
            kind, ours, text = ask(driver, full_name, wire)
            assert kind == "OK", (full_name, msg, ours)
            expected = normalise(json_format.MessageToDict(msg))
            assert ours_to_values(text) == expected, (full_name, text, expected)
            # proto3 serialisation is canonical: number order, packed lists, defaults left out
            assert ours == wire, (full_name, ours.hex(), wire.hex())


@pytest.mark.timeout(300)
def test_engine_bytes_parse_back_in_the_package(pb2, driver):
    rng = random.Random(7)
    for cls in all_message_classes(pb2):
        full_name = cls.DESCRIPTOR.full_name
        for _ in range(ROUNDS):
            msg = fill(rng, cls(), 0, valid_enums=False)
            wire = msg.SerializeToString()
            # foreign field numbers, which the engine drops, around the message
            noise = bytes([0xF8, 0xFF, 0x03, 0x05]) if rng.random() < 0.5 else b""
            kind, ours, _ = ask(driver, full_name, noise + wire)
            assert kind in ("OK", "JSONERR"), (full_name, ours)
            back = cls()
            back.ParseFromString(ours)
            assert back == msg, full_name
            assert ours == wire, (full_name, ours.hex(), wire.hex())  # the noise is dropped


def test_json_fails_exactly_on_undefined_enum_numbers(pb2, driver):
    zorel = pb2[1]
    msg = zorel.UMtrToApp()
    msg.ota_resp.cmd_status = 200
    kind, _, text = ask(driver, "zorel_proto.UMtrToApp", msg.SerializeToString())
    assert (kind, text) == ("JSONERR", "Invalid variant 200")
    msg.ota_resp.cmd_status = 127
    kind, _, text = ask(driver, "zorel_proto.UMtrToApp", msg.SerializeToString())
    assert (kind, json.loads(text)) == ("OK", {"otaResp": {"cmdStatus": "ERR_UNKNOWN"}})


def test_float_text_reads_back_as_the_same_32_bit_value(pb2, driver):
    ulo = pb2[0]
    rng = random.Random(3)
    for _ in range(500):
        bits = rng.randrange(2**32)
        value = struct.unpack("<f", struct.pack("<I", bits))[0]
        if math.isnan(value) or math.isinf(value) or value == 0.0:
            continue
        msg = ulo.Xyz(x=value)
        kind, _, text = ask(driver, "ulo_proto.Xyz", msg.SerializeToString())
        assert kind == "OK"
        written = json.loads(text)["x"]
        assert struct.pack("<f", written) == struct.pack("<f", value), (bits, text)
