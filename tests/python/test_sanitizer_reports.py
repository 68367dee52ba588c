"""The verdict of the sanitizer runs (scripts/lib/sanitizer_reports.py): a report that
involves src/ fails the run wherever its frame is and wherever it was written (a report file,
a test log), so does a test's report the sanitizer cut short, a failed test run and one that
ended without its summary; what lies outside src/, what a suppression took, the known reports
of code outside src/ (recognised by their whole shape: one that differs in a part is no longer
known), the runtime's notes and a side run's reports cut short are counted, and fail nothing."""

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


def tls_free(owner_state):
    """The loader frees the TLS block that thread T9, in the state given, last wrote."""
    return f"""==6==WARNING: ThreadSanitizer: data race (pid=6)
  Write of size 8 at 0x7b2000054050 by thread T5:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so+0x47e82)
    #1 free ../include/rtld-malloc.h:50 (ld-linux-x86-64.so.2+0x117b5)
    #2 __GI__dl_deallocate_tls ../elf/dl-tls.c:682 (ld-linux-x86-64.so.2+0x117b5)

  Previous write of size 1 at 0x7b2000054050 by thread T9:
    #0 dvr::own_thread_detail::Mark::~Mark() {ROOT}/src/core/utils/own_thread.cpp:54 (do_vereva_riv.abi3.so+0x3875ac)
    #1 <null> <null> (libstdc++.so.6+0xd44a2)

  Thread T9 (tid=17191, {owner_state}) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so+0x5e686)
    #1 dvr::Runtime::Runtime(unsigned long) {ROOT}/src/core/utils/runtime.cpp:125 (do_vereva_riv.abi3.so+0x38d77a)

SUMMARY: ThreadSanitizer: data race ../include/rtld-malloc.h:50 in free
"""


def socket_race(first, previous, made_by="socket_socketpair"):
    """Two threads' calls on one socket's descriptor (each a stack of frames, top first)."""
    stack = lambda frames: "".join(f"    #{i} {frame} Modules/socketmodule.c:9 (_socket.so+0x9)\n"
                                   for i, frame in enumerate(frames))
    return f"""==7==WARNING: ThreadSanitizer: data race (pid=7)
  Write of size 8 at 0x7ba000000050 by main thread:
{stack(first)}
  Previous read of size 8 at 0x7ba000000050 by thread T16:
{stack(previous)}
  Location is file descriptor 5 created by main thread at:
{stack(["socketpair", made_by])}
SUMMARY: ThreadSanitizer: data race Modules/socketmodule.c:9 in {first[1]}
"""


SELF_PIPE = socket_race(["close", "sock_close"], ["send", "sock_send_impl", "sock_call_ex"])
# What the socket module's recv wrote into a buffer, read by the module with no order between.
RECV_READ_IN_SRC = f"""==8==WARNING: ThreadSanitizer: data race (pid=8)
  Read of size 8 at 0x7b0400000010 by thread T1:
    #0 dvr::Parser::feed() {ROOT}/src/core/proto/frame_parser.cpp:40 (do_vereva_riv.abi3.so+0x1234)

  Previous write of size 64 at 0x7b0400000010 by main thread:
    #0 recv ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:6700 (libtsan.so+0x9)
    #1 sock_recv_guts Modules/socketmodule.c:3500 (_socket.so+0x9)

SUMMARY: ThreadSanitizer: data race {ROOT}/src/core/proto/frame_parser.cpp:40 in dvr::Parser::feed()
"""


def verdict(tmp_path, files, ctest_status=0, pytest_status=0, side=(), pytest_log="....\n605 passed in 76.74s (0:01:16)\n"):
    reports = tmp_path / "reports"
    (reports / "side").mkdir(parents=True)
    for i, text in enumerate(files):
        (reports / f"tsan.{i}").write_text(text)
    for i, text in enumerate(side):
        (reports / "side" / f"tsan.{i}").write_text(text)
    (tmp_path / "ctest.log").write_text("100% tests passed out of 204\n")
    (tmp_path / "pytest.log").write_text(pytest_log)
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
    # Known reports, as a test's or a side run's: counted, whatever frames of src/ they show.
    ([tls_free("finished"), SELF_PIPE], (0, 0), [tls_free("finished")], False,
     ["reports involving src/: 0", "known reports of code outside src/ (no failure): 3",
      "     2  the loader's free of a finished thread's TLS",
      "     1  asyncio's self-pipe closed while another thread wakes it"]),
    # Not the known shape in one part: the TLS's thread still runs; a send on a socket made by
    # another call than socketpair, or two sends; the socket module's frames elsewhere.
    ([tls_free("running")], (0, 0), [], True, ["reports involving src/: 1"]),
    ([socket_race(["close", "sock_close"], ["send", "sock_send_impl"], made_by="sock_initobj"),
      socket_race(["send", "sock_send_impl"], ["send", "sock_send_impl"])], (0, 0), [], False,
     ["known reports of code outside src/ (no failure): 0", "reports outside src/ (not suppressed): 2"]),
    ([RECV_READ_IN_SRC], (0, 0), [], True, ["reports involving src/: 1"]),
])
def test_verdict(tmp_path, files, statuses, side, fails, lines):
    proc = verdict(tmp_path, files, *statuses, side=side)
    assert proc.returncode == (1 if fails else 0), proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    for line in lines:
        assert any(printed.startswith(line) for printed in out), proc.stdout
    assert out[-1].startswith("tsan: FAILED" if fails else "tsan: clean")


@pytest.mark.parametrize("log, last", [
    # Cut off: the process ended early, with status 0 (a sanitizer's failed CHECK).
    ("....................... [ 81%]\n.......", "tsan: FAILED: a test run ended without its summary"),
    ("\n=== 12 deselected in 0.52s ===\n", "tsan: clean: no report involves src/, and every test passed"),
    ("\n=== no tests ran in 0.01s ===\n", "tsan: clean: no report involves src/, and every test passed"),
])
def test_a_python_run_counts_only_with_its_summary(tmp_path, log, last):
    proc = verdict(tmp_path, [], pytest_log=log)
    assert proc.stdout.splitlines()[-1] == last, proc.stdout + proc.stderr
    assert proc.returncode == (1 if "FAILED" in last else 0)
