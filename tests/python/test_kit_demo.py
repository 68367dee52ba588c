"""The kit demo runs against its simulated kit and prints the replies and the buffered rows."""

import asyncio
import os
import subprocess
import sys

import pytest

import do_vereva_riv as m

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
sys.path.insert(0, EXAMPLES)
from kit_sim import afe_sample_frame  # noqa: E402


@pytest.mark.timeout(60)
def test_kit_demo(program_env):
    # As a user runs it: nothing on standard error, where a test-only limit would be told.
    proc = subprocess.run([sys.executable, "-c", "import kit_demo; kit_demo.main()"], cwd=EXAMPLES,
                          capture_output=True, text=True, timeout=30, env=program_env)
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


@pytest.mark.parametrize("seq", [3276, 3277, 32768, 2**32 - 1, 2**32 + 5])
def test_simulated_samples_for_any_sequence_number(seq):
    # The streaming peers of the demo and of the README's kit program number their samples
    # without end: every number makes a frame, and the module reads it back wrapped as the
    # fields wrap (the 32-bit sequence number; the 16-bit samples, and an IMU row's number).
    wrapped = seq % 2**32

    def int16(v):
        return (v + 0x8000) % 0x10000 - 0x8000

    async def rows():
        m.ulo.ulo_clear_afe_buffer()
        m.ulo.ulo_clear_imu_buffer()
        parser = m.MessageParser("sim", m.MsgType.Ulo)
        await parser.start_message_stream()
        parser.receive_data(afe_sample_frame(seq))
        # A take removes the rows it returns, and the dispatch files the frame's AFE row before
        # its IMU row: each is kept from the take that found it.
        afe = imu = []
        for _ in range(500):
            afe = afe or m.ulo.get_afe_buffer(1, False)
            imu = imu or m.ulo.get_imu_buffer(1, False)
            if afe and imu:
                return afe[0], imu[0]
            await asyncio.sleep(0.01)
        raise AssertionError(f"no rows: AFE {afe}, IMU {imu}")

    afe, imu = asyncio.run(rows())
    assert afe[:2] == [float(wrapped), 0.0] and len(afe) == 6
    assert imu == [int16(wrapped), int16(wrapped), int16(-wrapped), 1000, 0, int16(10 * wrapped),
                   int16(-10 * wrapped)]
