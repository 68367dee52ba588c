"""Kit frames built in Python, independently of the module: header version 2 with a
CRC-16/MODBUS, and payloads encoded by the protobuf package from the project's schemas."""
import struct
import subprocess
import sys
from pathlib import Path

from fakes.rtu import crc16

ROOT = Path(__file__).resolve().parents[2]


def kit_frame(payload: bytes, source: int = 3, destination: int = 1) -> bytes:
    head = b"HTVW" + bytes([2, 12]) + struct.pack("<H", len(payload)) + bytes([source, destination, 0])
    body = head + payload
    return body + struct.pack("<H", crc16(body))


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


def sample_frame(ulo_pb2) -> bytes:
    """One kit frame with a sample for each of the four buffers (AFE, flex, IMU, magnetometer)."""
    sensor = ulo_pb2.SensorApp(
        msg_id=1,
        afe_data=ulo_pb2.AfeData(seq_num=9, lead_off_bits=1, channel_adc_value=[b"\x00\x03\xe8"]),
        flex_data=ulo_pb2.FlexData(seq_num=4, channel_adc_value=[bytes([1, 0] * 6)]),
        imu_data=ulo_pb2.ImuData(seq_num=7, acc_raw_data=bytes(6)),
        mag_data=ulo_pb2.MagData(seq_num=5, mag_raw_data=bytes(6)))
    return kit_frame(sensor.SerializeToString())
