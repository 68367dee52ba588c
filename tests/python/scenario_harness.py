"""The program every process scenario runs, driven by the description in SCENARIO.

`process_scenarios.build_script` puts SCENARIO (the tree of processes), FRAMES (kit frames),
HAND (the fake hand's port) and PORT (a TCP port that refuses connections) in front of this
text, so that one file reproduces a scenario on its own. Each process of the tree:

- imports the module, if it does not have it yet (a fresh interpreter, or a child forked before
  its parent imported it), between the `atexit` handlers registered before and after the
  import, at the start of its work or once it has launched its children (or the whole script
  does so at its top, in every fresh interpreter, spawn and forkserver children included);
- starts threads that call the module, launches its children (`os.fork` from its own flow or
  from a new thread, `multiprocessing` processes and pools), registers late `atexit` handlers,
  sleeps a while, waits for every child under a bound and notes each child's status;
- ends as its description says: returning, `sys.exit(n)`, an exception, `os._exit(n)`.

A "split" process does all that, after a pause, on another thread, while its flow ends at
once: in a child forked from a thread, the module's threads then start after the forking
thread has ended. The notes go to the file named by SCENARIO_RESULTS (standard output when
it is unset), one line each, written whole with one `write`, so that no lock taken at a fork
can hang a child. The runner imports this file too, for `native_stacks`.
"""

import asyncio
import atexit
import ctypes
import importlib
import logging
# multiprocessing imports its parts at first use: imported here, before any thread runs, so
# that no fork catches one half done (a child would find it partially initialised).
import multiprocessing
import multiprocessing.connection
import multiprocessing.forkserver
import multiprocessing.pool
import multiprocessing.popen_fork
import multiprocessing.popen_forkserver
import multiprocessing.popen_spawn_posix
import multiprocessing.resource_tracker
import multiprocessing.synchronize
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

RESULTS = os.environ.get("SCENARIO_RESULTS")
# Where the native stacks of hung processes go, taken with gdb before they are killed.
STACKS = os.environ.get("SCENARIO_STACKS")
# Every bound is this many times longer on a slow machine or under a sanitizer.
SCALE = float(os.environ.get("SCENARIO_TIME_SCALE", "1"))
# How long a process at each depth waits for its children, from when it launches them: a
# grandchild gets 12 s, a child 22 s (its own grandchildren's bound, its exit work and ample
# scheduling slack); the runner gives the whole scenario more than both. Taking the stacks of
# a hung child takes seconds more.
WAIT = tuple(SCALE * w for w in ((70.0, 40.0, 6.0) if STACKS else (22.0, 12.0, 6.0)))
# A process still there at its bound is hung only if it is not at work (see `at_work`); one at
# work is waited for up to this many bounds. With far more runnable threads than processors,
# a thread can wait seconds for a processor, and a thread that waits for the interpreter lock
# longer still while the others hand it round: such a process is slow, not hung. A hung one
# (every thread asleep and never woken, its descendants' too) is still found at its bound.
# Every bound, a call's included, keeps the nesting: each is waited for within its parent's
# plain bound times this.
PATIENCE = 4.0
AT_WORK_WINDOW = SCALE * 0.5  # how long a process is watched for work past its bound
STACK_THREADS = 24  # at most so many threads of a hung process have their stacks taken
# One module call: 4 s, waited for on as long as a slow process is; a call still pending then
# is noted as stuck. (A process whose threads all wait for a stuck call is found hung first.)
CALL_BOUND = SCALE * 4.0 * PATIENCE
CHILD = "child"  # what a launch returns in a child forked from the process's own flow

m = None  # the module, once imported
ME = None  # the id of the scenario process this is
# Set by the exit handler registered right after the import, which runs after every handler
# registered later and just before the module's own: the interpreter exits. (Forked children
# inherit it unset; a process that does not finalise never sets it.)
EXITING = threading.Event()
# What the logging handler writes to: writing lets go of the interpreter lock, as a real
# handler's I/O does.
DEVNULL = os.open(os.devnull, os.O_WRONLY)
# Bytes with no kit header in them: a parser fed them logs warnings.
NO_HEADER = b"no kit header here"
# A relief episode's burst: one message to each of so many parsers, more than the workers of
# most machines.
BURST = 16
# The messages the callback has held for ever in this process, and whether it has forked.
HELD = []
SLOW_AT_ONCE = 16
SLOW = threading.BoundedSemaphore(SLOW_AT_ONCE)
FORKED = []
CALLBACK_LOCK = threading.Lock()


