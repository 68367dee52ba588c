"""Process scenarios: a seeded generator of process trees that use the module, the builder of
their scripts and a runner that checks how every process of each tree ends.

A scenario is drawn from its seed alone: where its processes come from (`os.fork` from a
process's flow or from a daemon or non-daemon thread, nested forks, `multiprocessing`
processes and pools of the fork, forkserver and spawn contexts), where each gets the module
(at the script's top, at its start, or only after it has launched its children, which then
import it themselves after the fork: on their first thread, or on another while that one
ends), the threads with module calls in flight in each (message streams, TCP sends to a
refused port, the kit's sample buffers, the hand against a fake, Bluetooth LE without a bus,
parsers fed bytes that log warnings, relief episodes: bursts of messages to more parsers than
the module has workers, each followed by a look for states of threads that ended; daemon or
not, one call or a loop), `atexit` handlers registered before and after the import or late,
that await a call or start calls, module threads that start only after the forking thread of a
child has ended, a message callback that may be slow, or hold up more deliveries than there
are workers for ever, while the program runs (so a child's program may end while it is held),
that may fork once in each process (the child ends when the callback returns), a logging
handler (which writes, letting go of the interpreter lock) that may raise SystemExit on every
thread but the main one, and callback and handler that may block for a while or for ever on the
module's threads and daemon threads once the interpreter exits, and how and when each process
ends. Each process must end as the same program would without the module:

- a process whose flow is the interpreter's main thread (the top one, children forked from
  such a flow, `multiprocessing` children): 0 when it returns, n for `sys.exit(n)` and
  `os._exit(n)`, 1 for an exception;
- a child forked from another thread ends when its last thread ends, without finalising: 0
  however its flow ends, but n for `os._exit(n)`;
- a pool task returns or raises to the parent's `get`;
- a child forked inside the message callback ends with 0;
- a relief episode leaves no thread state behind: no state of a thread that ended during it
  is left.

Each parent waits for its children under a bound and notes their statuses; the runner runs
each scenario's top process in a session of its own under a bound, and fails a scenario on a
status other than expected, a child noted as hung, a call noted as stuck, a process left in
the session, or a crash's text on standard error (abort, sanitizer, C++ terminate, "FATAL").

    python tests/python/process_scenarios.py --seed 1234 --count 2000 --jobs 6
    python tests/python/process_scenarios.py --seed 1234 --seconds 60
    python tests/python/process_scenarios.py --seed 1240 --count 1 --scripts 1
    python tests/python/process_scenarios.py --seed 1234 --count 500 --python newer

Scenario i of a run has the seed `seed + i`, so `--seed S --count 1` runs scenario S alone.
`--without-module` runs the scenarios against a pure-Python stand-in with the same calls and
no threads, which checks the expected statuses against the interpreter itself. `--python`
runs them under another CPython, which loads the module built here (it is abi3); `newer` picks
the newest CPython 3.13 or later installed (see interpreters.py).
"""

import argparse
import importlib.util
import concurrent.futures
import dataclasses
import json
import os
import pprint
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
HARNESS = HERE / "scenario_harness.py"
sys.path.insert(0, str(HERE))
import interpreters  # noqa: E402
from fakes.fake_hand import FakeHand  # noqa: E402
from kit_frames import compile_schemas, kit_frame, sample_frame  # noqa: E402
from scenario_harness import PATIENCE, at_work, native_stacks, processes, session_of, thread_count  # noqa: E402

KINDS = ("stream", "tcp", "buffers", "hand", "ble", "feed", "relief")
# What an inherited handler may call: the hand only in the one process that takes it, and in
# its late handlers, registered once its children are forked.
SHARED_KINDS = tuple(k for k in KINDS if k != "hand")
MAX_DEPTH = 2  # the top process, children, grandchildren
# The bounds, all times `time_scale` (the harness's too), each waited past up to PATIENCE times
# while the scenario's processes are at work (see the harness):
SCENARIO_BOUND = 40.0  # the top process's time, beyond its own 22 s wait for its children
STACKS_BOUND = 130.0  # the same when the stacks of hung processes are taken (a 70 s wait)
LEFTOVER_GRACE = 10.0  # for orphans that end on their own (a forkserver sees its client gone)
CRASH_TEXTS = ("FATAL", "Fatal Python error", "terminate called", "Sanitizer", "runtime error:",
               "Segmentation fault", "core dumped")


# ---- the generator -----------------------------------------------------------------------

