"""Process life: forked children and the interpreter's exit.

Each case runs in an interpreter of its own, which first runs jobs (so the runtimes' threads
exist) and then forks or exits; the hand it talks to lives in the test's process. Every forked
child is waited for under a time limit: one still running then counts as hung, and is killed.
Every case runs under the interpreter that runs the tests and under the newest CPython 3.13 or
later installed (interpreters.py), which loads the same module file."""

import os
import platform
import shutil
import subprocess
import textwrap

import pytest

from hand_support import fake_hand  # noqa: F401  (fixture)
import interpreters
import kit_frames
from kit_frames import kit_frame


@pytest.fixture(scope="module", params=["this", "newer"], ids=["this-python", "cpython-3.13+"])
def python(request, tmp_path_factory):
    if request.param == "this":
        return interpreters.this_one()
    return interpreters.newer_or_skip(tmp_path_factory.mktemp("interpreter"))


@pytest.fixture
def run_python(python):
    """Runs a snippet in a fresh interpreter of the case's kind and returns its completed process."""

    def run(code, timeout=30, env=None):
        return subprocess.run([python.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ, **python.env, **(env or {})))

    return run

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


# Waits for each forked child under a time limit; a child still running then is a hang: it is
# killed, and the script fails at once.
WAIT_CHILD = """
import signal, time

def wait_child(pid, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit(f"child {pid} hung")
        time.sleep(0.001)

# Runs `one_round` in a fresh child `rounds` times, one after the other; `one_round` ends its
# process with the status it wants checked (0: the round went well).
def in_fresh_processes(rounds, one_round, limit):
    for i in range(rounds):
        pid = os.fork()
        if pid == 0:
            one_round()
        status = wait_child(pid, limit=limit)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (i, status)
"""

# Forks from a new thread: in the child that thread, the child's first, runs `in_child` and
# returns (the child ends only once all its threads have); in the parent the child's status
# comes back, waited for under a limit.
FORK_FROM_A_THREAD = WAIT_CHILD + """
import threading

def fork_from_a_thread(in_child, limit=10.0):
    forked = []
    def forking_thread():
        pid = os.fork()
        if pid:
            forked.append(pid)
            return
        in_child()
    thread = threading.Thread(target=forking_thread)
    thread.start()
    thread.join()
    return wait_child(forked[0], limit)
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
    proc = run_python(script(WAIT_CHILD + """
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
status = wait_child(pid)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
assert asyncio.run(read(parent_client)) == before
assert asyncio.run(parse(parent_parser))
del parent_client  # the parent's own objects still close normally
print("ok")
"""))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.fixture
def sample_frame(ulo_pb2):
    return kit_frames.sample_frame(ulo_pb2)


def test_forks_while_a_thread_feeds_a_started_parser_never_hang(run_python, sample_frame):
    # Two dispatch tasks on worker threads take the parser's channel lock and the buffers'
    # locks nearly all the time while a thread feeds the parser: each fork catches one held
    # with a good chance (a quarter of the children hung on the parser's channel or on a
    # buffer before those locks were mended). Each child uses the parser made before the fork,
    # the buffers, and a dispatch of its own.
    proc = run_python(f"""
import asyncio, logging, os, sys, threading
logging.getLogger("do_vereva_riv").setLevel(logging.CRITICAL)  # lag records would slow the feed
import do_vereva_riv as m
ulo = m.ulo
FRAME = {sample_frame!r}
{WAIT_CHILD}
parser = m.MessageParser("fed", m.MsgType.Ulo)

async def start_two():
    await parser.start_message_stream()
    await parser.start_message_stream()
asyncio.run(start_two())

stop = threading.Event()
def feed():
    while not stop.is_set():
        parser.receive_data(FRAME * 16)
feeder = threading.Thread(target=feed)
feeder.start()