class ScenarioEnding(Exception):
    """The exception a process lets escape when its description ends it that way."""


def note(*words):
    line = (" ".join(str(w) for w in words) + "\n").encode()
    if RESULTS is None:
        os.write(1, line)
        return
    fd = os.open(RESULTS, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def block_at_exit(how):
    """Once the interpreter exits, blocks the calling thread for a while or for ever, as `how`
    says, if it is one of the module's threads or a daemon thread: the program's other threads
    have ended by then, and nothing waits for these (a daemon thread is not waited for; the
    module's threads are waited for a short time)."""
    if how == "no" or not EXITING.is_set() or not threading.current_thread().daemon:
        return
    if how == "for ever":
        threading.Event().wait()
    time.sleep(SCENARIO["block_seconds"])


def hold_while_running(device_id):
    """While the program runs: nothing, a while for every message of a relief episode's burst
    (at most SLOW_AT_ONCE of them at once), or for ever for the first messages of the process,
    as the scenario's `hold` says. (The module relieves up to 64 calls held up at once; past
    that, other work waits for them. And a loop that feeds new parsers as fast as it can, each
    message slow, would hold up ever more, each parser's channel with it.)"""
    if EXITING.is_set() or SCENARIO["hold"] == "no":
        return
    if SCENARIO["hold"] == "slow":
        if device_id.startswith("burst-") and SLOW.acquire(blocking=False):
            try:
                time.sleep(SCENARIO["hold_seconds"])
            finally:
                SLOW.release()
        return
    with CALLBACK_LOCK:
        if len(HELD) >= SCENARIO["stuck"]:
            return
        HELD.append(threading.get_ident())
    threading.Event().wait()


def fork_in_callback():
    """Forks once in each process, from inside the callback, if the scenario says so: in the
    child it returns True, and the callback returns at once, which ends the child (with 0); a
    thread of the parent waits for it and notes its status as "<process>.callback"."""
    if not SCENARIO["callback_forks"] or EXITING.is_set():
        return False
    with CALLBACK_LOCK:
        if FORKED:
            return False
        FORKED.append(os.getpid())
    pid = os.fork()
    if pid == 0:
        return True
    start = time.monotonic()
    waiter = lambda: note(f"{ME}.callback", "status",  # noqa: E731
                          wait_pid(pid, start + WAIT[-1], start + PATIENCE * WAIT[-1]))
    threading.Thread(target=waiter, daemon=True).start()
    return False


def on_message(device_id, text):
    """The message-response callback: a call into Python from the module's threads."""
    if fork_in_callback():
        return 0
    hold_while_running(device_id)
    block_at_exit(SCENARIO["callback"])
    return len(text)


class WritingHandler(logging.Handler):
    """Writes every record to /dev/null, and blocks at exit as the scenario says. It blocks
    outside its own lock: logging's shutdown at exit takes that lock, and would wait for it for
    ever, with the module or without. A handler that "raises" raises SystemExit for every record
    made off the main thread: it comes out of the module's call on a program thread (ending that
    thread, as from a plain logging call), and is reported as unraisable on the module's."""

    def handle(self, record):
        if SCENARIO["log_handler"] == "raises" and threading.current_thread() is not threading.main_thread():
            raise SystemExit(5)
        block_at_exit(SCENARIO["log_handler"])
        return super().handle(record)

    def emit(self, record):
        os.write(DEVNULL, (self.format(record) + "\n").encode())


def exit_begins():
    EXITING.set()
    time.sleep(SCENARIO["linger"])  # calls and their records go on meanwhile


def prepare(before, after):
    """A process's import of the module: handlers registered before the import, the import
    (logging set up first, as a program would), the exit mark, handlers registered after it."""
    global m
    for handler in before:
        register(handler)
    logger = logging.getLogger("do_vereva_riv")
    logger.setLevel(SCENARIO["log_level"])
    # Records reach Python; nothing is printed.
    logger.addHandler(logging.NullHandler() if SCENARIO["log_handler"] == "null" else WritingHandler())
    if SCENARIO["log_handler"] == "raises":
        # The handler's SystemExit, reported on the module's threads, is expected; nothing else is.
        default_hook = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: (None if isinstance(unraisable.exc_value, SystemExit)
                                                 else default_hook(unraisable))
    m = importlib.import_module("do_vereva_riv")
    atexit.register(exit_begins)
    if SCENARIO["callback"] is not None:
        m.set_msg_resp_callback(on_message)
    for handler in after:
        register(handler)


class Interrupted(Exception):
    """The logging handler's SystemExit, out of a module call on this thread."""


async def call(kind, state):
    """One module call of the given kind; `state` keeps what a thread reuses between calls."""
    try:
        await _call(kind, state)
    except SystemExit:
        raise Interrupted from None


async def _call(kind, state):
    if kind == "stream":
        parser = m.MessageParser("scenario", m.MsgType.Ulo)
        await parser.start_message_stream()
        parser.receive_data(FRAMES)
    elif kind == "tcp":
        await m.PyTcpClient("127.0.0.1", PORT).send_command(1, b"x")
    elif kind == "buffers":
        ulo = m.ulo
        for take in (ulo.get_afe_buffer, ulo.get_flex_buffer, ulo.get_imu_buffer, ulo.get_mag_buffer):
            take(100, True)
        await asyncio.sleep(0.001)
    elif kind == "hand":
        if state.get("client") is None:
            state["client"] = m.zorel.PyModbusClient(HAND, 115200, 1)
        await state["client"].get_finger_positions(1)
    elif kind == "ble":
        step = state.get("ble", 0)
        state["ble"] = step + 1
        await (m.ble.init_adapter, m.ble.start_scan, m.ble.stop_scan)[step % 3]()
    elif kind == "feed":
        if state.get("parser") is None:
            state["parser"] = m.MessageParser("fed", m.MsgType.Ulo)
        state["parser"].receive_data(NO_HEADER)  # logs on this thread
        await asyncio.sleep(0.001)
    elif kind == "relief":
        # A burst of messages held up in the callback as the scenario says: spares relieve the
        # workers, then end once idle.
        if state.get("parsers") is None:
            state["parsers"] = [m.MessageParser(f"burst-{i}", m.MsgType.Ulo) for i in range(BURST)]
            for parser in state["parsers"]:
                await parser.start_message_stream()
        before = ended_threads_states()
        for parser in state["parsers"]:
            parser.receive_data(FRAMES)
        await asyncio.sleep(SCALE * 0.5)
        await check_thread_states(before)
    else:
        raise ValueError(kind)


def interpreter_thread_states():
    """The interpreter's thread states, counted through the C API."""
    return len(thread_state_threads())


def _native_id_word():
    """Where a thread state keeps the native id of its thread, in words from its start: found in
    this thread's own state, where the thread's identifier and native id stand side by side (as
    CPython 3.11 to 3.13 keep them); None where they do not."""
    api = ctypes.pythonapi
    api.PyThreadState_Get.restype = ctypes.c_void_p
    words = (ctypes.c_ulong * 64).from_address(api.PyThreadState_Get())
    ident, native = threading.get_ident(), threading.get_native_id()
    return next((i + 1 for i in range(63) if words[i] == ident and words[i + 1] == native), None)


NATIVE_ID_WORD = _native_id_word()


def thread_state_threads():
    """{address: native id of its thread} of the interpreter's thread states (a state is made on
    its thread; the id is None where NATIVE_ID_WORD is)."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    found, state = {}, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while state:
        word = NATIVE_ID_WORD
        found[state] = None if word is None else ctypes.c_ulong.from_address(state + word * ctypes.sizeof(ctypes.c_ulong)).value
        state = api.PyThreadState_Next(state)
    return found


def ended_threads_states():
    """The interpreter's thread states whose thread has ended (its native id is none of the
    process's threads'), by address."""
    states = thread_state_threads()
    threads = {int(tid) for tid in os.listdir(f"/proc/{os.getpid()}/task")}
    return {state for state, tid in states.items() if tid not in threads}


async def check_thread_states(before):
    """Notes the thread states that a relief episode left behind: those whose thread has ended
    that were not so before the episode (`before`, ended_threads_states() then). A thread
    deletes its state before it ends, so one counted with its thread gone can only be one being
    deleted as it was counted (the states are walked, then the threads listed): so a state must
    be found so twice, 50 ms apart. Taken by the state's thread, this sees every state left
    behind, where a count of states against threads misses as many as there are threads
    without one, and a count against the count before the episode mistakes the threads that
    make their first state (a spare, soon after it started) or end without one for states left
    behind. Not once the interpreter exits: the module's threads that end then leave their
    states to the interpreter's end."""
    if NATIVE_ID_WORD is None:  # where a state's thread cannot be told: no more states than threads
        states, threads = interpreter_thread_states(), thread_count(os.getpid())
        if states > threads and not EXITING.is_set():
            note(ME, "states", f"{states} thread states, {threads} threads")
        return
    left = ended_threads_states() - before
    if left:
        await asyncio.sleep(0.05)
        left &= ended_threads_states()
    if left and not EXITING.is_set():
        note(ME, "states", f"{len(left)} thread states left behind by threads that ended during a relief episode")


