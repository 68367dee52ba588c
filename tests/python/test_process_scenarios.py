"""Process life under generated scenarios (see process_scenarios.py): forks from any thread,
nested forks, multiprocessing's three contexts, threads with module calls in flight, `atexit`
handlers around the import, and every way a process can end. Every process must end as the
same program ends without the module, with nothing left behind and no crash on standard error.

Each run draws new scenarios: the base seed is random unless DVR_SCENARIO_SEED sets it, and is
printed with the count reached, so that a failure reproduces with
`python tests/python/process_scenarios.py --seed <seed> --count 1`. A run starts scenarios for
DVR_SCENARIO_SECONDS (45 s), or runs DVR_SCENARIO_COUNT of them, on DVR_SCENARIO_JOBS workers;
DVR_SCENARIO_TIME_SCALE makes every bound that many times longer (under a sanitizer); with
fewer than four processors they are longer by four over their number unless it says otherwise.
A sample of scenarios also runs under the newest CPython 3.13 or later installed, loading the
same module file, for DVR_SCENARIO_NEWER_SECONDS (15 s); the test says so and skips where there
is none. Both samples also run, first, a scenario of each shape that hung once
(process_scenarios.KEPT_SHAPES).
"""

import os
import random
import subprocess
import sys
import time

import pytest

import interpreters
import process_scenarios
from scenario_harness import at_work, threads_of, tree_of

COUNT = int(os.environ.get("DVR_SCENARIO_COUNT") or 0)
SECONDS = float(os.environ.get("DVR_SCENARIO_SECONDS") or 45)
# Longer bounds: a sanitizer, or few processors. The bounds only tell a stalled process from a
# hung one, and on two processors shared by a run's scenario trees (each tens of threads) a
# module call or a process's end was seen to stall past the plain ones now and then.
SCALE = float(os.environ.get("DVR_SCENARIO_TIME_SCALE") or max(1.0, 4 / len(os.sched_getaffinity(0))))
# Each scenario is bounded (its top process, then its leftovers); the whole run is bounded by
# the starts it makes, with room for a loaded machine.
TIMEOUT = SCALE * 300 + (COUNT * 60 * SCALE if COUNT else SECONDS * 2)
NEWER_SECONDS = float(os.environ.get("DVR_SCENARIO_NEWER_SECONDS") or 15)


