"""The test-only limits as a program meets them. The module reads them as it loads, so each
case runs in an interpreter of its own, against a fake hand in this process: every variable set
is told at import by one WARNING on do_vereva_riv.utils.test_knob, the limit in effect and the
real one it replaces, or the value ignored (anything but a whole number of milliseconds from 1
to an hour) while the real limit stays in effect."""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

from fakes.fake_bootloader import FakeBootloader, register_words
from hand_support import Noise, again_on_noise, answer_in_time, timeline

TARGET = "do_vereva_riv.utils.test_knob"
ATTEMPT = "DO_VEREVA_RIV_TEST_ATTEMPT_MS"
# The rest, with the real limits they stand for, as the records say them.
OTHERS = {
    "DO_VEREVA_RIV_TEST_WRITE_STALL_MS": "the 10000 ms write stall limit of the links and the firmware update",
    "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS": "the firmware update's 30000 ms silence bound",
    "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS": "the OTA road's 200 ms pause",
    "DO_VEREVA_RIV_TEST_SPARE_IDLE_MS": "the 5000 ms idle time after which a spare thread ends",
}
REAL = {ATTEMPT: "the hand's 50 ms attempt limit", **OTHERS}
# Values that must not become limits: strtoull took a sign and wrapped; the largest ones
# overflowed the clock's nanoseconds or became negative milliseconds.
BAD = ["-1", "18446744073709551615", "9223372036854775", "9223372036854775807", "0", "", " 5", "5ms", "3600001"]
# The records a case is told, and what it did, one JSON line each on standard output.
PRELUDE = """
import asyncio, json, logging, threading
class Told(logging.Handler):
    def emit(self, record):
        if record.name == TARGET:
            print(json.dumps(["told", record.levelname, record.getMessage()]), flush=True)
logging.getLogger().addHandler(Told())
import do_vereva_riv as m
print(json.dumps("imported"), flush=True)
z = m.zorel
"""
# A read of a hand that answers at once, made three times at most: under the hand's real
# 50 ms limit a busy machine may hold the fake up past one read's three attempts, and where it
# held it past all three reads, the fake's clock tells.
READ = """
async def main():
    client = z.PyModbusClient(HAND, 115200, 1)
    for _ in range(3):
        try:
            return await client.get_finger_positions(1)
        except RuntimeError as e:
            print(json.dumps(["failed", str(e)]), flush=True)
print(json.dumps(["read", asyncio.run(main())]), flush=True)
"""
# A firmware update of a V2 hand, to its end.
UPDATE = """
z.init_config(z.ZorelFirmwareType.V2Standard)
states, ended = [], threading.Event()
def state(slave_id, value):
    states.append(int(value))
    if value in (4, 5):  # Completed, Aborted
        ended.set()
async def main():
    client = z.PyModbusClient(HAND, 115200, 1)
    await client.start_dfu(1, IMAGE, 0, state, None)
    await asyncio.get_running_loop().run_in_executor(None, ended.wait, 20)
asyncio.run(main())
print(json.dumps(["states", states]), flush=True)
"""


def run(program_env, limits, body, **names):
    """The lines of a case: the interpreter's environment is a program's with these limits."""
    code = "".join(f"{name} = {value!r}\n" for name, value in dict(TARGET=TARGET, **names).items())
    proc = subprocess.run([sys.executable, "-c", code + PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=60, env=dict(program_env, **limits))
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


def told(lines):
    """The test-only limits' records: WARNINGs, each made before the import returned."""
    records = [(i, line[1:]) for i, line in enumerate(lines) if line[0] == "told"]
    assert all(i < lines.index("imported") and level == "WARNING" for i, (level, _) in records), lines
    return sorted(message for _, (_, message) in records)


def ignored(env, value):
    return (f'test-only limit {env}="{value}" ignored, not a whole number of milliseconds from 1 to 3600000: '
            f"{REAL[env]} stays")


def in_effect(env, value):
    return f"test-only limit {env}={value} in effect: replaces {REAL[env]}"


@pytest.fixture
def hand():
    with FakeBootloader("dfu") as hand:
        yield hand


@pytest.mark.timeout(60)
@pytest.mark.parametrize("value", BAD, ids=[repr(v) for v in BAD])
@again_on_noise
async def test_a_bad_attempt_limit_is_ignored(program_env, fake_hand, value):
    fake_hand.set_input(2000, register_words(6))
    lines = await asyncio.to_thread(run, program_env, {ATTEMPT: value}, READ, HAND=fake_hand.path)
    assert told(lines) == [ignored(ATTEMPT, value)]
    if lines[-1] == ["read", None]:
        # No read got its answer: under the real limit, the module must have taken every answer
        # that came within 50 ms of its request by the fake's clock; where none surely did, a
        # loaded machine held the fake up.
        requests = fake_hand.wait_requests(9)
        in_time = [r for r in requests if answer_in_time(fake_hand, r)]
        assert not in_time, f"{lines}, though answers came within 50 ms of their requests: {timeline(requests)}"
        raise Noise(f"every read failed, the fake's answers possibly late: {timeline(requests)}")
    # The real limit: a hand that answers at once is read.
    assert lines[-1] == ["read", register_words(6)], lines


@pytest.mark.timeout(60)
@pytest.mark.parametrize("value", BAD, ids=[repr(v) for v in BAD])
def test_bad_limits_of_links_updates_and_spares_are_ignored(program_env, hand, tmp_path, value):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(range(150)))
    # The session's attempt limit: the update's start is not at the mercy of the machine's load.
    lines = run(program_env, {ATTEMPT: "2000", **dict.fromkeys(OTHERS, value)}, UPDATE, HAND=hand.path,
                IMAGE=str(image))
    # The real silence bound: the update runs to its end rather than giving up on the hand at once.
    assert lines[-1] == ["states", [1, 2, 3, 4]], lines
    assert hand.crc_ok is True and bytes(hand.image) == image.read_bytes()
    assert told(lines) == sorted([in_effect(ATTEMPT, "2000")] + [ignored(env, value) for env in OTHERS])


@pytest.mark.timeout(60)
def test_limits_in_effect_are_told_once_each(program_env, hand):
    # The largest value each takes, one hour: no deadline made from it overflows.
    limits = dict.fromkeys(REAL, "3600000")
    lines = run(program_env, limits, READ, HAND=hand.path)
    assert lines[-1] == ["read", register_words(6)], lines
    assert told(lines) == sorted(in_effect(env, "3600000") for env in REAL)


def test_a_program_is_told_nothing(program_env):
    lines = run(program_env, {}, "")
    assert lines == ["imported"]
