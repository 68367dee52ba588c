"""The log bridge, each logging configuration in its own interpreter (the bridge's
per-target cache is process-wide). The records a program sees are compared whole in
interpreters without the session's test-only limits, which the import would tell first."""
import json
import os
import subprocess

import pytest

import interpreters
from hand_support import fake_hand  # noqa: F401  (fixture)


def records_of(proc):
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


CAPTURE = """
import json, logging
class Capture(logging.Handler):
    def emit(self, r):
        print(json.dumps({"name": r.name, "levelno": r.levelno, "msg": r.getMessage(),
                          "pathname": r.pathname, "lineno": r.lineno, "args": r.args}), flush=True)
root = logging.getLogger()
root.addHandler(Capture())
"""


def test_configured_before_import(run_python):
    recs = records_of(run_python(CAPTURE + """
root.setLevel(5)
import do_vereva_riv
do_vereva_riv.get_bytes()
""", test_limits=False))
    assert recs == [
        {"name": "do_vereva_riv.python.py_mod", "levelno": 20, "msg": "do_vereva_riv version: 0.4.0",
         "pathname": "src/python/py_mod", "lineno": 44, "args": []},
        {"name": "do_vereva_riv.python.py_mod", "levelno": 20, "msg": "data len: 108",
         "pathname": "src/python/py_mod", "lineno": 155, "args": []},
    ]  # and no "Registering child module" trace record at any level


def test_first_record_fixes_the_target_level(run_python):
    # Under Python's default WARNING level the version line is the target's first record:
    # it fixes the cached filter at warn, so info records stay dropped afterwards.
    recs = records_of(run_python(CAPTURE + """
import do_vereva_riv
root.setLevel(logging.DEBUG)
do_vereva_riv.get_bytes()
print(json.dumps({"after": True}))
""", test_limits=False))
    assert recs == [{"after": True}]


def test_less_verbose_later_is_still_honoured(run_python):
    recs = records_of(run_python(CAPTURE + """
root.setLevel(logging.INFO)
import do_vereva_riv
logging.getLogger("do_vereva_riv.python.py_mod").setLevel(logging.ERROR)
do_vereva_riv.get_bytes()
""", test_limits=False))
    assert [r["msg"] for r in recs] == ["do_vereva_riv version: 0.4.0"]


def test_failing_logging_call_is_reported_not_leaked(run_python):
    # A logger whose makeRecord raises: the record is lost, the failure goes to
    # sys.unraisablehook, and the synchronous call still returns its value.
    proc = run_python("""
import logging, sys
seen = []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__ + ": " + str(u.exc_value))
logging.getLogger().setLevel(logging.INFO)
import do_vereva_riv
def broken(*a, **k):
    raise ValueError("broken makeRecord")
logging.Logger.makeRecord = broken
print(do_vereva_riv.get_bytes())
print(seen)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["hello_python", "['ValueError: broken makeRecord']"]


# A handler that raises an interrupt for one record of a synchronous call made on the program
# thread: the call's own work goes on (its record is lost) and the interrupt comes out of the
# call when it returns, as from a plain logging call; on one of the module's threads it is
# reported as any failed logging call is, and the program goes on.
INTERRUPTING_HANDLER = """
import logging, sys, threading
seen, logged = [], []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)

class Interrupting(logging.Handler):
    def emit(self, record):
        logged.append(record.getMessage())
        if record.getMessage().startswith(WHEN):
            raise INTERRUPT

logging.getLogger().setLevel(logging.INFO)
logging.getLogger().addHandler(Interrupting())
import do_vereva_riv as m
z = m.zorel
"""


def test_an_interrupt_from_a_handler_comes_out_of_the_call_that_logged(run_python, fake_hand):
    proc = run_python(f"""
WHEN, INTERRUPT = "open serial port", SystemExit(4)
{INTERRUPTING_HANDLER}
try:
    z.PyModbusClient({fake_hand.path!r}, 115200, 1)
except SystemExit as e:
    print("raised from the constructor:", e.code)
print("the port opened all the same:", logged[-1].startswith("serial port opened"))
print("unraisable:", seen)
z.PyModbusClient({fake_hand.path!r}, 115200, 1)  # not caught: the program ends with status 4
print("not reached")
""")
    assert proc.returncode == 4, proc.stderr
    assert proc.stdout.splitlines() == ["raised from the constructor: 4", "the port opened all the same: True",
                                        "unraisable: []"]
    assert "Exception ignored" not in proc.stderr


@pytest.fixture(scope="module", params=["this", "newer"], ids=["this-python", "cpython-3.13+"])
def python(request, tmp_path_factory):
    if request.param == "this":
        return interpreters.this_one()
    return interpreters.newer_or_skip(tmp_path_factory.mktemp("interpreter"))


def test_an_interrupt_held_back_keeps_its_traceback(python, fake_hand):
    # Raised from the constructor, it still shows where it was raised: the handler's emit, below
    # the logging calls that ran it. (CPython 3.12 and later keep a traceback in the exception
    # itself, where 3.11 kept it beside: both must show it.)
    code = f"""
WHEN, INTERRUPT = "serial port opened", SystemExit(4)
{INTERRUPTING_HANDLER}
import json, traceback
try:
    z.PyModbusClient({fake_hand.path!r}, 115200, 1)
except SystemExit as e:
    print(json.dumps([frame.name for frame in traceback.extract_tb(e.__traceback__)]))
"""
    proc = subprocess.run([python.executable, "-c", code], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, **python.env))
    assert proc.returncode == 0, proc.stderr
    frames = json.loads(proc.stdout)
    assert frames[0] == "<module>" and frames[-1] == "emit" and "callHandlers" in frames, frames


def test_an_interrupt_from_a_handler_on_a_module_thread_is_reported_and_the_program_goes_on(run_python, fake_hand):
    # The failed read's record is logged on one of the module's threads.
    proc = run_python(f"""
WHEN, INTERRUPT = "Error getting finger positions", KeyboardInterrupt()
{INTERRUPTING_HANDLER}
import asyncio
async def main():
    try:
        await z.PyModbusClient({fake_hand.path!r}, 115200, 9).get_finger_positions(9)
    except RuntimeError as e:
        print("failed:", str(e).split(":")[0])
asyncio.run(main())
print("unraisable:", seen)
""", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["failed: Error getting finger positions", "unraisable: ['KeyboardInterrupt']"]


def test_an_interrupt_from_a_handler_for_the_import_s_record_leaves_the_import_whole(run_python):
    # The module is made once per process: an import failed by the interrupt could never be
    # tried again. The import completes, and the interrupt is reported.
    proc = run_python(f"""
WHEN, INTERRUPT = "do_vereva_riv version", SystemExit(4)
{INTERRUPTING_HANDLER}
print("imported:", m.get_bytes(), "unraisable:", seen)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["imported: hello_python unraisable: ['SystemExit']"]
