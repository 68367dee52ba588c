"""Edges of the shared line, slave 0 and the update's silence bound,
each as its user or its device met it: /dev/tty and its terminal's node are one line; a
broadcast write on a line that takes no bytes ends; a broadcast waits for a slave kept quiet;
an update whose hand keeps asking for the same chunk ends; opens of a busy device do not add
their waits up; an open whose set-up fails leaves the device shared."""

import asyncio
import ctypes
import json
import os
import pty
import subprocess
import sys
import textwrap
import time
import tty

import pytest

from fakes.fake_bootloader import MODEL, TRANSFER_DATA, FakeBootloader, dfu_frame
from fakes.fake_hand import FakeHand, Normal, Silent
from hand_support import z

pytestmark = pytest.mark.timeout(60)

HERE = os.path.dirname(os.path.abspath(__file__))
REAL_ATTEMPTS = pytest.mark.limits(DO_VEREVA_RIV_TEST_ATTEMPT_MS=None)


def run_script(code, timeout=40, without_sys_admin=False):
    """Runs `code` in a fresh interpreter (in a session of its own) and returns the JSON it prints
    last. With `without_sys_admin`, the interpreter's bounding set lacks CAP_SYS_ADMIN, so that
    exclusive use of a terminal (TIOCEXCL) binds its opens as it binds a user in `dialout`."""

    def drop():
        if os.geteuid() == 0:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.prctl(24, 21, 0, 0, 0) != 0:  # PR_CAPBSET_DROP, CAP_SYS_ADMIN
                raise OSError(ctypes.get_errno(), "prctl")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env, start_new_session=True,
                          preexec_fn=drop if without_sys_admin else None)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- one device, two names: /dev/tty is the controlling terminal, whatever node it is ----


@pytest.mark.timeout(90)
def test_the_controlling_terminal_named_dev_tty_is_the_same_line():
    result = run_script("""
        import asyncio, fcntl, json, os, signal, termios, time
        from fakes.fake_hand import FakeHand, Late
        signal.signal(signal.SIGHUP, signal.SIG_IGN)  # the port is this session's terminal: its end hangs up
        hand = FakeHand(slave_ids=(1, 2))
        fcntl.ioctl(hand.slave_fd, termios.TIOCSCTTY, 0)  # the port is this session's terminal
        hand.default = Late(0.03)
        hand.set_input(2000, [11] * 6, slave=1)
        hand.set_input(2000, [22] * 6, slave=2)
        hand.start()
        import do_vereva_riv as m
        z = m.zorel
        async def run():
            a = z.PyModbusClient("/dev/tty", 115200, 1)
            b = z.PyModbusClient(hand.path, 115200, 2)
            out = []
            for _ in range(12):
                out.append([repr(r) for r in await asyncio.gather(a.get_finger_positions(1),
                                                                  b.get_finger_positions(2),
                                                                  return_exceptions=True)])
            return out
        results = asyncio.run(asyncio.wait_for(run(), 40))
        # By the hand's own clock: it writes no answer earlier than 30 ms after it read the
        # request, so a request it read sooner than that after the one before went out while
        # the other call still had the line.
        requests = hand.requests
        early = sum(1 for p, q in zip(requests, requests[1:]) if q.at < p.at + 0.03)
        hand.stop()
        print(json.dumps({"results": results, "early": early}))
    """, timeout=70)
    assert result["early"] == 0
    # Clients of one line that took no turns with each other read each other's replies (or
    # pieces of them): a read failed, or returned the other slave's words.
    assert all(r == [repr([11] * 6), repr([22] * 6)] for r in result["results"]), result["results"]


# ---- slave 0 ----


@REAL_ATTEMPTS
async def test_a_broadcast_write_on_a_line_that_takes_no_bytes_ends():
    master, slave_fd = pty.openpty()
    tty.setraw(slave_fd)
    path = os.ttyname(slave_fd)
    os.set_blocking(slave_fd, False)

    def fill():  # the peer reads nothing: the port's output fills up
        for _ in range(5):
            try:
                while True:
                    os.write(slave_fd, b"\0" * 64)
            except BlockingIOError:
                time.sleep(0.1)

    try:
        fill()
        client = z.PyModbusClient(path, 115200, 1)
        # A write to one slave ends after its attempts' limits (50 ms each).
        with pytest.raises(RuntimeError, match="failed after 3 attempts"):
            await asyncio.wait_for(client.set_finger_position(1, z.FingerId.Index, 50), 10)
        fill()
        broadcast = client.set_finger_position(0, z.FingerId.Index, 50)
        try:
            # 5 s: five times the longest attempt limit (the writes sent once, 1000 ms).
            done, _ = await asyncio.wait({broadcast}, timeout=5)
            assert done, "the broadcast write still waits, and with it every call on the line"
        finally:
            broadcast.cancel()
            await asyncio.sleep(0.2)
    finally:
        os.close(master)
        os.close(slave_fd)


