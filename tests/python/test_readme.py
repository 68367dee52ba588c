"""The README holds: its first-steps programs run as written (the hand one against the
simulated hand started as the README says, the kit one against a kit on a TCP port that keeps
streaming until the program stops, and against one that closes after its last sample), so do the programs of "Using it well" (the logging set-up,
Bluetooth LE without a bus), what it says of calls and of the two forms of a hand's bit rate,
and its table of the hand methods that need V1 or V2 firmware is what the module does. It names
every example. Its figures hold together: the steps of a timed run are the script's and add up
to the run, no run used more CPU time than its cores give, and the Performance section builds
and runs every bench the way the project's own tools can."""

import ast
import asyncio
import contextlib
import logging
import os
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import do_vereva_riv as m
from hand_support import fake_client, fake_hand, firmware, z  # noqa: F401

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

from hand_sim import SimulatedHand  # noqa: E402
from kit_sim import DEVICE, afe_sample_frame, bytes_field, device_info, frame, uint_field  # noqa: E402

# The AFE scale in volts per count, times 10^6 for microvolts.
AFE_MICROVOLTS = 4.8081085850527186e-8 * 1e6


def readme_section(title):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read().split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def programs(section):
    """The section's Python programs, the indentation of a list item taken off."""
    return [textwrap.dedent(p) for p in re.findall(r"```python\n(.*?)```", readme_section(section), re.S)]


def first_steps_programs():
    return programs("First steps")


def using_it_well_program(first_line):
    found = [p for p in programs("Using it well") if p.startswith(first_line)]
    assert len(found) == 1, f"no single program of 'Using it well' starts with {first_line!r}"
    return found[0]


def pointed_at(program, setting, value):
    """The program with its one `setting = ...` line replaced by `setting = value`."""
    program, count = re.subn(rf"^{re.escape(setting)} = .*$", f"{setting} = {value!r}", program, flags=re.M)
    assert count == 1, f"the README program has no single '{setting} = ...' line"
    return program


def run(program, env=None):
    proc = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=30,
                          env=None if env is None else dict(os.environ, **env))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@contextlib.contextmanager
def ctrl_c_reaches_children():
    """Children started inside get Ctrl-C as from a terminal, also when this process was started
    with SIGINT ignored (in the background of a script, or under nohup): an ignored signal stays
    ignored across exec, while a handled one starts out with its default there."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class HandSimulator:
    """examples/hand_sim.py run on its own, as the README shows: the port it prints, and its end
    on Ctrl-C."""

    def __enter__(self):
        with ctrl_c_reaches_children():
            self.proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "hand_sim.py")],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        assert ready, "the simulated hand printed nothing"
        self.line = self.proc.stdout.readline().rstrip("\n")
        found = re.fullmatch(r"simulated hand, slave id 1, on port (/dev/\S+) \(Ctrl-C stops it\)", self.line)
        assert found, self.line
        self.port = found.group(1)
        return self

    def stop(self):
        """Ctrl-C: the exit code and what it wrote to stderr."""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, err

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def test_readme_has_both_programs():
    assert len(first_steps_programs()) == 2


def test_readme_shows_the_simulator_as_it_prints():
    shown = re.search(r"```sh\n\$ (.*?)\n(.*?)\n```", readme_section("First steps"), re.S)
    assert shown and shown.group(1) == ".venv/bin/python examples/hand_sim.py"
    assert re.fullmatch(r"simulated hand, slave id 1, on port /dev/pts/\d+ \(Ctrl-C stops it\)", shown.group(2))


@pytest.mark.timeout(60)
def test_hand_program():
    hand_program = first_steps_programs()[0]
    with HandSimulator() as hand:
        lines = run(pointed_at(hand_program, "PORT", hand.port))
        # The finger it moved stays where it was sent: a second program reads it back.
        check = run(f"""
import asyncio
from do_vereva_riv import zorel
async def main():
    client = await zorel.modbus_open({hand.port!r}, zorel.Baudrate.Baud115200, 1)
    print((await client.get_finger_positions(1))[2])
