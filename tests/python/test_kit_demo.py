"""The kit demo runs against its simulated kit and prints the replies and the buffered rows."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.mark.timeout(60)
def test_kit_demo():
    proc = subprocess.run([sys.executable, "-c", "import kit_demo; kit_demo.main()"], cwd=EXAMPLES,
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    assert lines[:2] == [
        "kit-demo Dongle2App: {'model': 'ULO-DONGLE', 'sn': 'D-0007', 'fwVersion': '1.2.0'}",
        "kit-demo Sensor2App: {'model': 'ULO-S1', 'sn': 'S-0042', 'fwVersion': '3.1.4'}",
    ]
    # Sample 1000 * seq + 250 * channel, times the AFE scale in microvolts: 1000 -> 48.081.
    assert lines[3] == "   [1.0, 0.0, 48.081, 60.101, 72.122, 84.142]"
    assert lines[7] == "   [1, 1, -1, 1000, 0, 10, -10]"