async def calls(node, kind, loop, until):
    """Calls of one kind, once or in a loop (until `until`, or for ever when it is None);
    failures of the calls are expected (refused port, no bus, the module shut down at exit)."""
    state = {}
    while True:
        try:
            await asyncio.wait_for(call(kind, state), CALL_BOUND)
        except asyncio.TimeoutError:
            note(node, "stuck", kind, os.getpid())
            return
        except Exception:
            pass
        if not loop or (until is not None and time.monotonic() > until):
            return


def start_activity(node, act):
    until = None if act["span"] is None else time.monotonic() + act["span"]
    work = lambda: asyncio.run(calls(node, act["kind"], act["loop"], until))  # noqa: E731
    threading.Thread(target=work, daemon=act["daemon"], name=f"{act['kind']}-{node}").start()


def register(handler):
    """An `atexit` handler that awaits one call, or starts a thread of calls, at exit."""

    def at_exit():
        if handler["how"] == "await":
            try:
                asyncio.run(asyncio.wait_for(call(handler["kind"], {}), CALL_BOUND))
            except asyncio.TimeoutError:
                note(ME, "stuck", "atexit", handler["kind"], os.getpid())
            except Exception:
                pass
        else:
            try:
                start_activity(ME, {"kind": handler["kind"], "loop": True, "span": None, "daemon": True})
            except RuntimeError:  # no new thread at shutdown
                pass

    atexit.register(at_exit)


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def native_stacks(pid, path, title):
    """Appends the native stacks of the threads of `pid`, taken with gdb, to `path`, each
    stack once with the number of threads that have it. gdb attaches to each thread in turn:
    a process whose first thread has ended (a child forked from a thread whose forking thread
    returned) keeps it as a zombie, and gdb attaches to no zombie. The module's symbols come
    from SCENARIO_DEBUG_DIR, a directory of build ids, when it is set."""
    if not shutil.which("gdb"):
        return
    live = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                    live.append(tid)
    except OSError:
        pass
    command = ["gdb", "-batch", "-nx"]
    if os.environ.get("SCENARIO_DEBUG_DIR"):
        command += ["-ex", f"set debug-file-directory {os.environ['SCENARIO_DEBUG_DIR']}"]
    for tid in sorted(live, key=int)[:STACK_THREADS]:
        command += ["-ex", "echo ====\\n", "-ex", f"attach {tid}", "-ex", "bt", "-ex", "detach"]
    try:
        output = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=60).stdout if live else ""
    except subprocess.TimeoutExpired:
        output = ""
    stacks = {}
    for section in output.split("====\n")[1:]:
        # "#3  0x00007f... in f (args) from lib" or "#0  f (args) at file": the function on.
        frames = [re.sub(r"^#\d+\s+(0x[0-9a-f]+ in )?", "", line)[:160]
                  for line in section.splitlines() if line.startswith("#")]
        stacks[tuple(frames)] = stacks.get(tuple(frames), 0) + 1
    with open(path, "a") as out:
        out.write(f"==== {title}: {len(live)} live threads, {min(len(live), STACK_THREADS)} shown\n")
        for frames, count in stacks.items():
            out.write(f"-- {count} thread(s):\n")
            out.writelines(f"  {frame}\n" for frame in frames)