@REAL_ATTEMPTS
async def test_a_broadcast_waits_for_a_slave_kept_quiet():
    hand = FakeHand(slave_ids=(1, 2))
    hand.look_every = 0.005
    hand.default = lambda request: Silent() if request.slave == 1 and request.function in (3, 4) else Normal()
    with hand:
        client = z.PyModbusClient(hand.path, 115200, 1)
        with pytest.raises(RuntimeError, match="failed after 3 attempts"):
            await asyncio.wait_for(client.get_finger_positions(1), 10)
        await asyncio.wait_for(client.set_finger_position(0, z.FingerId.Index, 50), 10)
        requests = hand.wait_requests(4)
    last_attempt, broadcast = requests[2], requests[3]
    assert (last_attempt.slave, broadcast.slave) == (1, 0)
    # The module sent the last attempt after the hand's look `after`, and slave 1 is kept quiet
    # until that attempt's limit and 400 ms more (450 ms) from its sending. Every hand takes a
    # broadcast: it is a request to slave 1 too. (A loaded machine only delays the broadcast.)
    assert last_attempt.after is not None
    assert broadcast.at - last_attempt.after >= 0.45


# ---- the update's silence ----


def _same_chunk_again(hand):
    """The hand asks again for the chunk it has just been sent, after every chunk."""
    if hand.mode == "dfu":
        return lambda key, frame, answers: ([dfu_frame(hand.device_id, TRANSFER_DATA, bytes(3))]
                                            if key == TRANSFER_DATA else MODEL)
    return lambda key, frame, answers: [hand.ota_answer(3, 5, 0)] if key == 3 else MODEL


@pytest.fixture(scope="module")
def zorel_pb2(tmp_path_factory):
    from kit_frames import compile_schemas

    return compile_schemas(tmp_path_factory.mktemp("zpb2"))[1]


def _ota_image(size=1000):
    trailer = bytearray(20)
    trailer[2:4] = size.to_bytes(2, "big")
    trailer[10:12] = (5).to_bytes(2, "big")
    return bytes(i * 7 & 0xFF for i in range(size)) + bytes(trailer)


@pytest.mark.limits(DO_VEREVA_RIV_TEST_DFU_SILENCE_MS=300)
@pytest.mark.parametrize("mode", ["dfu", "ota"])
async def test_an_update_whose_hand_keeps_asking_for_the_same_chunk_ends(tmp_path, zorel_pb2, mode):
    slave = 201 if mode == "dfu" else 41
    fw = z.ZorelFirmwareType.V2Standard if mode == "dfu" else z.ZorelFirmwareType.V1Standard
    path = tmp_path / "fw.bin"
    path.write_bytes(bytes(range(150)) if mode == "dfu" else _ota_image())
    z.init_config(fw)
    states = []
    try:
        with FakeBootloader(mode, pb2=zorel_pb2, device_id=slave) as hand:
            hand.answer_delay = 0.05  # each repeat well within the 300 ms bound
            hand.policy = _same_chunk_again(hand)
            client = z.PyModbusClient(hand.path, 115200, slave)
            await asyncio.wait_for(client.start_dfu(slave, str(path), 0, lambda s, state: states.append(int(state)),
                                                    lambda s, f: None), 10)
            # Twenty bounds: a hand that only repeats itself cannot hold the update that long.
            deadline = time.monotonic() + 20 * 0.3
            while not {4, 5} & set(states) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert {4, 5} & set(states), f"states {states}, {len(hand.frames)} frames sent, the update still runs"
    finally:
        z.init_config(z.ZorelFirmwareType.V1Touch)


# ---- opens beside other programs' exclusive use ----


def test_each_open_of_a_busy_device_waits_out_one_retry_at_most():
    result = run_script("""
        import asyncio, json, os, pty, subprocess, sys, time, tty
        import do_vereva_riv as m
        z = m.zorel
        master, slave = pty.openpty(); tty.setraw(slave); path = os.ttyname(slave)
        holder = subprocess.Popen([sys.executable, "-c",
            "import fcntl, os, sys, termios, time\\n"
            f"fd = os.open({path!r}, os.O_RDWR | os.O_NOCTTY); fcntl.ioctl(fd, termios.TIOCEXCL)\\n"
            "print('held', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        async def one():
            t = time.monotonic()
            try:
                await z.modbus_open(path, z.Baudrate.Baud115200, 1)
            except RuntimeError as e:
                pass
            return time.monotonic() - t
        async def run():
            return await asyncio.gather(*[one() for _ in range(16)])
        took = asyncio.run(asyncio.wait_for(run(), 30))
        holder.kill()
        print(json.dumps({"took": took}))
    """, without_sys_admin=True)
    # DEVICE_BUSY_RETRY is 200 ms; 1 s is five times that.
    assert max(result["took"]) < 1.0, sorted(round(t, 2) for t in result["took"])