def _activity(rng, kinds, bounded):
    kind = rng.choice(kinds)
    daemon = rng.random() < 0.6
    loop = rng.random() < 0.7
    # A loop ends by itself where nothing else would end it: in a non-daemon thread, and in a
    # child forked from a thread, which no finalisation ends.
    span = round(rng.uniform(0.1, 1.5), 2) if loop and (bounded or not daemon) else None
    return {"kind": kind, "daemon": daemon, "loop": loop, "span": span,
            "when": rng.choice(("early", "mid"))}


# What the message callback and the logging handler do once the interpreter exits, on the
# module's threads and on daemon threads (a program's other threads have ended by then).
BLOCKING = ("no", "a while", "for ever")
# What the message callback does while the program runs: returns at once, takes a while for
# every message of a relief episode's burst (up to 16 of them at once), or holds the first few
# messages of each process for ever (up to 20: more than there are workers on most machines).
# Either stays within the 64 calls held up at once that the module relieves.
HOLDING = ("no", "slow", "stuck")


def _handlers(rng, kinds, most):
    return [{"kind": rng.choice(kinds), "how": rng.choice(("await", "start"))}
            for _ in range(rng.choice(range(most + 1)))]


def _ending(rng, exits, split):
    """How a process ends: (how, code) for the script, and the status to expect. A split
    process's flow ends before its work, so not by `os._exit`, which would end that too."""
    how = rng.choice(("return", "exit", "raise", "_exit") if exits != "pool" else ("return", "raise"))
    code = rng.choice((0, 1, 3, 7, 42)) if how in ("exit", "_exit") else None
    if split and how == "_exit":
        how = "exit"
    if exits == "pool":
        return [how, code], "pool " + ("ok" if how == "return" else "raised")
    if how == "_exit":
        return [how, code], f"exit {code}"
    if exits == "thread":  # its last thread ends: no finalisation, status 0 however it ended
        return [how, code], "exit 0"
    return [how, code], f"exit {code if how == 'exit' else int(how == 'raise')}"


class _Draw:
    """The random choices of one scenario, from its seed alone."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.hand_free = self.rng.random() < 0.5  # at most one process talks to the fake hand
        self.at_top = self.rng.random() < 0.2  # every fresh interpreter imports at the script's top

    def node(self, node_id, depth, origin, exits, fresh, imports, script_done=False):
        """`imports`: whether the process imports the module itself (a fresh interpreter, or a
        child forked before its parent imported it), not at the script's top."""
        rng = self.rng
        bounded = exits == "thread"
        # The module's threads start, after a pause, on another thread of the process while its
        # flow ends at once: above all in a child forked from a thread, whose flow is its
        # forking thread. Not in a pool's task, whose worker outlives it.
        split = None
        if exits != "pool" and rng.random() < (0.5 if exits == "thread" else 0.15):
            split = round(rng.uniform(0.05, 0.6), 2)
        hand_here = self.hand_free and rng.random() < 0.5
        kinds = [k for k in KINDS if k != "hand" or hand_here]
        if hand_here:
            self.hand_free = False
        acts = [_activity(rng, kinds, bounded) for _ in range(rng.choice((0, 1, 1, 2, 2, 3)))]
        spec = {
            "id": node_id, "depth": depth, **origin, "exits": exits, "fresh": fresh,
            # Where the process imports the module: None (it has it from the script's top or
            # from its parent by the fork), at the start of its work, or late: once it has
            # launched its children, which then have to import it themselves. Its work runs on
            # its flow, or on another thread when it is split.
            "import": rng.choice(("start", "start", "late")) if imports else None,
            "split": split,
            # Elsewhere the process's exit must wait for the thread that waits for its children.
            "split_daemon": exits == "thread" and rng.random() < 0.5,
            "acts": acts,
            "atexit_before": _handlers(rng, SHARED_KINDS, 1) if imports else [],
            "atexit_after": _handlers(rng, SHARED_KINDS, 2) if imports else [],
            "atexit_late": _handlers(rng, kinds, 1),
            "delay": round(rng.uniform(0.0, 0.6), 2),
            "children": [],
        }
        spec["ending"], spec["expect"] = _ending(rng, exits, split)
        if depth < MAX_DEPTH and exits != "pool":
            count = rng.choices((0, 1, 2), (0.2, 0.5, 0.3) if depth == 0 else (0.55, 0.35, 0.1))[0]
            children = [self.child(f"{node_id}.{i + 1}", depth + 1, exits, split, script_done or bool(split),
                                   spec["import"] == "late")
                        for i in range(count)]
            # os.fork children first: a plain fork copies multiprocessing's list of children,
            # and the copy's exit would then wait for children that are not its own.
            spec["children"] = sorted(children, key=lambda c: c["origin"] != "fork")
        return spec

    def child(self, node_id, depth, parent_exits, parent_split, script_done, parent_late):
        """A child: `script_done` when its parent launches it once the top script may have run
        to its end (its parent's or an ancestor's work came after its flow ended). The script's
        file name is gone from `__main__` then, and the spawn and forkserver contexts cannot
        start a process, with or without the module. `parent_late`: its parent imports the
        module only after launching it."""
        rng = self.rng
        origin = rng.choices(("fork", "mp", "pool"), (0.55, 0.3, 0.15))[0]
        where = rng.choice(("flow", "thread", "daemon-thread")) if origin != "pool" else "flow"
        ctx = None
        if origin != "fork":
            ctx = "fork" if script_done else rng.choice(("fork", "forkserver", "spawn"))
        if origin == "pool":
            exits = "pool"
        elif origin == "mp":
            exits = "main"  # multiprocessing's bootstrap turns the ending into the exit code
        elif where == "flow" and not parent_split:
            exits = parent_exits  # same flow as the parent's
        else:
            exits = "thread"
        fresh = ctx in ("forkserver", "spawn")
        imports = not self.at_top and (fresh or parent_late)
        return self.node(node_id, depth, {"origin": origin, "from": where, "ctx": ctx}, exits, fresh, imports,
                         script_done and not fresh)


