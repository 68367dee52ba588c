"""The hand demo runs against its simulated hand, prints what it read, moves the fingers and
reads the new positions back."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.mark.timeout(60)
def test_hand_demo():
    proc = subprocess.run([sys.executable, "-c", "import hand_demo; hand_demo.main()"], cwd=EXAMPLES,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "device: DeviceInfo { sku_type: MediumRight, serial_number: ZR-000123, firmware_version: 2.4.1 }"
    assert lines[1] == "finger positions: [0, 10, 40, 60, 80, 95]"
    assert "states: [Idle, Idle, Running, Running, Idle, Idle]," in proc.stdout
    assert lines[-2:] == ["after set_finger_positions: [20, 20, 90, 90, 90, 90]",
                          "after set_finger_position(Index, 30): [20, 20, 30, 90, 90, 90]"]