asyncio.run(main())
""")
        code, err = hand.stop()
    assert lines == ["hand: SkuType.MediumRight ZR-000123 2.4.1", "finger positions: [0, 10, 40, 60, 80, 95]"]
    assert check == ["50"]
    assert code == 0 and "Traceback" not in err


async def test_calls_are_running_futures():
    # What "Calls are futures, already running" says: a future of the running loop,
    # create_task refuses it, ensure_future returns it, and a call never awaited still runs.
    with SimulatedHand() as hand:
        client = z.PyModbusClient(hand.path, 115200, 1)  # the int form; modbus_open takes the enum
        call = client.set_finger_position(1, z.FingerId.Ring, 321)
        assert isinstance(call, asyncio.Future) and asyncio.ensure_future(call) is call
        with pytest.raises(TypeError, match="a coroutine was expected"):
            asyncio.create_task(client.get_finger_positions(1))
        del call  # never awaited
        for _ in range(500):
            if hand.holding.get(1010 + 4) == 321:  # the Ring finger's position register (V1 map)
                break
            await asyncio.sleep(0.01)
        assert hand.holding.get(1010 + 4) == 321
        with pytest.raises(TypeError):
            z.PyModbusClient(hand.path, z.Baudrate.Baud115200, 1)
        with pytest.raises(TypeError):
            await z.modbus_open(hand.path, 115200, 1)
        closed = await z.modbus_open(hand.path, z.Baudrate.Baud115200, 1)
        assert await z.modbus_close(closed) == ()
    with pytest.raises(ModuleNotFoundError, match="'do_vereva_riv' is not a package"):
        import do_vereva_riv.zorel  # noqa: F401
    from do_vereva_riv import zorel
    assert zorel is m.zorel


@pytest.mark.timeout(60)
def test_logging_program():
    # The set-up as the README shows it, then one hand operation: its DEBUG records appear.
    set_up = using_it_well_program("import logging")
    with SimulatedHand() as hand:
        proc = subprocess.run([sys.executable, "-c", set_up + f"""
import asyncio
from do_vereva_riv import zorel
async def main():
    client = await zorel.modbus_open({hand.path!r}, zorel.Baudrate.Baud115200, 1)
    await client.set_finger_position(1, zorel.FingerId.Index, 500)
asyncio.run(main())
"""], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "DEBUG:do_vereva_riv.zorel.api:set_finger_position, finger: Index, position: 500" in proc.stderr
    assert "INFO:do_vereva_riv.modbus.modbus_ctx:serial port opened: " in proc.stderr


@pytest.mark.timeout(60)
def test_ble_without_a_bus_program():
    lines = run(using_it_well_program("import asyncio"), env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
    assert len(lines) == 1
    assert lines[0].startswith("no Bluetooth LE: Failed to list Bluetooth adapters: Failed to connect to the system "
                               "bus: ")


# The sensor's answer to a device-info request, as the kit sends it before its samples.
DEVICE_INFO = frame(uint_field(1, 7) + bytes_field(2, device_info("ULO-S1", "S-0042", "3.1.4")), DEVICE)
DEVICE_INFO_LINE = ("kit-1 {'Sensor2App': {'msgId': 7, "
                    "'deviceInfo': {'model': 'ULO-S1', 'sn': 'S-0042', 'fwVersion': '3.1.4'}}}")


class StreamingKit:
    """A kit on a local TCP port. Once a program connects, it sends the device-info answer and
    then one AFE sample frame (sequence 1, 2, ...) every `period` seconds, in pieces of
    `piece` bytes, for as long as the program keeps the connection; with `frames` it closes
    the connection itself after that many. `closed_by_program` is set when the program
    closed its end."""

    def __init__(self, period=0.01, frames=None, piece=7):
        self.period, self.frames, self.piece = period, frames, piece
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()
        self.closed_by_program = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="streaming-kit", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self.listener.close()

    def _serve(self):
        if not select.select([self.listener], [], [], 30)[0]:
            return
        conn, _ = self.listener.accept()
        with conn:
            data, seq = DEVICE_INFO, 0
            while not self._stop.is_set():
                try:
                    for i in range(0, len(data), self.piece):  # the bytes arrive in arbitrary pieces
                        conn.sendall(data[i:i + self.piece])
                except OSError:
                    self.closed_by_program.set()
                    return
                if self.frames is not None and seq == self.frames:
                    return
                # The program never writes: its end readable means it closed the connection.
                if select.select([conn], [], [], self.period)[0]:
                    try:
                        conn.recv(1)
                    except OSError:
                        pass
                    self.closed_by_program.set()
                    return
                seq += 1
                data = afe_sample_frame(seq)


class Program:
    """A README program running in its own interpreter, its output lines collected as they come."""

    def __init__(self, program, stderr_path):
        self._stderr = open(stderr_path, "w+")
        with ctrl_c_reaches_children():
            self.proc = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                         stderr=self._stderr, text=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for_lines(self, done, timeout):
        """Collects lines until done(lines) holds; fails after `timeout` seconds or at the end."""
        while not done(self.lines):
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                pytest.fail(f"no further output within {timeout} s; so far: {self.lines}")
            if line is None:
                pytest.fail(f"the program ended early: {self.lines}\n{self.stderr()}")
            self.lines.append(line)

    def finish(self, timeout):
        """Waits for the program's end and for the rest of its output; the exit code."""
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        while not self._queue.empty():
            if (line := self._queue.get_nowait()) is not None:
                self.lines.append(line)
        return code

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()