def generate(seed):
    """The scenario of one seed: a dict the script embeds, with the expected statuses."""
    draw = _Draw(seed)
    rng = draw.rng
    at_top = draw.at_top
    scenario = {
        "seed": seed,
        "import_at_top": at_top,
        "log_level": rng.choice(("CRITICAL", "WARNING", "DEBUG")),
        # The message callback, when one is set, and the logging handler ("null" lets go of
        # nothing; "writes" writes every record to /dev/null, letting go of the interpreter
        # lock), each blocking once the interpreter exits as BLOCKING says.
        "callback": rng.choice((None, *BLOCKING)),
        "log_handler": rng.choice(("null", *BLOCKING, "raises")),
        "block_seconds": round(rng.uniform(0.2, 2.5), 2),  # "a while"
        # While the program runs, when a callback is set: "slow" takes hold_seconds a message of
        # a relief episode's burst, "stuck" holds the first `stuck` messages of each process for
        # ever; and whether the callback forks once in each process.
        "hold": rng.choice(HOLDING),
        "hold_seconds": round(rng.uniform(0.005, 0.2), 3),
        "stuck": rng.randint(1, 20),
        "callback_forks": rng.random() < 0.25,
        # How long the exit handler that marks the exit lingers, while calls and records go on.
        "linger": round(rng.uniform(0.0, 0.3), 2),
        "atexit_before": _handlers(rng, SHARED_KINDS, 1) if at_top else [],
        "atexit_after": _handlers(rng, SHARED_KINDS, 2) if at_top else [],
    }
    scenario["tree"] = draw.node("0", 0, {"origin": "root", "from": None, "ctx": None}, "main", not at_top,
                                 not at_top)
    _no_inherited_fork_server(scenario["tree"], False)
    return scenario


# Shapes of scenario that hung once, which every regular sample runs (kept_seeds): two threads
# of a process forking at once (a thread's fork beside the message callback's, or beside a
# multiprocessing fork), in children whose parent runs relief and Bluetooth LE loops.
def _loops_beside(node):
    acts = {(a["kind"], a["daemon"], a["loop"]) for a in node["acts"]}
    return {("relief", True, True), ("ble", True, True)} <= acts


def _split_forker(node):
    """A split child of a daemon thread that forks again from a daemon thread and by a
    multiprocessing fork Process."""
    kinds = {(c["origin"], c["from"], c["ctx"]) for c in node["children"]}
    return (node["origin"] == "fork" and node["from"] == "daemon-thread" and node["split"] is not None
            and ("fork", "daemon-thread", None) in kinds and any(o == "mp" and x == "fork" for o, _, x in kinds))


KEPT_SHAPES = {
    "a split child of a daemon thread forking again from a daemon thread and by multiprocessing, "
    "beside relief and BLE loops, its callback blocking for ever at exit": (
        672104608, lambda sc: sc["callback"] == "for ever" and _loops_beside(sc["tree"])
        and any(_split_forker(c) for c in sc["tree"]["children"])),
    "a child forked from a thread while the callback forks, beside relief and BLE loops": (
        659823158, lambda sc: sc["callback"] is not None and sc["callback_forks"] and _loops_beside(sc["tree"])
        and any(c["origin"] == "fork" and c["from"] != "flow" for c in sc["tree"]["children"])),
}