def hung(pid, kill):
    """What a hung process looked like (its thread count, its stacks if asked for), once
    `kill` has ended it."""
    threads = thread_count(pid)
    if STACKS:
        native_stacks(pid, STACKS, f"process {ME} found process {pid} hung ({threads} threads)")
    kill()
    return f"hung threads={threads}"


def processes():
    """{pid: (state, parent pid, session id)} of every process, from /proc."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                found[int(entry)] = (fields[0], int(fields[1]), int(fields[3]))
            except (OSError, IndexError, ValueError):
                pass
    return found


def tree_of(root):
    """`root` and its descendants (the processes it started, theirs, ...)."""
    children = {}
    for pid, (_, parent, _) in processes().items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def session_of(sid):
    """The processes of the session `sid`: a scenario's, orphans included."""
    return [pid for pid, (_, _, session) in processes().items() if session == sid]


def threads_of(pids):
    """{(pid, tid): (state, processor ticks, context switches)} of the threads of `pids`. The
    switches count every time a thread slept or was put off the processor: a thread that
    wakes now and then for a moment (a poll every few milliseconds) gains them though it may
    gain no tick, while one blocked for good gains neither."""
    found = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    switches = sum(int(line.split()[1]) for line in status if "ctxt_switches:" in line)
                found[(pid, tid)] = (fields[0], int(fields[11]) + int(fields[12]), switches)
            except (OSError, IndexError, ValueError):
                pass
    return found


