"""Process life: forked children and the interpreter's exit.

Each case runs in an interpreter of its own, which first runs jobs (so the runtimes' threads
exist) and then forks or exits; the hand it talks to lives in the test's process."""

import pytest

from hand_support import fake_hand  # noqa: F401  (fixture)
from kit_frames import kit_frame

# Shared by the scripts: a read of the hand and a kit message through a parser.
PRELUDE = """
import asyncio, os, sys, threading
import do_vereva_riv as m
z = m.zorel
HAND, FRAME = {hand!r}, {frame!r}
delivered = threading.Event()
m.set_msg_resp_callback(lambda device_id, text: delivered.set())

async def read(client):
    return await client.get_finger_positions(1)

async def parse(parser):
    delivered.clear()
    await parser.start_message_stream()
    parser.receive_data(FRAME)
    return await asyncio.get_running_loop().run_in_executor(None, delivered.wait, 5)

parent_client = z.PyModbusClient(HAND, 115200, 1)
parent_parser = m.MessageParser("parent", m.MsgType.Ulo)
before = asyncio.run(read(parent_client))
assert asyncio.run(parse(parent_parser))
"""


@pytest.fixture
def script(fake_hand, ulo_pb2):
    frame = kit_frame(ulo_pb2.DongleApp(msg_id=7).SerializeToString(), source=2, destination=1)
    return lambda body: PRELUDE.format(hand=fake_hand.path, frame=frame) + body


def test_multiprocessing_fork_worker_opens_its_own_devices(run_python, script):
    proc = run_python(script("""
import multiprocessing

def worker(_):
    async def main():
        client = z.PyModbusClient(HAND, 115200, 1)
        return await read(client), await parse(m.MessageParser("child", m.MsgType.Ulo))
    return asyncio.run(main())

with multiprocessing.get_context("fork").Pool(1) as pool:
    positions, parsed = pool.apply_async(worker, (0,)).get(timeout=20)
assert positions == before and parsed, (positions, before, parsed)
assert asyncio.run(read(parent_client)) == before  # the parent goes on unharmed
print("ok")
"""))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_forked_child_refuses_parents_devices_and_exits_cleanly(run_python, script):
    proc = run_python(script("""
pid = os.fork()
if pid == 0:
    async def child():
        for use in (lambda: parent_client.get_finger_positions(1), lambda: z.modbus_close(parent_client)):
            try:
                use()
            except RuntimeError as e:
                assert "PyModbusClient was made before the process forked" in str(e), e
            else:
                raise AssertionError("a client from before the fork was used")
        assert await parse(parent_parser)  # a parser holds nothing of the parent's threads
        assert await read(z.PyModbusClient(HAND, 115200, 1)) == before
    asyncio.run(child())
    sys.exit(0)  # the exit hook runs in the child too
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
assert asyncio.run(read(parent_client)) == before
assert asyncio.run(parse(parent_parser))
del parent_client  # the parent's own objects still close normally
print("ok")
"""))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_jobs_asked_for_after_the_exit_hook_fail_at_once(run_python, fake_hand):
    # atexit runs last-in first-out: this handler, registered before the import, runs after
    # the module's own hook has stopped the runtimes.
    proc = run_python(f"""
import asyncio, atexit

def late():
    async def use():
        for start in (lambda: z.modbus_close(client), lambda: client.get_device_info(1),
                      lambda: m.MessageParser("late", m.MsgType.Ulo).start_message_stream()):
            try:
                await start()
            except RuntimeError as e:
                print("refused:", e)
    asyncio.run(use())
    z.PyModbusClient({fake_hand.path!r}, 115200, 1)  # opening still works, nothing waits

atexit.register(late)
import do_vereva_riv as m
z = m.zorel
client = z.PyModbusClient({fake_hand.path!r}, 115200, 1)

async def first():
    await client.get_finger_positions(1)
asyncio.run(first())
""", timeout=20)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == ["refused: do_vereva_riv has shut down at interpreter exit and accepts no new work"] * 3, proc