def kept_seeds():
    """The seed of each of KEPT_SHAPES, or None where the generator no longer draws that shape
    from it (such shapes are rare: a seed that draws one is found by a search of millions)."""
    return {shape: seed if has_shape(generate(seed)) else None for shape, (seed, has_shape) in KEPT_SHAPES.items()}


def _no_inherited_fork_server(node, inherited):
    """multiprocessing keeps the fork server it started across a plain fork, and the copy
    cannot use it (it waits for a process that is not its child): a process that got one so
    spawns instead. `inherited` says whether `node` got one; its children, in the order they
    are launched, get one once it has launched a forkserver child."""
    started = inherited and not node["fresh"]
    for child in node["children"]:
        if child["ctx"] == "forkserver" and started:
            child["ctx"] = "spawn"
        _no_inherited_fork_server(child, started)
        started = started or child["ctx"] == "forkserver"


def nodes(tree):
    yield tree
    for child in tree["children"]:
        yield from nodes(child)


def uses_hand(scenario):
    return any(act["kind"] == "hand" for node in nodes(scenario["tree"])
               for act in node["acts"] + node["atexit_late"])


def describe(scenario):
    """The scenario in a few lines: one per process."""
    blocking = lambda how: "" if how == "no" else f", blocks {how} at exit"  # noqa: E731
    callback = "unset"
    if scenario["callback"] is not None:
        callback = ("set" + {"no": "", "slow": f", takes {scenario['hold_seconds']}s a burst's message",
                             "stuck": f", holds the first {scenario['stuck']} messages for ever"}[scenario["hold"]]
                    + (", forks once" if scenario["callback_forks"] else "") + blocking(scenario["callback"]))
    handler = {"null": "null", "raises": "raises SystemExit off the main thread"}.get(
        scenario["log_handler"], "writes" + blocking(scenario["log_handler"]))
    lines = [f"seed {scenario['seed']}: import {'at the top' if scenario['import_at_top'] else 'in each process'}, "
             f"logs {scenario['log_level']} (handler {handler}), callback {callback}"
             + (f", a while is {scenario['block_seconds']}s" if "a while" in (scenario["callback"], scenario["log_handler"])
                else "")
             + (f", exit lingers {scenario['linger']}s" if scenario["linger"] else "")
             + "".join(f", top atexit {w} import: {_handler_text(scenario['atexit_' + w])}"
                       for w in ("before", "after") if scenario["atexit_" + w])]
    for node in nodes(scenario["tree"]):
        origin = {"root": "top", "fork": f"os.fork from {node['from']}",
                  "mp": f"mp {node['ctx']} Process from {node['from']}",
                  "pool": f"mp {node['ctx']} Pool"}[node["origin"]]
        parts = [f"{'  ' * node['depth']}{node['id']} {origin} ({node['exits']})"]
        if node["import"]:
            where = "another thread" if node["split"] else "its flow"
            parts.append(f"imports the module {'after launching its children' if node['import'] == 'late' else 'first'}"
                         f" on {where}")
        for which in ("before", "after", "late"):
            if node["atexit_" + which]:
                parts.append(f"atexit {which}: {_handler_text(node['atexit_' + which])}")
        if node["acts"]:
            parts.append("threads: " + ", ".join(map(_activity_text, node["acts"])))
        if node["split"]:
            parts.append(f"work on a {'daemon ' if node['split_daemon'] else ''}thread after {node['split']}s, "
                         f"then {node['delay']}s")
        how, code = node["ending"]
        when = "its flow then" if node["split"] else f"after {node['delay']}s"
        parts.append(f"{when} {how}{'' if code is None else f'({code})'} -> {node['expect']}")
        lines.append("; ".join(parts))
    return "\n".join(lines)


def _activity_text(act):
    runs = "once"
    if act["loop"]:
        runs = "loop " + ("for ever" if act["span"] is None else f"{act['span']}s")
    return f"{act['kind']} {'daemon' if act['daemon'] else 'non-daemon'} {runs} {act['when']}"


def _handler_text(handlers):
    return ", ".join(f"{h['how']} {h['kind']}" for h in handlers)


# ---- the script ---------------------------------------------------------------------------