def at_work(processes, window=None):
    """Whether the processes that `processes()` lists work, watched for `window` seconds: a
    thread of theirs is runnable (or in the kernel, uninterruptibly) at some look, gains
    processor time or context switches (it woke), starts or ends. A hung process does none
    of that: every thread asleep, waiting for something that never comes."""
    end = time.monotonic() + (AT_WORK_WINDOW if window is None else window)
    first = None
    while True:
        threads = threads_of(processes())
        if any(state in "RD" for state, *_ in threads.values()):
            return True
        if first is None:
            first = threads
        elif threads != first:
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.05)


def ending(pid):
    """Whether the process `pid` has no live thread left: only its ended first one, while the
    kernel tears it down (freeing its memory, on a busy machine not at once), or none, reaped
    by another process whose report of it is on its way (a fork server's)."""
    threads = threads_of([pid])
    return all(state in "ZX" for state, *_ in threads.values())


def overdue(pid, hard):
    """Past its bound, whether to wait on for the process `pid`: it is ending or at work (its
    descendants count), and its last bound, `hard`, has not passed."""
    return time.monotonic() < hard and (ending(pid) or at_work(lambda: tree_of(pid)))


def wait_pid(pid, deadline, hard):
    """The child's status, or "hung" (with its thread count) once the deadline has passed and
    the child is not at work, or the last bound has passed: the child is killed then."""
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.WIFSIGNALED(status):
                return f"signal {os.WTERMSIG(status)}"
            return f"exit {os.WEXITSTATUS(status)}"
        if time.monotonic() > deadline and not overdue(pid, hard):
            return hung(pid, lambda: (os.kill(pid, signal.SIGKILL), os.waitpid(pid, 0)))
        time.sleep(0.005)


def remaining(deadline):
    return max(0.0, deadline - time.monotonic())