def afe_rows(lines):
    return [ast.literal_eval(line.removeprefix("AFE row: ")) for line in lines if line.startswith("AFE row: ")]


@pytest.fixture
def kit_program(tmp_path):
    started = []

    def start(kit):
        program = Program(pointed_at(first_steps_programs()[1], "HOST, PORT", kit.address), tmp_path / "stderr")
        started.append(program)
        return program

    yield start
    for program in started:
        program.close()


@pytest.mark.timeout(60)
def test_kit_program_prints_while_the_kit_streams_and_stops_on_ctrl_c(kit_program):
    with StreamingKit() as kit:
        program = kit_program(kit)
        program.wait_for_lines(lambda lines: DEVICE_INFO_LINE in lines and len(afe_rows(lines)) >= 3, timeout=20)
        assert not kit.closed_by_program.is_set()  # all of it printed while the link is open

        program.proc.send_signal(signal.SIGINT)
        assert program.finish(timeout=10) == 0, program.stderr()
        assert program.lines[-1] == "stopped" and "Traceback" not in program.stderr()
        assert kit.closed_by_program.wait(5)

    # Every sample once and in order: the parser has one dispatch.
    rows = afe_rows(program.lines)
    assert [row[0] for row in rows] == [float(seq) for seq in range(1, len(rows) + 1)]
    for row in rows:
        seq = int(row[0])
        expected = [seq, 0.0] + [(1000 * seq + 250 * channel) * AFE_MICROVOLTS for channel in range(4)]
        assert row == pytest.approx(expected, rel=1e-12)
    assert program.lines.count(DEVICE_INFO_LINE) == 1


@pytest.mark.timeout(60)
@pytest.mark.parametrize("period", [0.01, 0], ids=["streaming", "one-burst"])
def test_kit_program_prints_every_sample_and_ends_when_the_kit_closes(kit_program, period):
    # The kit sends its samples, then closes: the last ones reach the buffer after the end of
    # the stream, and are printed all the same, each once, in order.
    with StreamingKit(frames=20, period=period) as kit:
        program = kit_program(kit)
        assert program.finish(timeout=30) == 0, program.stderr()
    assert "the kit closed the connection" in program.lines
    assert [row[0] for row in afe_rows(program.lines)] == [float(seq) for seq in range(1, 21)]
    assert not kit.closed_by_program.is_set()


