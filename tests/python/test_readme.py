"""The README's first-steps programs run as written against the simulated hand and kit."""

import os
import re
import socket
import subprocess
import sys
import threading

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

from hand_sim import SimulatedHand  # noqa: E402
from kit_sim import DEVICE, afe_sample_frame, bytes_field, device_info, frame, uint_field  # noqa: E402


def first_steps_programs():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## First steps\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def pointed_at(program, setting, value):
    """The program with its one `setting = ...` line replaced by `setting = value`."""
    program, count = re.subn(rf"^{re.escape(setting)} = .*$", f"{setting} = {value!r}", program, flags=re.M)
    assert count == 1, f"the README program has no single '{setting} = ...' line"
    return program


def run(program):
    proc = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_readme_has_both_programs():
    assert len(first_steps_programs()) == 2


@pytest.mark.timeout(60)
def test_hand_program():
    hand_program = first_steps_programs()[0]
    with SimulatedHand() as hand:
        lines = run(pointed_at(hand_program, "PORT", hand.path))
        moved = hand.holding.get(1010 + 2)  # the Index finger's position register (V1 map)
    assert lines == ["hand: SkuType.MediumRight ZR-000123 2.4.1", "finger positions: [0, 10, 40, 60, 80, 95]"]
    assert moved == 500


def serve_once(listener, data, piece=7):
    conn, _ = listener.accept()
    with conn:
        for i in range(0, len(data), piece):  # the bytes arrive in arbitrary pieces
            conn.sendall(data[i:i + piece])


@pytest.mark.timeout(60)
def test_kit_program():
    kit_program = first_steps_programs()[1]
    # Two AFE samples, then the sensor's answer to a device-info request.
    data = afe_sample_frame(1) + afe_sample_frame(2) + frame(
        uint_field(1, 7) + bytes_field(2, device_info("ULO-S1", "S-0042", "3.1.4")), DEVICE)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        program = pointed_at(kit_program, "HOST, PORT", ("127.0.0.1", listener.getsockname()[1]))
        server = threading.Thread(target=serve_once, args=(listener, data), daemon=True)
        server.start()
        lines = run(program)
        server.join(timeout=5)
    assert lines[0] == ("kit-1 {'Sensor2App': {'msgId': 7, "
                        "'deviceInfo': {'model': 'ULO-S1', 'sn': 'S-0042', 'fwVersion': '3.1.4'}}}")
    # Sample 1000 * seq + 250 * channel, times the AFE scale in microvolts: 1000 -> 48.081.
    rows = lines[1]
    assert rows.startswith("AFE rows: [[1.0, 0.0, 48.08") and "[2.0, 0.0, 96.16" in rows