def build_script(scenario, frames, hand, port):
    """The scenario's program: its description and constants, then the harness."""
    return (f"# Process scenario {scenario['seed']}, made by process_scenarios.py:\n"
            + "".join(f"#   {line}\n" for line in describe(scenario).splitlines())
            + f"SCENARIO = {pprint.pformat(scenario, width=100, sort_dicts=False)}\n"
            + f"FRAMES = {frames!r}\nHAND = {hand!r}\nPORT = {port}\n\n"
            + HARNESS.read_text())


def scenario_frames(workdir):
    """A kit message for the callback and a sample for each of the four buffers, as frames."""
    Path(workdir).mkdir(parents=True, exist_ok=True)
    ulo_pb2 = compile_schemas(Path(workdir))[0]
    dongle = ulo_pb2.DongleApp(msg_id=7)
    return kit_frame(dongle.SerializeToString(), source=2, destination=1) + sample_frame(ulo_pb2)


# Stands in for the module with `--without-module`: the same calls, no threads of its own.
STAND_IN = '''"""A stand-in for the module: the calls of the process scenarios, in pure Python."""
import asyncio
import types


async def _pause(*_, fail=False):
    await asyncio.sleep(0.001)
    if fail:
        raise RuntimeError("the stand-in refuses")


async def _refused(*_):
    await _pause(fail=True)


class MsgType:
    Ulo = 1


class MessageParser:
    def __init__(self, *_):
        self.start_message_stream = _pause

    def receive_data(self, data):
        pass


class PyTcpClient:
    def __init__(self, *_):
        self.send_command = _refused


class _Hand:
    def __init__(self, *_):
        self.get_finger_positions = _pause


def set_msg_resp_callback(callback):
    pass


ulo = types.SimpleNamespace(**{f"get_{b}_buffer": (lambda take, clean: []) for b in ("afe", "flex", "imu", "mag")})
zorel = types.SimpleNamespace(PyModbusClient=_Hand)
ble = types.SimpleNamespace(init_adapter=_pause, start_scan=_pause, stop_scan=_pause)
'''


# ---- the runner ---------------------------------------------------------------------------

def _build_id(path):
    try:
        notes = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return found.group(1) if found else None


def debug_dir(workdir):
    """A directory of build ids for gdb that holds the module's symbols: the installed module
    is stripped, the one in the build tree it came from is not. None when there is none."""
    spec = importlib.util.find_spec("do_vereva_riv")
    build_id = spec and spec.origin and _build_id(spec.origin)
    if not build_id:
        return None
    for candidate in sorted(HERE.parents[1].glob("build/*/do_vereva_riv*.so")):
        if _build_id(candidate) == build_id:
            link = Path(workdir) / "debug" / ".build-id" / build_id[:2] / f"{build_id[2:]}.debug"
            link.parent.mkdir(parents=True, exist_ok=True)
            link.unlink(missing_ok=True)
            link.symlink_to(candidate.resolve())
            return Path(workdir) / "debug"
    return None


def session_processes(sid):
    """{pid: (state, thread count, command line)} of the processes of a session, zombies left
    out (they are gone, only not yet reaped)."""
    found = {}
    for pid, (state, _, session) in processes().items():
        if session != sid or state == "Z":
            continue
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        found[pid] = (state, thread_count(pid), command.strip())
    return found