def test_no_open_of_a_busy_device_waits_behind_opens_that_came_after_it():
    # Six threads open clients of the busy device one after another for 3 s: each open that
    # waits for the device's lock has newcomers behind it the whole time. One that lost the
    # lock to them again and again would wait out their retries as well as its own.
    result = run_script("""
        import json, os, pty, subprocess, sys, threading, time, tty
        import do_vereva_riv as m
        z = m.zorel
        master, slave = pty.openpty(); tty.setraw(slave); path = os.ttyname(slave)
        holder = subprocess.Popen([sys.executable, "-c",
            "import fcntl, os, sys, termios, time\\n"
            f"fd = os.open({path!r}, os.O_RDWR | os.O_NOCTTY); fcntl.ioctl(fd, termios.TIOCEXCL)\\n"
            "print('held', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        took, errors, end = [], set(), time.monotonic() + 3
        def opener():
            while time.monotonic() < end:
                t = time.monotonic()
                try:
                    z.PyModbusClient(path, 115200, 1)
                except RuntimeError as e:
                    errors.add(str(e).split(": ", 1)[0])
                took.append(time.monotonic() - t)
        threads = [threading.Thread(target=opener) for _ in range(6)]
        for t in threads: t.start()
        for t in threads: t.join()
        holder.kill()
        print(json.dumps({"took": took, "errors": sorted(errors)}))
    """, without_sys_admin=True)
    assert result["errors"] == ["Failed to open Modbus context"], result["errors"]
    # DEVICE_BUSY_RETRY is 200 ms: an open waits for those ahead of it, which began earlier and
    # give up earlier, and ends by its own bound; 0.6 s is three times that.
    assert max(result["took"]) < 0.6, sorted(round(t, 2) for t in result["took"])[-10:]


def test_an_open_whose_set_up_fails_leaves_the_device_shared():
    # The set-up fails as Linux fails it for a process of an orphaned background process group
    # whose controlling terminal is the port (TCSETS2: EIO).
    result = run_script("""
        import fcntl, json, os, pty, sys, termios, time, tty
        m, s = pty.openpty(); tty.setraw(s); path = os.ttyname(s)
        fcntl.ioctl(s, termios.TIOCSCTTY, 0)
        r, w = os.pipe()
        if os.fork() == 0:
            os.setpgid(0, 0)
            if os.fork() == 0:
                os.close(r)
                while os.getpgid(0) == os.getpgid(os.getppid()):
                    time.sleep(0.01)  # until the middle process has exited
                import do_vereva_riv as mod
                texts = []
                for _ in range(2):
                    try:
                        mod.zorel.PyModbusClient(path, 115200, 1)
                        texts.append("opened")
                    except RuntimeError as e:
                        texts.append(str(e))
                os.write(w, json.dumps(texts).encode()); os._exit(0)
            os._exit(0)
        os.close(w); os.wait()
        data = b""
        while chunk := os.read(r, 4096):
            data += chunk
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)); after = "ok"
        except OSError as e:
            after = str(e)
        print(json.dumps({"opens": json.loads(data), "after": after}))
    """, without_sys_admin=True)
    assert result["opens"][0].endswith("Input/output error (os error 5)"), result
    assert result["after"] == "ok", result
    assert "another program" not in result["opens"][1], result


# ---- a kit stream beside a hand client ----


async def test_a_stream_is_refused_on_a_port_a_hand_client_holds():
    """A stream's reader would take the hands' replies off the line, outside any turn."""
    import do_vereva_riv as m

    with FakeHand() as hand:
        hand.set_input(2000, [1, 2, 3, 4, 5, 6])
        client = z.PyModbusClient(hand.path, 115200, 1)
        stream = m.PySerialStream(hand.path, 115200)
        with pytest.raises(RuntimeError) as e:
            await stream.start_data_stream(m.MessageParser("dev", m.MsgType.Ulo))
        assert str(e.value) == "Failed to open serial port: the port is the line of a hand client of this process"
        assert await client.get_finger_positions(1) == [1, 2, 3, 4, 5, 6]
        await z.modbus_close(client)
        del client
        # Once no client holds the port, a stream opens it.
        assert await stream.start_data_stream(m.MessageParser("dev", m.MsgType.Ulo)) == ()