def test_a_burst_beyond_the_channel_is_lost_with_an_error_record(run_python):
    # What "No backpressure" says: while the callback holds up a first message, 20000 more are
    # fed in one call; the channel keeps the last 16384, and the 3616 before them are lost.
    proc = run_python(f"""
        import asyncio, logging, threading
        import do_vereva_riv as m
        errors, delivered, entered, release = [], [], threading.Event(), threading.Event()
        class Errors(logging.Handler):
            def emit(self, record):
                errors.append(record.getMessage())
        logging.getLogger("do_vereva_riv.python.py_msg_parser").addHandler(Errors(logging.ERROR))
        def callback(device_id, text):
            entered.set()
            release.wait(30)
            delivered.append(text)
        m.set_msg_resp_callback(callback)
        async def main():
            parser = m.MessageParser("kit-1", m.MsgType.Ulo)
            await parser.start_message_stream()
            parser.receive_data({DEVICE_INFO!r})
            assert await asyncio.get_running_loop().run_in_executor(None, entered.wait, 30)
            parser.receive_data({DEVICE_INFO!r} * 20000)
            release.set()
            for _ in range(3000):
                if len(delivered) == 16385:
                    break
                await asyncio.sleep(0.01)
        asyncio.run(main())
        print(len(delivered), errors)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["16385 ['Message dispatch lagged behind, 3616 messages missed']"]


# --- the firmware table of "Using it well" ---------------------------------------------

FW = z.ZorelFirmwareType


def firmware_table():
    """{row: method names} of the README's table. A cell lists names in backticks; a group of
    names up to a ';' that starts with prefixes (`get_`/`set_`) means each prefix with each
    name, and `name(s)` means both forms."""
    rows = {}
    section = readme_section("Using it well")
    table = section[section.index("| needs |"):].split("\n\n", 1)[0]
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.strip().startswith("|") or len(cells) != 2 or cells[0] in ("needs", "---"):
            continue
        names = []
        for group in cells[1].split(";"):
            tokens = re.findall(r"`([^`]+)`", group)
            prefixes = [t for t in tokens if t.endswith("_")] or [""]
            for token in (t for t in tokens if not t.endswith("_")):
                forms = [token[:-3], token[:-3] + "s"] if token.endswith("(s)") else [token]
                names += [p + f for p in prefixes for f in forms]
        rows[cells[0].split()[0].strip("`")] = names
    return rows


# Arguments by parameter name, enough for every method to reach the hand.
ARGUMENTS = {
    "slave_id": 1, "finger_id": z.FingerId.Index, "level": z.ForceLevel.Full, "force_level": z.ForceLevel.Full,
    "action_id": z.ActionSequenceId.CustomGesture1, "mode": z.FingerUnitMode.Physical, "sku_type": z.SkuType.SmallLeft,
    "baudrate": z.Baudrate.Baud115200, "led_info": z.LedInfo(z.LedColor.R, z.LedMode.Keep),
    "turbo_config": z.TurboConfig(1, 2), "enabled": True, "sn": "S", "key": "K", "new_id": 2,
    "sequences": [list(range(20))], **{name: [1] * 6 for name in ("positions", "speeds", "currents", "durations", "pwms")},
    **{name: 1 for name in ("position", "current", "speed", "bits", "milliseconds", "pwm", "lock_current")},
}
# The firmware update has a road of its own, with its own tests.
HAND_METHODS = sorted(name for name in dir(z.PyModbusClient) if not name.startswith("_") and name != "start_dfu")


def test_firmware_table_names_hand_methods():
    rows = firmware_table()
    assert sorted(rows) == ["V1", "V1Touch", "V2"]
    assert len(rows["V1Touch"]) == 7
    for names in rows.values():
        assert names and set(names) <= set(HAND_METHODS)


@pytest.mark.parametrize("method", HAND_METHODS)
async def test_firmware_table(fake_hand, fake_client, firmware, method):
    rows = firmware_table()
    signature = getattr(z.PyModbusClient, method).__text_signature__
    arguments = [ARGUMENTS[name] for name in signature.strip("()").split(", ")[1:]]
    for fw, other in ((FW.V1Standard, "V2"), (FW.V2Standard, "V1")):
        firmware(fw)
        before = len(fake_hand.requests)
        try:
            await getattr(fake_client, method)(*arguments)
        except m.AsyncJobCrashed as e:
            crash = str(e)
        except RuntimeError:  # the fake hand's answers need not make sense to every method
            crash = None
        else:
            crash = None
        if method in rows[other]:
            assert crash is not None and crash.endswith(f"assertion failed: Self::is_modbus_{other.lower()}()")
            assert len(fake_hand.requests) == before
        else:
            assert crash is None or "assertion failed" not in crash, crash
            if method in rows["V1Touch"]:  # not a touch firmware: nothing is sent
                assert len(fake_hand.requests) == before


# --- finger positions, the methods' own checks, the loggers, the top module --------------

V1_CALL, V2_CALL = FW.V1Touch, FW.V2Standard
# (firmware, call, the text it raises): every row of the README's table of the methods' own
# checks, each text as the README gives it (a "..." stands for the rest of the text before it).
OWN_CHECKS = [
    (V2_CALL, lambda c: c.set_finger_positions_and_durations(1, [1, 2], [1]),
     "Positions and durations must have the same length"),
    (V2_CALL, lambda c: c.set_finger_positions_and_speeds(1, [1], []), "Positions and speeds must have the same length"),
    (V1_CALL, lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [list(range(20)), [1] * 19]),
     "Each sequence must have exactly 20 elements"),
    (V2_CALL, lambda c: c.set_finger_positions(1, [1] * 5), "Error setting finger positions: invalid positions length"),
    (V2_CALL, lambda c: c.set_finger_positions_and_durations(1, [1] * 7, [1] * 7),
     "Error setting finger positions and durations: invalid positions length"),
    (V2_CALL, lambda c: c.set_finger_positions_and_speeds(1, [1] * 5, [1] * 5),
     "Error setting finger positions and speeds: invalid positions length"),
    (V2_CALL, lambda c: c.set_finger_positions(1, [0, 300, 256, 0, 0, 0]),
     "Error setting finger positions: invalid position value: 300"),
    (V1_CALL, lambda c: c.set_finger_positions(1, [1] * 7), "Error setting finger positions: invalid positions length"),
    (V1_CALL, lambda c: c.set_finger_speeds(1, []), "Error setting finger speeds: invalid speeds length"),
    (V2_CALL, lambda c: c.set_finger_speeds(1, [1] * 7), "Error setting finger speeds: invalid speeds length"),
    (V2_CALL, lambda c: c.set_finger_currents(1, []), "Error setting finger currents: invalid currents length"),
    (V2_CALL, lambda c: c.set_finger_pwms(1, [1] * 7), "Error setting finger pwms: invalid pwms length"),
    (V1_CALL, lambda c: c.factory_set_stall_durations(1, []), "Error setting stall durations: invalid durations length"),
    (V1_CALL, lambda c: c.factory_set_stall_currents(1, z.ForceLevel.Small, [1] * 7),
     "Error setting finger currents: invalid currents length"),
    (V1_CALL, lambda c: c.factory_set_finger_pwms(1, z.ForceLevel.Full, []),
     "Error setting finger pwms: invalid pwms length"),
    (V1_CALL, lambda c: c.set_slave_id(1, 248), "Error setting serialport device id: invalid slave id: 248"),
    (V1_CALL, lambda c: c.set_slave_id(1, 0), "Error setting serialport device id: invalid slave id: 0"),
    (V1_CALL, lambda c: c.factory_set_key(1, "K" * 21),
     "Error setting key: text of 21 bytes exceeds the 20 bytes of its registers"),
    (V1_CALL, lambda c: c.factory_set_device_sn(1, "é" * 11),
     "Error setting sn: text of 22 bytes exceeds the 20 bytes of its registers"),
]
AT_THE_CALL = {"Positions and durations must have the same length", "Positions and speeds must have the same length",
               "Each sequence must have exactly 20 elements"}


def in_readme_table(text, section):
    """Whether the text stands in the section as it is, or as its label and "..." or its own
    numbers put differently (the table names one case: "invalid slave id: 248")."""
    label = text.split(": ")[0] + ": ..."
    general = re.sub(r"\d+", r"\\d+", re.escape(text))
    return text in section or label in section or re.search(general, section) is not None


@pytest.mark.parametrize("fw, call, text", OWN_CHECKS, ids=[t for _, _, t in OWN_CHECKS])
async def test_own_checks_table(fake_hand, fake_client, firmware, caplog, fw, call, text):
    assert in_readme_table(text, readme_section("Using it well")), f"the README does not name {text!r}"
    firmware(fw)
    try:
        pending = call(fake_client)
    except RuntimeError as e:
        raised, at_call = str(e), True
    else:
        with pytest.raises(RuntimeError) as e:
            await pending
        raised, at_call = str(e.value), False
    assert raised == text and at_call == (text in AT_THE_CALL)
    level = logging.ERROR if at_call else logging.INFO
    assert [r.getMessage() for r in caplog.records if r.name.endswith("modbus_client") and r.levelno == level] == [text]
    await asyncio.sleep(0.02)
    assert fake_hand.requests == []


async def test_finger_positions_as_the_readme_says(fake_hand, fake_client, firmware):
    # V1: any word, one to six of them; V2: a byte each for all six, a word for one.
    firmware(FW.V1Touch)
    assert await fake_client.set_finger_positions(1, [5, 65535]) == ()
    assert await fake_client.set_finger_position(1, z.FingerId.Pinky, 500) == ()
    firmware(FW.V2Standard)
    with pytest.raises(RuntimeError, match="^Error setting finger positions: invalid position value: 300$"):
        await fake_client.set_finger_positions(1, [0, 300, 0, 0, 0, 0])
    assert await fake_client.set_finger_positions(1, [255, 0, 0, 0, 0, 1]) == ()
    assert await fake_client.set_finger_position(1, z.FingerId.Index, 300) == ()
    assert [(r.address, r.data or [r.value]) for r in fake_hand.requests] == [
        (1010, [5, 65535]), (1015, [500]), (1070, [255, 0, 256]), (1052, [2, 300, 1000])]
    fake_hand.set_input(2000, [300, 1, 2, 3, 4, 65535])
    assert await fake_client.get_finger_positions(1) == [300, 1, 2, 3, 4, 65535]
    # FingerId counts from 1, where the list counts from 0.
    fingers = [z.FingerId.Thumb, z.FingerId.ThumbAux, z.FingerId.Index, z.FingerId.Middle, z.FingerId.Ring,
               z.FingerId.Pinky]
    assert [int(f) for f in fingers] == [1, 2, 3, 4, 5, 6]
    assert (await fake_client.get_motor_status(1)).positions == bytes([44, 1, 2, 3, 4, 255])  # low bytes


def test_logger_table_names_every_logger():
    # Every log target of the sources, as Python names the logger.
    targets = set()
    for directory, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                targets |= set(re.findall(r'"(do_vereva_riv(?:::[a-z_]+)+)"', f.read()))
    section = readme_section("Using it well")
    table = section[section.index("| logger | shows |"):].split("\n\n", 1)[0]
    named = set(re.findall(r"`(do_vereva_riv(?:\.[a-z_]+)+)`", table))
    assert {t.replace("::", ".") for t in targets} == named


def test_what_it_offers_names_everything_of_the_top_module(run_python):
    section = readme_section("What it offers")
    unnamed = [name for name in m.__all__ if not re.search(rf"`(do_vereva_riv\.)?{name}[`(]", section)]
    assert unnamed == []
    assert m.get_bytes() == "hello_python" and '"hello_python"' in section
    assert [name for name in dir(m.armband) if not name.startswith("__")] == []
    for cls in (m.LowPassFilter, m.HighPassFilter, m.BandPassFilter, m.BandStopFilter):
        with pytest.raises(TypeError, match="No constructor defined for "):
            cls()
    for enum, members in ((m.NoiseTypes, "`FIFTY`, `SIXTY`, `FIFTY_AND_SIXTY`"),
                          (m.DownsamplingOperations, "`Mean`,\n  `Median`, `Max`, `Min`, `Sum`, `First`, `Last`, `Extremes`")):
        assert [n for n in dir(enum) if not n.startswith("_") and n != "int_value"] == sorted(re.findall(r"`(\w+)`", members))
    # The version line reaches the two loggers that the README's logger table names for it.
    proc = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s %(message)s")
        import do_vereva_riv as m
        m.get_bytes()
        m.zorel.init_config(m.zorel.ZorelFirmwareType.V1Touch)
    """, test_limits=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[:3] == ["do_vereva_riv.python.py_mod do_vereva_riv version: 0.4.0",
                                            "do_vereva_riv.python.py_mod data len: 108",
                                            "do_vereva_riv.utils.logging_desktop do_vereva_riv version: 0.4.0"]


# --- the figures of "Working on it" and "Performance" -----------------------------------


def table_rows(section, header):
    """The cells of each row of the section's table whose header row starts with `header`."""
    text = readme_section(section)
    table = text[text.index(header):].split("\n\n", 1)[0].splitlines()
    return [[c.strip() for c in line.strip().strip("|").split("|")] for line in table[2:]]


def test_examples_table_names_every_example():
    named = [row[0].strip("`") for row in table_rows("What it offers", "| file | shows |")]
    assert sorted(named) == sorted(name for name in os.listdir(EXAMPLES) if name.endswith(".py"))


def timed_steps(script):
    """The names of the steps the script times, in order (`timed NAME ...`, NAME maybe quoted)."""
    with open(os.path.join(ROOT, "scripts", script), encoding="utf-8") as f:
        return [quoted or plain for quoted, plain in re.findall(r'^\s*timed (?:"([^"]+)"|(\S+))', f.read(), re.M)]


def test_time_table_adds_up():
    runs, name, script = {}, None, None  # run -> [(step, cores, wall, cpu, other)]
    for run, step, cores, _jobs, wall, cpu, other in table_rows("Working on it", "| run | step |"):
        name = run or name  # a row with no run continues the run above
        runs.setdefault(name, []).append((step, int(cores), float(wall), float(cpu), float(other)))
    assert runs
    for name, rows in runs.items():
        *steps, whole = rows
        assert whole[0] == "whole", name
        for step, cores, wall, cpu, _ in rows:
            assert cpu <= cores * wall + 0.2, f"{name}, {step}: more CPU time than {cores} cores give"
        if steps:  # the figures are rounded to tenths
            for column in (2, 3, 4):
                assert abs(sum(row[column] for row in steps) - whole[column]) <= 0.1 * len(steps) + 0.2, name
        # The steps the script prints, in its order (a run with layer options prints fewer); a
        # run that names no script ("the same again") is of the run's above.
        script = next((s for s in ("setup", "test") if f"./scripts/{s}" in name), script)
        names = [row[0] for row in steps]
        assert names == [step for step in timed_steps(script) if step in names] and len(set(names)) == len(names), name


def test_bench_commands():
    section = readme_section("Performance")
    commands = re.findall(r"```sh\n(.*?)```", section, re.S)[0]
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        options = set(re.findall(r"^option\((\w+)", f.read(), re.M))
    # The project's CMake (Debian's is too old), options the build has, and no extension.
    assert re.findall(r"^(\S*cmake) ", commands, re.M) == [".venv/bin/cmake"] * 2
    assert set(re.findall(r"-D(DVR_\w+)=", commands)) <= options
    assert "-DDVR_BUILD_EXTENSION=OFF" in commands and "-DDVR_BUILD_BENCH=ON" in commands
    benches = os.listdir(os.path.join(ROOT, "bench"))
    for name in benches:
        run = f"build/bench/{name[:-4]}" if name.endswith(".cpp") else f".venv/bin/python bench/{name}"
        assert re.search(rf"^{re.escape(run)}$", commands, re.M), f"no command runs {name}"