def kill_session(sid, stacks=None):
    """Kills what is left of a session, one process at a time, by id (all of them were started
    by the scenario), after taking their stacks into the file `stacks`; returns what was found."""
    left = session_processes(sid)
    for pid, (state, threads, command) in left.items():
        if stacks:
            native_stacks(pid, stacks, f"the runner found process {pid} left ({threads} threads): {command[:100]}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


@dataclasses.dataclass
class Outcome:
    seed: int
    description: str
    problems: list
    stderr: str
    script: str
    seconds: float
    stacks: str = ""  # of the processes found hung or left, when taken

    @property
    def classes(self):
        return sorted({problem.split(":")[0] for problem in self.problems})


def check(scenario, returncode, notes, stderr):
    """What went wrong, as "class: detail" texts."""
    problems = []
    tree = scenario["tree"]
    if returncode is None:
        problems.append("timeout: the top process ran past its bound")
    elif returncode < 0:
        problems.append(f"signal {-returncode}: top process {tree['id']}, expected {tree['expect']}")
    elif f"exit {returncode}" != tree["expect"]:
        problems.append(f"status: top process {tree['id']} exit {returncode}, expected {tree['expect']}")
    statuses = {}
    for line in notes:
        words = line.split()
        if len(words) >= 2 and words[0].endswith(".callback") and words[1] == "status":
            if words[2:] != ["exit", "0"]:
                problems.append(f"callback fork: the child forked in process {words[0]} {' '.join(words[2:])}, "
                                "expected exit 0")
        elif len(words) >= 2 and words[1] == "status":
            statuses[words[0]] = " ".join(words[2:])
        elif len(words) >= 2 and words[1] == "stuck":
            problems.append(f"stuck call: {line}")
        elif len(words) >= 2 and words[1] == "states":
            problems.append(f"thread states: {line}")
    for node in list(nodes(tree))[1:]:
        seen = statuses.get(node["id"])
        if seen == node["expect"]:
            continue
        if seen is None:
            problems.append(f"no status: process {node['id']} (its parent did not report), expected {node['expect']}")
        elif seen.startswith("hung") or seen.endswith("hung") or seen == "waiter-stuck":
            problems.append(f"hung: process {node['id']} {seen}, expected {node['expect']}")
        elif seen.startswith("signal"):
            problems.append(f"{seen}: process {node['id']}, expected {node['expect']}")
        else:
            problems.append(f"status: process {node['id']} {seen}, expected {node['expect']}")
    for text in CRASH_TEXTS:
        if text in stderr:
            problems.append(f"crash text: {text!r} on standard error")
    # Tracebacks end with the exception's line; only the scenario's own endings are expected.
    # The processes of a scenario share one standard error, and the interpreter writes an
    # exception's line in pieces (its type, ": ", its text, the newline), so two processes
    # ending at once can interleave theirs ("ScenarioEndingScenarioEnding: ... : "). Each
    # traceback is matched by its type name, then, written in one piece, not by a whole line;
    # a traceback cut short (a process killed while it printed) still counts.
    unexpected = [line for line in stderr.splitlines()
                  if (re.match(r"(\w+\.)*\w*(Error|Exception|Panic|Crashed)(:|$)", line)
                      and "ScenarioEnding" not in line) or line.startswith("Exception ignored")]
    endings = len(re.findall(r"ScenarioEnding(?!\()", stderr))  # not the `raise ScenarioEnding(...)` line
    if unexpected or stderr.count("Traceback (most recent call last)") > endings:
        problems.append(f"error text: {(unexpected or ['a traceback'])[0]}")
    return problems


class Runner:
    """Runs scenarios, each in a fresh process tree, with what they need: the kit frames, a
    port that refuses connections, a bus address with no bus, a fake hand per scenario that
    uses one."""

    def __init__(self, workdir, without_module=False, stacks=False, time_scale=1.0, interpreter=None):
        """`interpreter`: the one that runs the scenarios (interpreters.py), this one by default."""
        self.workdir = Path(workdir)
        interpreter = interpreter or interpreters.this_one()
        self.python = interpreter.executable
        self.stacks = stacks
        self.scale = time_scale
        self.frames = scenario_frames(self.workdir / "pb2")
        self._refusing = socket.socket()  # bound, never listening: connections are refused
        self._refusing.bind(("127.0.0.1", 0))
        self.port = self._refusing.getsockname()[1]
        # Spares end 0.2 s after a relief episode (not 5 s), so that a scenario's episodes see them
        # end and give back their thread states.
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.workdir / 'no-bus'}",
                        PYTHONFAULTHANDLER="1", SCENARIO_TIME_SCALE=str(time_scale),
                        DO_VEREVA_RIV_TEST_SPARE_IDLE_MS="200", **interpreter.env)
        symbols = debug_dir(self.workdir) if stacks and not without_module else None
        if symbols:
            self.env["SCENARIO_DEBUG_DIR"] = str(symbols)
        if without_module:
            stand_in = self.workdir / "stand-in"
            stand_in.mkdir(exist_ok=True)
            (stand_in / "do_vereva_riv.py").write_text(STAND_IN)
            self.env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(stand_in), self.env.get("PYTHONPATH")]))

    def close(self):
        self._refusing.close()

    def script(self, scenario, hand="/nonexistent/hand"):
        return build_script(scenario, self.frames, hand, self.port)

    def _overdue(self, sid, hard):
        """Past a bound, whether to wait on for the scenario's session: it is at work and its
        last bound, `hard`, has not passed."""
        return time.monotonic() < hard and at_work(lambda: session_of(sid), self.scale * 0.5)

    def run(self, seed):
        scenario = generate(seed)
        hand = FakeHand().start() if uses_hand(scenario) else None
        try:
            return self._run(scenario, hand.path if hand else "/nonexistent/hand")
        finally:
            if hand:
                hand.stop()

    def _run(self, scenario, hand_path):
        seed = scenario["seed"]
        base = self.workdir / f"s{seed}"
        script = self.script(scenario, hand_path)
        Path(f"{base}.py").write_text(script)
        results = Path(f"{base}.notes")
        stacks = Path(f"{base}.stacks") if self.stacks else None
        for stale in (results, stacks):  # of an earlier run of the same seed
            if stale:
                stale.unlink(missing_ok=True)
        env = dict(self.env, SCENARIO_RESULTS=str(results))
        if stacks:
            env["SCENARIO_STACKS"] = str(stacks)
        started = time.monotonic()
        # Files, not pipes: a process left behind must not hold the runner's reads.
        with open(f"{base}.out", "wb") as out, open(f"{base}.err", "wb") as err:
            top = subprocess.Popen([self.python, f"{base}.py"], stdout=out, stderr=err, env=env,
                                   cwd=self.workdir, start_new_session=True)
            bound = self.scale * (STACKS_BOUND if self.stacks else SCENARIO_BOUND)
            returncode = None
            while returncode is None:
                try:
                    returncode = top.wait(max(0.0, started + bound - time.monotonic()))
                except subprocess.TimeoutExpired:
                    if not self._overdue(top.pid, started + PATIENCE * bound):
                        break
        if returncode is None:
            left = kill_session(top.pid, stacks)
            top.wait()
        else:
            grace = self.scale * LEFTOVER_GRACE
            ended = time.monotonic()
            while session_processes(top.pid) and (time.monotonic() < ended + grace
                                                  or self._overdue(top.pid, ended + PATIENCE * grace)):
                time.sleep(0.05)
            left = kill_session(top.pid, stacks)
        seconds = time.monotonic() - started
        stderr = Path(f"{base}.err").read_text(errors="replace")
        notes = results.read_text().splitlines() if results.exists() else []
        problems = check(scenario, returncode, notes, stderr)
        for pid, (state, threads, command) in sorted(left.items()):
            problems.append(f"left behind: pid {pid} ({state}, {threads} threads) {command[:120]}")
        outcome = Outcome(seed, describe(scenario), problems, stderr, script, seconds,
                          stacks.read_text(errors="replace") if stacks and stacks.exists() else "")
        if not problems:
            for suffix in (".py", ".notes", ".out", ".err", ".stacks"):
                Path(f"{base}{suffix}").unlink(missing_ok=True)
        return outcome


