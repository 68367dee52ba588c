"""The verdict of the sanitizer runs (scripts/lib/sanitizer_reports.py): a report that
involves src/ fails the run wherever its frame is and wherever it was written (a report file,
a test log), so does a test's report the sanitizer cut short and a failed test run; what lies
outside src/, what a suppression took, the runtime's notes and a side run's reports cut short
are counted, and fail nothing."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "lib", "sanitizer_reports.py")

RACE_IN_SRC = f"""==1==WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b0400000010 by thread T1:
    #0 dvr::Ring::push() {ROOT}/src/core/utils/ring.hpp:40 (do_vereva_riv.abi3.so+0x1234)
SUMMARY: ThreadSanitizer: data race {ROOT}/src/core/utils/ring.hpp:40 in dvr::Ring::push()
"""
RACE_IN_THE_INTERPRETER = """==2==WARNING: ThreadSanitizer: data race (pid=2)
    #0 sock_send Modules/socketmodule.c:4100 (_socket.so+0x99)
SUMMARY: ThreadSanitizer: data race Modules/socketmodule.c:4100 in sock_send
ThreadSanitizer: Matched 1 suppressions (pid=2):
3 race:socketmodule.c
"""
LEAK_IN_SRC = f"""==3==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x7f in operator new(unsigned long)
    #1 0x55 in dvr::make_job() {ROOT}/src/core/utils/events.cpp:12
SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).
"""
UB_IN_SRC = """src/core/crc.cpp:31:20: runtime error: left shift of negative value -1
    #0 0x7f in dvr::crc16 src/core/crc.cpp:31
SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/core/crc.cpp:31:20 in
"""
CUT_SHORT = """==4==ERROR: ThreadSanitizer: SEGV on unknown address 0x00000000df90 (pc 0x7f bp 0x7f sp 0x7f T4)
==4==The signal is caused by a READ memory access.
"""
NOTE = "==5==ThreadSanitizer: dup thread with used id 0x7f27dd7f76c0\n"


def verdict(tmp_path, files, ctest_status=0, pytest_status=0, side=()):
    reports = tmp_path / "reports"
    (reports / "side").mkdir(parents=True)
    for i, text in enumerate(files):
        (reports / f"tsan.{i}").write_text(text)
    for i, text in enumerate(side):
        (reports / "side" / f"tsan.{i}").write_text(text)
    (tmp_path / "ctest.log").write_text("100% tests passed out of 204\n")
    (tmp_path / "pytest.log").write_text("....\n605 passed in 76.74s (0:01:16)\n")
    return subprocess.run(
        [sys.executable, SCRIPT, "--name", "tsan", "--root", ROOT, "--reports", str(reports),
         "--side", str(reports / "side"),
         "--ctest", f"{tmp_path / 'ctest.log'}:{ctest_status}", "--pytest", f"{tmp_path / 'pytest.log'}:{pytest_status}"],
        capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("files, statuses, side, fails, lines", [
    ([RACE_IN_THE_INTERPRETER, NOTE], (0, 0), [], False,
     ["reports involving src/: 0", "reports outside src/ (not suppressed): 1",
      "suppressed by race:socketmodule.c: 3", "     1  ThreadSanitizer: dup thread with used id 0x..."]),
    ([RACE_IN_THE_INTERPRETER + RACE_IN_SRC], (0, 0), [], True, ["reports involving src/: 1"]),
    ([LEAK_IN_SRC, UB_IN_SRC], (0, 0), [], True, ["reports involving src/: 2"]),
    ([CUT_SHORT], (0, 0), [], True, ["reports cut short, that name no frame in src/: 1"]),
    # A side run's report cut short fails nothing; one there that involves src/ does.
    ([], (0, 0), [CUT_SHORT], False, ["reports cut short, that name no frame in src/: 0"]),
    ([], (0, 0), [CUT_SHORT, UB_IN_SRC], True, ["reports involving src/: 1"]),
    # UBSan's reports as the test logs hold them (it printed them on standard error).
    ([f"....\n{UB_IN_SRC}F\n1 failed, 3 passed"], (0, 1), [], True, ["reports involving src/: 1"]),
    ([], (0, 1), [], True, ["Python tests: 605 passed in 76.74s (0:01:16)", "tsan: FAILED: Python tests failed"]),
    ([], (8, 0), [], True, ["C++ tests (ctest.log): 100% tests passed out of 204", "tsan: FAILED: C++ tests failed"]),
])
def test_verdict(tmp_path, files, statuses, side, fails, lines):
    proc = verdict(tmp_path, files, *statuses, side=side)
    assert proc.returncode == (1 if fails else 0), proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    for line in lines:
        assert any(printed.startswith(line) for printed in out), proc.stdout
    assert out[-1].startswith("tsan: FAILED" if fails else "tsan: clean")