def child():
    # The child's buffers start empty; what the child's own dispatch files lands there.
    takes = (ulo.get_afe_buffer, ulo.get_imu_buffer, ulo.get_mag_buffer, ulo.get_flex_buffer)
    inherited = [take(1000, True) for take in takes]
    parser.receive_data(FRAME)  # no dispatch of the child's: published, filed nowhere
    async def start():
        await parser.start_message_stream()
    asyncio.run(start())
    parser.receive_data(FRAME)
    deadline = time.monotonic() + 5
    while not (flex := ulo.get_flex_buffer(10, True)):  # filed last of the four
        if time.monotonic() > deadline:
            return 3
        time.sleep(0.001)
    if len(flex) != 1 or [len(take(10, True)) for take in takes[:3]] != [1, 1, 1]:
        return 4
    return 2 if any(inherited) else 0

try:
    for i in range(200):
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(child())
            finally:
                os._exit(9)
        status = wait_child(pid)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (i, status)
finally:
    stop.set()
    feeder.join()
print("ok")
""", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("ending", ["return", "SystemExit", "a thread of its own ends later"])
def test_child_forked_from_another_thread_exits_once_its_code_ends(run_python, ending):
    # Python does not finalise such a child: it ends with its last thread. The module's
    # threads, which its dispatch started, must not be that last thread.
    proc = run_python(f"""
import asyncio, os, sys, threading, time
import do_vereva_riv as m
{FORK_FROM_A_THREAD}
ENDING = {ending!r}
delivered = threading.Event()
m.set_msg_resp_callback(lambda device_id, text: delivered.set())
read_end, write_end = os.pipe()

async def use_the_module():
    parser = m.MessageParser("child", m.MsgType.Ulo)
    await parser.start_message_stream()
    parser.receive_data({kit_frame(b"")!r})

def in_child():
    asyncio.run(use_the_module())
    if ENDING == "SystemExit":
        sys.exit(0)
    if ENDING == "a thread of its own ends later":
        def later():
            time.sleep(0.3)
            os.write(write_end, b"late thread done")
        threading.Thread(target=later).start()

status = fork_from_a_thread(in_child)
os.close(write_end)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print(os.read(read_end, 100).decode() or "-")
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("late thread done" if ending.startswith("a thread") else "-")


def test_jobs_pending_at_the_exit_hook_or_asked_for_after_it_fail(run_python, fake_hand):
    # atexit runs last-in first-out: this handler, registered before the import, runs after
    # the module's own hook has stopped the runtimes. The update started at the end of the
    # script waits a day for the hand to enter its update mode (the image is read only after
    # that wait, so any existing file does): it is still running when the hook runs.
    proc = run_python(f"""
import asyncio, atexit, sys

loop = asyncio.new_event_loop()

def late():
    try:
        loop.run_until_complete(in_flight)
    except RuntimeError as e:
        print("failed:", e)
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
updater = z.PyModbusClient({fake_hand.path!r}, 115200, 2)

async def start():
    await client.get_finger_positions(1)
    return updater.start_dfu(2, sys.executable, 86400, lambda *a: None, lambda *a: None)
in_flight = loop.run_until_complete(start())
loop.run_until_complete(asyncio.sleep(0.2))  # the update writes to the hand, then waits
print("pending at exit:", not in_flight.done())
""", timeout=20)
    assert proc.returncode == 0, proc.stderr
    text = "do_vereva_riv has shut down at interpreter exit and accepts no new work"
    assert proc.stdout.splitlines() == ["pending at exit: True", f"failed: {text}"] + [f"refused: {text}"] * 3, proc


# Daemon threads looping on module calls when the main thread returns: the interpreter ends
# each of them by a forced unwind when it asks for the interpreter lock while finalising. Every
# frame of the module on its way must let the unwind pass (a swallowed one aborts the process
# with "FATAL: exception not rethrown", which 6 of 10 runs did).
DAEMONS_AT_EXIT = """
import asyncio, threading, time
import do_vereva_riv as m

def loop_on(call):
    async def main():
        while True:
            try:
                await call()
            except Exception:
                pass
    asyncio.run(main())

async def stream():
    parser = m.MessageParser("daemon", m.MsgType.Ulo)
    await parser.start_message_stream()
    parser.receive_data(b"HTVW\\x02\\x0c" * 4)

calls = [lambda: m.PyTcpClient("127.0.0.1", 9).send_command(1, b"x")] * 2 + [stream, m.ble.stop_scan]
for call in calls:
    threading.Thread(target=loop_on, args=(call,), daemon=True).start()
time.sleep(0.3)
"""