@dataclasses.dataclass
class Summary:
    base_seed: int
    jobs: int
    outcomes: list
    seconds: float

    @property
    def failures(self):
        return [o for o in self.outcomes if o.problems]

    def headline(self):
        return (f"process scenarios: base seed {self.base_seed}, {self.jobs} jobs: ran {len(self.outcomes)}, "
                f"passed {len(self.outcomes) - len(self.failures)}, failed {len(self.failures)} "
                f"in {self.seconds:.1f} s")

    def report(self, full=10, scripts=0):
        """The headline, the count of each class of failure, then `full` failures in full,
        the first `scripts` of them with their script."""
        lines = [self.headline()]
        classes = {}
        for outcome in self.failures:
            key = " + ".join(outcome.classes)
            classes.setdefault(key, []).append(outcome.seed)
        for key, seeds in sorted(classes.items(), key=lambda item: -len(item[1])):
            lines.append(f"  {len(seeds):5d}  {key}  (seeds {', '.join(map(str, seeds[:8]))}{' ...' if len(seeds) > 8 else ''})")
        for i, outcome in enumerate(self.failures):
            if i >= full:
                lines.append(f"... and {len(self.failures) - full} more failures")
                break
            lines.append(f"\n--- seed {outcome.seed} failed ({outcome.seconds:.1f} s); run it alone with --seed {outcome.seed} --count 1")
            lines.append(outcome.description)
            lines.extend(f"  * {problem}" for problem in outcome.problems)
            tail = outcome.stderr.strip().splitlines()[-15:]
            if tail:
                lines.append("  standard error, last lines:")
                lines.extend(f"    | {line}" for line in tail)
            if i < scripts:
                lines.append("  script:")
                lines.extend(f"    {line}" for line in outcome.script.splitlines())
                if outcome.stacks:
                    lines.append("  stacks of the processes found hung or left:")
                    lines.extend(f"    {line}" for line in outcome.stacks.splitlines())
        return "\n".join(lines)