def run(capsys, count, seconds, without_module=False, interpreter=None, first=()):
    env = os.environ
    seed = int(env["DVR_SCENARIO_SEED"]) if env.get("DVR_SCENARIO_SEED") else random.SystemRandom().randrange(1 << 31)
    # A scenario tree runs tens of threads, several of them calling in a loop: one run per two
    # processors, at most four (two runs on two processors were seen to stall calls and
    # exits past even four bounds, while the interpreter lock was handed round).
    jobs = int(env.get("DVR_SCENARIO_JOBS", max(1, min(4, len(os.sched_getaffinity(0)) // 2))))
    label = " (without the module)" if without_module else ""
    if interpreter:
        label = f" (under {interpreter.label}, {interpreter.executable})"
    with capsys.disabled():
        print(f"\nprocess scenarios{label}: base seed {seed}, {jobs} jobs"
              + (f", first the kept shapes' seeds {', '.join(map(str, first))}" if first else ""), flush=True)
    summary = process_scenarios.run_many(seed, count, seconds, jobs, without_module, time_scale=SCALE,
                                         interpreter=interpreter, first=first)
    with capsys.disabled():
        print(f"{summary.headline()}{label}")
    assert summary.outcomes
    if summary.failures:
        pytest.fail(summary.report(full=5, scripts=1), pytrace=False)


@pytest.mark.timeout(TIMEOUT)
def test_every_process_of_generated_scenarios_ends_as_without_the_module(capsys):
    run(capsys, COUNT or None, None if COUNT else SECONDS, first=kept_seeds())


@pytest.mark.timeout(SCALE * 300 + NEWER_SECONDS * 2)
def test_a_sample_under_the_newest_cpython_installed(capsys, tmp_path):
    # CPython 3.13 takes its own locks for a fork before the C library's fork handlers run: the
    # same module file must hold there too.
    newer = interpreters.newer_or_skip(tmp_path)
    run(capsys, None, NEWER_SECONDS, interpreter=newer, first=kept_seeds())


def kept_seeds():
    return tuple(seed for seed in process_scenarios.kept_seeds().values() if seed is not None)


def test_every_shape_that_hung_once_is_still_drawn():
    # A change of the generator that moves a kept shape to other seeds must record one of them
    # in KEPT_SHAPES, or the samples no longer run it.
    moved = [shape for shape, seed in process_scenarios.kept_seeds().items() if seed is None]
    assert not moved, f"the recorded seeds no longer draw these shapes: {moved}"


@pytest.mark.timeout(300)
def test_expected_statuses_are_the_interpreters_own(capsys):
    # The same scenarios against a pure-Python stand-in of the module: what the interpreter
    # itself gives, so a failure above is the module's, not the generator's.
    run(capsys, None, 8, without_module=True)


ENDING = ('Traceback (most recent call last):\n  File "s1.py", line 461, in run_node\n'
          '    raise ScenarioEnding(f"process {ME} ends by an exception")\n')


@pytest.mark.parametrize("stderr, problem", [
    # Two processes ending at once, their exception lines interleaved piece by piece.
    (ENDING * 2 + "ScenarioEndingScenarioEnding: process 0.2 ends by an exception: \n"
     "process 0.1 ends by an exception\n", None),
    (ENDING + "ScenarioEnding: process 0 ends by an exception\n", None),
    (ENDING, "error text: a traceback"),  # cut short: no exception line
    (ENDING * 2 + "ScenarioEnding: process 0 ends by an exception\n", "error text: a traceback"),
    ("Traceback (most recent call last):\nRuntimeError: boom\n", "error text: RuntimeError: boom"),
    ("Exception ignored in: <function f>\n", "error text: Exception ignored in: <function f>"),
    ("Fatal Python error: Aborted\n", "crash text"),
])
def test_standard_error_check_takes_only_the_scenarios_own_endings(stderr, problem):
    scenario = {"tree": {"id": "0", "expect": "exit 0", "children": []}}
    problems = process_scenarios.check(scenario, 0, [], stderr)
    if problem is None:
        assert problems == []
    else:
        assert len(problems) >= 1 and problems[0].startswith(problem), problems


# What tells a slow process from a hung one past its bound: a process whose every thread sleeps
# is hung, however long it is watched; one that runs, or whose descendant runs, is at work.
ASLEEP = "import os, threading; threading.Thread(target=os.read, args=(0, 1)).start(); os.read(0, 1)"
SPINNING = "while True: pass"
PARENT_OF_SPINNING = f"import subprocess, sys; subprocess.run([sys.executable, '-c', {SPINNING!r}])"


@pytest.mark.parametrize("code, expected", [(ASLEEP, False), (SPINNING, True), (PARENT_OF_SPINNING, True)],
                         ids=["asleep", "spinning", "parent-of-spinning"])
def test_a_process_past_its_bound_is_at_work_only_if_it_or_a_descendant_works(code, expected):
    read, write = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", code], stdin=read)
    os.close(read)
    try:
        # Started: asleep in both its reads, or spinning (in its own child).
        def started():
            threads = threads_of(tree_of(child.pid))
            if code == ASLEEP:
                return len(threads) == 2 and all(state == "S" for state, *_ in threads.values())
            return len(threads) == (2 if code == PARENT_OF_SPINNING else 1)
        while not started():
            time.sleep(0.05)
        assert at_work(lambda: tree_of(child.pid), window=1.0) is expected
    finally:
        for pid in reversed(tree_of(child.pid)):
            os.kill(pid, 9)
        child.wait()
        os.close(write)