# Daemon threads feed parsers bytes with no kit header in them while the main thread returns.
# Each call logs warnings, which logging (not configured) writes to standard error through its
# last-resort handler, letting go of the interpreter lock while it writes; a thread that asks
# for it back while the interpreter finalises is ended right there, inside the log bridge's
# guard of the lock. Nothing on the unwind's way may give back a lock or a thread state the
# thread no longer has (a third of the runs here aborted with "PyGILState_Release: thread
# state ... must be current when releasing").
FEEDERS_AT_EXIT = """
import threading, time
import do_vereva_riv as m

def feed():
    parser = m.MessageParser("daemon", m.MsgType.Ulo)
    while True:
        parser.receive_data(b"no kit header here")

for _ in range(4):
    threading.Thread(target=feed, daemon=True).start()
time.sleep(0.1)
"""


@pytest.mark.timeout(600)
@pytest.mark.parametrize("program, runs", [(DAEMONS_AT_EXIT, 16), (FEEDERS_AT_EXIT, 32)],
                         ids=["module-calls", "calls-that-log"])
def test_daemon_threads_inside_module_calls_at_exit_never_abort(python, tmp_path, program, runs):
    # Standard error goes to files: a pipe that fills up would hold the writing threads (and
    # their logging) until the process has exited, eight at a time.
    env = dict(os.environ, **python.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
    outcomes = []
    for batch in range(0, runs, 8):
        procs = []
        for i in range(batch, min(batch + 8, runs)):
            with open(tmp_path / f"{i}.err", "wb") as err:
                procs.append(subprocess.Popen([python.executable, "-c", program], env=env,
                                              stdout=subprocess.DEVNULL, stderr=err))
        for proc in procs:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for i, proc in zip(range(batch, runs), procs):
            err = (tmp_path / f"{i}.err").read_text(errors="replace")
            crash = [line for line in err.splitlines()
                     if any(text in line for text in ("FATAL", "Fatal Python error", "terminate called"))]
            outcomes.append((proc.returncode, crash[:1]))
    assert outcomes == [(0, [])] * runs, outcomes


def test_child_exits_when_its_module_threads_start_after_the_forking_thread_ended(run_python):
    # The forking thread returns at once; another thread of the child starts the module's
    # threads later and returns too. Nothing but the module's threads is left then: the child
    # ends as it would without them, with 0.
    proc = run_python(f"""
import asyncio, os, sys, threading, time
import do_vereva_riv as m
{FORK_FROM_A_THREAD}

def later():
    time.sleep(0.3)
    async def use():
        parser = m.MessageParser("late", m.MsgType.Ulo)
        await parser.start_message_stream()
    asyncio.run(use())

status = fork_from_a_thread(lambda: threading.Thread(target=later).start(), limit=20)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print("ok")
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# A kit message that reaches the message-response callback (a dongle's).
MESSAGE = kit_frame(bytes([0x08, 1]), source=2, destination=1)


@pytest.mark.parametrize("callback", ["blocked", "slow"])
def test_child_whose_program_ends_while_a_callback_is_held_exits(run_python, callback):
    # A child forked from another thread feeds a parser 40 messages and returns while the
    # message callback is held: blocked for ever, or slow (0.5 s a message). Once only the
    # module's threads are left, the module ends them: no queued message is handed to Python
    # any more, a thread still in the callback after a bounded wait is left, and the child
    # exits with 0. (It never exited with the blocked callback, and with the slow one only
    # once all 40 had been delivered.)
    proc = run_python(f"""
import asyncio, os, sys, threading, time
import do_vereva_riv as m
{FORK_FROM_A_THREAD}
CALLBACK, FRAMES = {callback!r}, 40
read_end, write_end = os.pipe()
held = threading.Event()

def on_message(device_id, text):
    os.write(write_end, b".")
    held.set()
    if CALLBACK == "blocked":
        threading.Event().wait()
    time.sleep(0.5)

def in_child():
    m.set_msg_resp_callback(on_message)
    async def feed():
        parser = m.MessageParser("child", m.MsgType.Ulo)
        await parser.start_message_stream()
        for _ in range(FRAMES):
            parser.receive_data({MESSAGE!r})
        # The program ends while a callback is held: once the first message is in Python (a
        # loaded machine may take its time to get there; what is still queued when the
        # program has ended is never delivered).
        while not held.is_set():
            await asyncio.sleep(0.01)
    asyncio.run(feed())

status = fork_from_a_thread(in_child, limit=60)
os.close(write_end)
delivered = 0
while chunk := os.read(read_end, 100):
    delivered += len(chunk)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
assert 1 <= delivered < 40, delivered
print("ok")
""", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_child_forked_inside_a_callback_ends_when_its_callback_returns(run_python):
    # The message callback forks. In the child the callback returns into a runtime whose
    # threads stayed in the parent: the child ends there, with 0, as the child of a forking
    # Python thread ends once that thread returns. (It never ended before.)
    proc = run_python(f"""
import asyncio, os, sys, threading, warnings
import do_vereva_riv as m
{WAIT_CHILD}
warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads
forked, read_end, write_end = [], *os.pipe()

def on_message(device_id, text):
    pid = os.fork()
    if pid == 0:
        os.write(write_end, b"the child's callback returns")
        return
    forked.append(pid)

m.set_msg_resp_callback(on_message)

async def main():
    parser = m.MessageParser("kit", m.MsgType.Ulo)
    await parser.start_message_stream()
    parser.receive_data({MESSAGE!r})
    while not forked:
        await asyncio.sleep(0.01)

asyncio.run(main())
status = wait_child(forked[0], limit=60)
os.close(write_end)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print(os.read(read_end, 100).decode())
""", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "the child's callback returns"


@pytest.mark.parametrize("where", ["first-thread", "another-thread"])
def test_child_that_imports_the_module_after_the_fork_ends_with_its_threads(run_python, where):
    # A process that never imported the module forks from a thread; the child imports it and
    # starts the module's threads on its first thread (the forking one) or on another thread,
    # which returns later than the first. The library saw no fork, and no thread of the child
    # ended in its code: only the kernel tells it that the child's own threads have all ended.
    # (With the thread, the child never ended before.)
    proc = run_python(f"""
import asyncio, os, sys, threading, time
{FORK_FROM_A_THREAD}
WHERE = {where!r}

def use_module():
    import do_vereva_riv as m
    async def use():
        parser = m.MessageParser("late", m.MsgType.Ulo)
        await parser.start_message_stream()
    asyncio.run(use())
    if WHERE == "another-thread":
        time.sleep(0.3)  # the child's first thread has returned by now

def in_child():
    if WHERE == "first-thread":
        use_module()
    else:
        threading.Thread(target=use_module).start()

status = fork_from_a_thread(in_child, limit=20)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
assert "do_vereva_riv" not in sys.modules
print("ok")
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# Python code that runs on the module's workers and never returns, while the main thread
# returns. Without the module such code would run on a daemon thread, which the interpreter
# does not wait for.
STUCK_AT_EXIT = {
    # The message callback puts each message into a queue whose consumer has finished.
    "callback": """
import queue
full = queue.Queue(maxsize=1)
full.put("taken by nobody")
m.set_msg_resp_callback(lambda device_id, text: full.put(text))
""",
    # A logging handler that blocks for ever on any thread but the main one once the
    # interpreter exits: the dispatch task logs every message it delivers, on a worker. It
    # blocks outside its own lock (logging's shutdown, at exit, would wait for that lock for
    # ever, with the module or without).
    "log-handler": """
import atexit, logging, threading
exiting = threading.Event()

class BlockingAtExit(logging.Handler):
    def handle(self, record):
        if exiting.is_set() and threading.current_thread() is not threading.main_thread():
            threading.Event().wait()

    def emit(self, record):
        pass

logging.getLogger("do_vereva_riv").setLevel(logging.INFO)
logging.getLogger("do_vereva_riv").addHandler(BlockingAtExit())

def at_exit():
    exiting.set()
    time.sleep(0.2)  # messages keep coming meanwhile
# Registered after the module's own exit hook, so it runs before it (last in, first out).
atexit.register(at_exit)
""",
}


# The message callback sleeps past the exit hook's patience once the interpreter exits, and
# returns while the interpreter finalises (a finaliser that the interpreter's last collection
# runs keeps it at that for seconds): the worker asks for the interpreter lock back then, and
# the interpreter ends it. Its stack holds the dispatch task's coroutine frames, which would
# swallow the forced unwind and abort the process ("FATAL: exception not rethrown").
STUCK_AT_EXIT["callback-back-while-finalising"] = """
import atexit, gc, threading
exiting = threading.Event()

def on_message(device_id, text, sleep=time.sleep):
    if exiting.is_set():
        sleep(2.0)
m.set_msg_resp_callback(on_message)

class SlowToGo:
    def __del__(self, sleep=time.sleep):
        sleep(3.0)

def at_exit():
    # Garbage that only the collection the interpreter makes while it finalises takes.
    gc.disable()
    slow = SlowToGo()
    slow.itself = slow
    exiting.set()
    time.sleep(0.2)  # messages keep coming meanwhile
atexit.register(at_exit)
"""


@pytest.mark.parametrize("stuck", STUCK_AT_EXIT)
def test_exit_waits_a_bounded_time_for_workers_stuck_in_python(run_python, ulo_pb2, stuck):
    # The process exits with its status; before, the exit hook waited for that worker for ever.
    proc = run_python(f"""
import asyncio, threading, time
import do_vereva_riv as m
{STUCK_AT_EXIT[stuck]}
parser = m.MessageParser("kit", m.MsgType.Ulo)

def feed():
    while True:
        parser.receive_data({kit_frame(ulo_pb2.DongleApp(msg_id=7).SerializeToString(), source=2, destination=1)!r})
        time.sleep(0.001)

async def main():
    await parser.start_message_stream()
    threading.Thread(target=feed, daemon=True).start()
    await asyncio.sleep(0.2)
asyncio.run(main())
print("main returns")
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "main returns"
    assert "FATAL" not in proc.stderr and "Fatal Python error" not in proc.stderr, proc.stderr


# Another library's fork handler that takes 150 ms.
SLOW_PREPARE = r"""
#include <pthread.h>
#include <time.h>
static void slow(void) {
  struct timespec pause = {0, 150 * 1000 * 1000};
  nanosleep(&pause, 0);
}
int register_slow_prepare(void) { return pthread_atfork(slow, 0, 0); }
"""


@pytest.fixture(scope="module")
def slow_prepare(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build another library's slow fork handler with")
    directory = tmp_path_factory.mktemp("slow_prepare")
    (directory / "slow_prepare.c").write_text(SLOW_PREPARE)
    # Without a sanitizer's runtime that the tests' interpreter may have preloaded.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(directory / "slow_prepare.so"),
                    str(directory / "slow_prepare.c")], check=True, timeout=120, env=env)
    return directory / "slow_prepare.so"


def test_fork_while_workers_make_their_thread_states_behind_a_slow_foreign_fork_handler(run_python, slow_prepare):
    # CPython 3.13 takes its list lock (the HEAD lock) before fork() runs the C library's fork
    # handlers, and a worker that makes its first Python thread state takes that lock too.
    # Another library's handler, registered after the module's and so run before it, takes
    # 150 ms, while the workers of a fresh process make their thread states to complete the
    # jobs it just started: the module's own fork handler must wait for none of them. Each
    # round is such a fresh process; under 3.13 the first round hung every time before.
    proc = run_python(f"""
import asyncio, ctypes, os, sys, time
import do_vereva_riv as m
{WAIT_CHILD}
ctypes.CDLL({str(slow_prepare)!r}).register_slow_prepare()

def round_in_a_fresh_process():
    async def start():
        return [m.PyTcpClient("127.0.0.1", 9).send_command(1, b"x") for _ in range(16)]
    asyncio.new_event_loop().run_until_complete(start())  # the workers complete them now
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    status = wait_child(pid)
    os._exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)

in_fresh_processes(5, round_in_a_fresh_process, limit=20)
print("ok")
""", timeout=150, env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# A fork made while the module's workers make their thread states, from os.fork (whose child
# then uses the module) and from subprocess through fork() alone.
FORKS_WHILE_STATES_ARE_MADE = {
    "os.fork": """pid = os.fork()
        if pid == 0:
            asyncio.run(stream())
            os._exit(0)
        status = wait_child(pid)
        if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
            os._exit(1)""",
    "subprocess through fork()": "subprocess.run(['/bin/true'], user=os.getuid(), check=True)",
}


@pytest.mark.parametrize("how", FORKS_WHILE_STATES_ARE_MADE)
def test_a_fork_while_workers_make_their_thread_states_under_tracemalloc_goes_through(run_python, how):
    # Under tracemalloc every raw allocation of the interpreter's takes the interpreter lock,
    # the allocation of a new thread state among them. A worker that makes its thread state
    # under the thread-state lock then waits for the interpreter lock, which a thread that
    # forks holds while its fork waits for the thread-state lock (before CPython 3.13): the
    # fork waited for ever. Each round is a fresh process whose workers make their states
    # while it forks.
    proc = run_python(f"""
import asyncio, os, subprocess, sys
import do_vereva_riv as m
{WAIT_CHILD}

async def stream():
    await m.MessageParser("child", m.MsgType.Ulo).start_message_stream()

def round_in_a_fresh_process():
    async def start():
        return [m.PyTcpClient("127.0.0.1", 9).send_command(1, b"x") for _ in range(16)]
    asyncio.new_event_loop().run_until_complete(start())
    for _ in range(20):
        {FORKS_WHILE_STATES_ARE_MADE[how]}
    os._exit(0)

in_fresh_processes(3, round_in_a_fresh_process, limit=60)
print("ok")
""", timeout=400, env={"PYTHONWARNINGS": "ignore::DeprecationWarning", "PYTHONTRACEMALLOC": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# How a "before" fork hook makes a process of its own: through os.fork (the module's hooks run
# again, nested in the fork that ran them first), through subprocess with a preexec_fn (the
# same, from C), and through subprocess with fork() alone (the C library's fork handlers run,
# no hook of Python's does).
FORKS_IN_A_HOOK = {
    "os.fork": "pid = os.fork()\nif pid == 0:\n    os._exit(0)\nos.waitpid(pid, 0)",
    "subprocess with preexec_fn": "subprocess.run([sys.executable, '-c', ''], preexec_fn=lambda: None, check=True)",
    "subprocess through fork()": "subprocess.run([sys.executable, '-c', ''], user=os.getuid(), check=True)",
}


@pytest.mark.parametrize("inner", FORKS_IN_A_HOOK)
def test_a_fork_inside_a_before_hook_that_runs_after_the_modules_leaves_the_child_working(run_python, slow_prepare,
                                                                                              inner):
    # A hook registered before the import runs after the module's, while the module holds the
    # thread-state lock for the fork. One that forks there had the nested fork's handlers let
    # that lock go, so the outer fork went on without it: under CPython 3.13 the workers of
    # jobs started then took it and waited for the interpreter's list lock, which the forking
    # thread holds across fork() (another library's handler made that last 150 ms), and every
    # child copied the lock held by a thread it does not have. The child's first worker that
    # needed a thread state waited for it for ever.
    hook = textwrap.indent(FORKS_IN_A_HOOK[inner], "    ")
    proc = run_python(f"""
import asyncio, ctypes, os, subprocess, sys
{WAIT_CHILD}
outer = []

def fork_in_the_hook():
    if not outer:
        return
    outer.clear()
{hook}
    asyncio.new_event_loop().run_until_complete(start())  # the workers make their states now

async def start():
    return [m.PyTcpClient("127.0.0.1", 9).send_command(1, b"x") for _ in range(16)]

os.register_at_fork(before=fork_in_the_hook)
import do_vereva_riv as m
ctypes.CDLL({str(slow_prepare)!r}).register_slow_prepare()

async def stream():
    await m.MessageParser("child", m.MsgType.Ulo).start_message_stream()

def round_in_a_fresh_process():
    outer.append(True)
    pid = os.fork()
    if pid == 0:
        asyncio.run(stream())
        os._exit(0)
    status = wait_child(pid)
    os._exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)

in_fresh_processes(3, round_in_a_fresh_process, limit=30)
print("ok")
""", timeout=150, env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# The interpreter's module of sub-interpreters (renamed in CPython 3.13), as `interpreters`.
SUB_INTERPRETERS = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
"""
# Starts a message stream, which has the module's workers call into Python, and says so.
STARTS_A_STREAM = """
async def main():
    await m.MessageParser("kit", m.MsgType.Ulo).start_message_stream()
asyncio.run(main())
print("started")
"""


def test_a_sub_interpreter_made_in_the_process_leaves_the_lock_rule_check_quiet(run_python):
    # Once a sub-interpreter has been made, the interpreter's own PyGILState_Check answers yes
    # on every thread, for good. The development build's check asked it whether a thread that
    # is about to wait holds the interpreter lock, and aborted each worker's first call into
    # Python ("waits for the thread-state lock while holding the interpreter lock").
    proc = run_python(f"""
import asyncio
{SUB_INTERPRETERS}
import do_vereva_riv as m
interpreters.destroy(interpreters.create())
{STARTS_A_STREAM}
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "started"



def test_an_import_in_a_sub_interpreter_is_refused_and_leaves_the_main_ones(run_python, tmp_path):
    # A sub-interpreter that shares the main one's lock (a legacy one): the import waited for
    # the interpreter lock its own thread held (3.11), or succeeded there and left the main
    # interpreter unable to import the module (3.13).
    told = tmp_path / "told"
    sub_script = f"""
try:
    import do_vereva_riv
    told = "imported"
except ImportError as e:
    told = str(e)
with open({str(told)!r}, "w") as f:
    f.write(told)
"""
    proc = run_python(f"""
import asyncio
{SUB_INTERPRETERS}
if hasattr(interpreters, "new_config"):
    sub = interpreters.create(interpreters.new_config("legacy"))
else:
    sub = interpreters.create(isolated=False)
interpreters.run_string(sub, {sub_script!r})
interpreters.destroy(sub)

import do_vereva_riv as m
{STARTS_A_STREAM}
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "started"
    assert told.read_text() == "do_vereva_riv cannot be imported in a sub-interpreter: import it in the main one"


def test_a_before_hook_registered_before_the_import_may_await_one_of_the_modules_calls(run_python):
    # A program's hook that finishes its work before the fork: the module's workers in a
    # fresh process make their thread states to complete the call, which no fork hook holds
    # them from (the fork's own guard of thread states is taken inside fork(), after the hooks).
    proc = run_python("""
import asyncio, os

def finish_before_fork():
    async def start():
        await asyncio.wait_for(m.MessageParser("kit", m.MsgType.Ulo).start_message_stream(), 10)
    asyncio.new_event_loop().run_until_complete(start())
    print("started", flush=True)  # a time-out raises in the hook, and the fork goes on

os.register_at_fork(before=finish_before_fork)
import do_vereva_riv as m
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print("forked")
""", timeout=60, env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["started", "forked"], proc.stderr


# Two threads fork at once; the first lets go of the interpreter lock inside its fork, in a
# hook of its own (any Python hook may, at a switch of threads), until the second is inside
# its own fork and waits there for a lock in the kernel. The hook is registered before the
# import: as a "before" hook it runs after the module's, as an "after" one before the
# module's.
TWO_FORKS = """
import os, platform, sys, threading, time
WHERE = sys.argv[1]
FUTEX = {"x86_64": 202, "aarch64": 98, "i686": 240, "armv7l": 240}.get(platform.machine())
forking = {}
first_inside, second_inside = threading.Event(), threading.Event()

def waits_for_a_lock(tid):
    # Its system call is futex, in two looks 50 ms apart.
    for _ in range(2):
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                words = f.read().split()
        except OSError:
            return False
        if not words or words[0] != str(FUTEX):
            return False
        time.sleep(0.05)
    return True

def first_lets_go():
    if threading.current_thread() is not forking.get("first"):
        return
    first_inside.set()
    second_inside.wait(20)
    deadline = time.monotonic() + 20
    while not waits_for_a_lock(forking["second"].native_id) and time.monotonic() < deadline:
        time.sleep(0.01)

os.register_at_fork(**{"before" if WHERE == "before" else "after_in_parent": first_lets_go})
import do_vereva_riv

def second_enters():
    if threading.current_thread() is forking.get("second"):
        second_inside.set()

os.register_at_fork(before=second_enters)  # runs before the module's own
pids = []

def fork(name):
    if name == "second":
        first_inside.wait(20)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    pids.append(pid)

for name in ("second", "first"):
    forking[name] = threading.Thread(target=fork, args=(name,))
    forking[name].start()
for thread in forking.values():
    thread.join()
for pid in pids:
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print("forked", len(pids))
"""


@pytest.mark.parametrize("where", ["before", "after"])
def test_a_fork_while_another_thread_is_inside_its_own_fork_goes_through(python, tmp_path, where):
    # The module holds a lock across a fork that keeps thread states whole (glue/gil.cpp). A
    # second thread that forks meanwhile waited for it with the interpreter lock held, while
    # the first waited for the interpreter lock inside its fork: neither moved (every thread
    # of the process waiting for the interpreter lock, the second in the module's fork hook).
    if platform.machine() not in ("x86_64", "aarch64", "i686", "armv7l"):
        pytest.skip("the script knows the futex system call's number on this machine's kind only")
    script = tmp_path / "two_forks.py"
    script.write_text(TWO_FORKS)
    try:
        proc = subprocess.run([python.executable, str(script), where], capture_output=True, text=True, timeout=40,
                              env=dict(os.environ, **python.env, PYTHONWARNINGS="ignore::DeprecationWarning"))
    except subprocess.TimeoutExpired:
        pytest.fail("the two forks hung")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "forked 2"


def test_where_the_process_end_cannot_be_read_no_thread_of_the_module_keeps_a_child(run_python):
    # DO_VEREVA_RIV_TEST_PROC_STATUS stands in for a /proc that cannot be read (not mounted, or
    # refused): no thread of the module could tell there when the program's own threads have
    # all ended, so none starts. Calls fail at once, an error record says why, and a child
    # forked from a thread ends with that thread (before, it never ended: its watcher looked
    # for an answer for ever).
    proc = run_python(f"""
import asyncio, os, sys
import do_vereva_riv as m
{FORK_FROM_A_THREAD}

async def start():
    try:
        await m.MessageParser("kit", m.MsgType.Ulo).start_message_stream()
    except RuntimeError as e:
        print("refused:", e, flush=True)

status = fork_from_a_thread(lambda: asyncio.run(start()), limit=20)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
asyncio.run(start())
""", timeout=60, env={"DO_VEREVA_RIV_TEST_PROC_STATUS": "/nonexistent/status"})
    assert proc.returncode == 0, proc.stderr
    text = "refused: do_vereva_riv has shut down at interpreter exit and accepts no new work"
    assert proc.stdout.splitlines() == [text, text]
    assert "Cannot read /nonexistent/status" in proc.stderr