def run_many(base_seed, count=None, seconds=None, jobs=2, without_module=False, workdir=None, progress=None,
             stacks=False, time_scale=1.0, interpreter=None, first=()):
    """Runs the scenarios of the seeds `first`, then `base_seed`, `base_seed + 1`, ... on `jobs`
    workers, `count` of the latter or as many as start within `seconds`."""
    assert count is not None or seconds is not None
    own_dir = None
    if workdir is None:
        own_dir = tempfile.TemporaryDirectory(prefix="process-scenarios-")
        workdir = own_dir.name
    runner = Runner(workdir, without_module, stacks, time_scale, interpreter)
    started = time.monotonic()
    outcomes = []
    lock = threading.Lock()
    next_seed = [base_seed]
    firsts = list(first)

    def take():
        with lock:
            if firsts:
                return firsts.pop(0)
            if count is not None and next_seed[0] - base_seed >= count:
                return None
            if seconds is not None and time.monotonic() - started > seconds:
                return None
            seed = next_seed[0]
            next_seed[0] += 1
            return seed

    def worker():
        while (seed := take()) is not None:
            outcome = runner.run(seed)
            with lock:
                outcomes.append(outcome)
                if progress:
                    progress(outcome, len(outcomes))

    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for future in [pool.submit(worker) for _ in range(jobs)]:
                future.result()
    finally:
        runner.close()
        if own_dir:
            own_dir.cleanup()
    outcomes.sort(key=lambda o: o.seed)
    return Summary(base_seed, jobs, outcomes, time.monotonic() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None, help="the first scenario's seed (random when left out)")
    parser.add_argument("--count", type=int, default=None, help="how many scenarios")
    parser.add_argument("--seconds", type=float, default=None, help="start scenarios for this long")
    parser.add_argument("--jobs", type=int, default=2, help="scenarios run at the same time")
    parser.add_argument("--without-module", action="store_true",
                        help="run against a pure-Python stand-in: checks the expected statuses")
    parser.add_argument("--keep", metavar="DIR", help="keep the failing scenarios' files (script, notes, output) there")
    parser.add_argument("--full", type=int, default=10, help="failures shown in full")
    parser.add_argument("--scripts", type=int, default=0, help="failures shown with their script")
    parser.add_argument("--json", metavar="FILE", help="write every outcome there")
    parser.add_argument("--describe", action="store_true", help="only print the scenarios")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="every bound this many times longer (a slow machine, a sanitizer)")
    parser.add_argument("--stacks", action="store_true",
                        help="take the native stacks of hung or left processes with gdb (and wait longer)")
    parser.add_argument("--kept", action="store_true",
                        help="first run a scenario of each shape that hung once (KEPT_SHAPES), as the tests' samples do")
    parser.add_argument("--python", metavar="EXE",
                        help="run the scenarios under this CPython, which loads the module built here; "
                             "'newer' picks the newest CPython 3.13 or later installed")
    args = parser.parse_args()
    seed = random.SystemRandom().randrange(1 << 31) if args.seed is None else args.seed
    if args.describe:
        for i in range(args.count or 1):
            print(describe(generate(seed + i)), end="\n\n")
        return 0
    if args.count is None and args.seconds is None:
        args.count = 100
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    interpreter = None
    if args.python:
        module_dir = interpreters.module_dir(tempfile.mkdtemp(prefix="process-scenarios-module-"))
        if args.python == "newer":
            interpreter = interpreters.newer_cpython(module_dir)
            if interpreter is None:
                parser.error(interpreters.NOT_FOUND)
        else:
            interpreter = interpreters.Interpreter(args.python, None, {"PYTHONPATH": str(module_dir)})
    print(f"process scenarios: base seed {seed}"
          + (f", under {interpreter.executable}" if interpreter else ""), flush=True)

    def progress(outcome, done):
        if outcome.problems:
            print(f"  seed {outcome.seed}: {' + '.join(outcome.classes)}", flush=True)
        elif done % 100 == 0:
            print(f"  {done} done", flush=True)

    first = [s for s in kept_seeds().values() if s is not None] if args.kept else []
    summary = run_many(seed, args.count, args.seconds, args.jobs, args.without_module, args.keep, progress,
                       args.stacks, args.time_scale, interpreter, first)
    print(summary.report(args.full, args.scripts))
    if args.json:
        Path(args.json).write_text(json.dumps([dataclasses.asdict(o) | {"classes": o.classes} for o in summary.outcomes]))
    return 1 if summary.failures else 0


if __name__ == "__main__":
    sys.exit(main())