def start_mp(child):
    """Starts a multiprocessing child; returns the function that waits for it and notes how it
    ended."""
    ctx = multiprocessing.get_context(child["ctx"])
    if child["origin"] == "pool":
        pool = ctx.Pool(1)
        result = pool.apply_async(run_node, (child,))

        def finish(deadline, hard):
            while True:
                try:
                    result.get(timeout=remaining(deadline))
                    outcome = "ok"
                except ScenarioEnding:
                    outcome = "raised"
                except multiprocessing.TimeoutError:
                    workers = [worker.pid for worker in pool._pool]  # the pool keeps its processes there
                    if time.monotonic() < hard and at_work(lambda: [p for w in workers for p in tree_of(w)]):
                        continue
                    outcome = "hung"
                    for pid in workers:
                        hung(pid, lambda: None)
                except Exception as error:
                    outcome = f"error {type(error).__name__}"
                break
            pool.terminate()
            pool.join()
            note(child["id"], "status", "pool", outcome)

        return finish
    process = ctx.Process(target=run_node, args=(child,))
    process.start()

    def finish(deadline, hard):
        process.join(remaining(deadline))
        while process.exitcode is None and overdue(process.pid, hard):
            process.join(0.05)
        code = process.exitcode
        if code is None:
            outcome = hung(process.pid, lambda: (process.kill(), process.join()))
        else:
            outcome = f"signal {-code}" if code < 0 else f"exit {code}"
        note(child["id"], "status", outcome)

    return finish


def launch(child, deadline, hard):
    """Launches one child: CHILD in a child forked from this flow, else the function that
    waits for the child."""
    if child["from"] == "flow":
        if child["origin"] != "fork":
            return start_mp(child)
        pid = os.fork()
        if pid == 0:
            run_node(child)
            return CHILD
        return lambda deadline, hard: note(child["id"], "status", wait_pid(pid, deadline, hard))

    launched = threading.Event()

    def from_thread():
        if child["origin"] != "fork":
            finish = start_mp(child)
            launched.set()
            finish(deadline, hard)
            return
        pid = os.fork()
        if pid == 0:
            run_node(child)  # then this thread, the child's only one, ends
            return
        launched.set()
        note(child["id"], "status", wait_pid(pid, deadline, hard))

    thread = threading.Thread(target=from_thread, daemon=child["from"] == "daemon-thread")
    thread.start()
    launched.wait(remaining(deadline))  # late handlers must not be inherited by the child

    def finish(deadline, hard):
        thread.join(remaining(hard) + SCALE * (20.0 if STACKS else 1.0))
        if thread.is_alive():
            note(child["id"], "status", "waiter-stuck")

    return finish


def body(spec):
    """A process's work: the import (if it imports the module itself), activities, children,
    late handlers, a pause, the waits."""
    start = time.monotonic()
    deadline, hard = start + WAIT[spec["depth"]], start + PATIENCE * WAIT[spec["depth"]]
    if spec["import"] == "start":
        prepare(spec["atexit_before"], spec["atexit_after"])
    early = [act for act in spec["acts"] if act["when"] == "early"]
    if spec["import"] != "late":  # else they need the module, which comes after the children
        for act in early:
            start_activity(spec["id"], act)
    waits = []
    for child in spec["children"]:
        launched = launch(child, deadline, hard)
        if launched == CHILD:
            return CHILD
        waits.append(launched)
    if spec["import"] == "late":
        prepare(spec["atexit_before"], spec["atexit_after"])
        for act in early:
            start_activity(spec["id"], act)
    for handler in spec["atexit_late"]:
        register(handler)
    for act in spec["acts"]:
        if act["when"] == "mid":
            start_activity(spec["id"], act)
    time.sleep(spec["delay"])
    for finish in waits:
        finish(deadline, hard)
    return None


def later(spec):
    time.sleep(spec["split"])
    body(spec)


def run_node(spec):
    """One process of the scenario, on the flow that runs its code."""
    global ME
    ME = spec["id"]
    note(ME, "start", os.getpid())
    if spec["split"]:
        threading.Thread(target=later, args=(spec,), daemon=spec["split_daemon"]).start()
    elif body(spec) == CHILD:
        return CHILD
    how, code = spec["ending"]
    note(ME, "end", how, code)
    if how == "exit":
        sys.exit(code)
    if how == "raise":
        raise ScenarioEnding(f"process {ME} ends by an exception")
    if how == "_exit":
        os._exit(code)
    return None


# In every fresh interpreter of the scenario: the program itself, and its re-import by
# multiprocessing in spawn and forkserver children and in the fork server.
if __name__ in ("__main__", "__mp_main__") and SCENARIO["import_at_top"]:
    prepare(SCENARIO["atexit_before"], SCENARIO["atexit_after"])

if __name__ == "__main__":
    run_node(SCENARIO["tree"])
