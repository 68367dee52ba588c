"""Kit frames built in Python, independently of the module: header version 2 with a
CRC-16/MODBUS, and payloads encoded by the protobuf package from the project's schemas."""
import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def kit_frame(payload: bytes, source: int = 3, destination: int = 1) -> bytes:
    head = b"HTVW" + bytes([2, 12]) + struct.pack("<H", len(payload)) + bytes([source, destination, 0])
    body = head + payload
    return body + struct.pack("<H", crc16_modbus(body))


def compile_schemas(out_dir: Path):
    """Compiles the schemas for the protobuf package; returns (ulo_proto_pb2, zorel_proto_pb2)."""
    protos = sorted((ROOT / "proto").glob("*.proto"))
    subprocess.run(["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out_dir}", *map(str, protos)],
                   check=True, timeout=60)
    sys.path.insert(0, str(out_dir))
    try:
        import ulo_proto_pb2
        import zorel_proto_pb2
    finally:
        sys.path.remove(str(out_dir))
    return ulo_proto_pb2, zorel_proto_pb2
