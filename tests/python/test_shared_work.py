"""The module's workers share their work: a worker held up inside a Python call delays only the
task that made the call (a spare thread takes over the rest of its work, also what the held-up
call posted itself, and spares held up in turn are relieved too), spares that end give back
their Python thread states, and the calls of several clients of one line reach the wire in the
order they were made, whichever workers run their jobs.

Each scenario (shared_work_scenarios.py) runs in a fresh interpreter, under this one and under
the newest CPython 3.13 or later installed (loading the same module file), once with every
processor this process may use (a worker per processor) and once pinned to one processor (the
fewest workers: two), since the worker count follows the processors when the runtime is
built."""

import os
import subprocess
import textwrap

import pytest

import interpreters

HERE = os.path.dirname(os.path.abspath(__file__))
PROCESSORS = {"all-processors": None, "one-processor": 1}


@pytest.fixture(scope="module", params=["this", "newer"], ids=["this-python", "cpython-3.13+"])
def python(request, tmp_path_factory):
    if request.param == "this":
        return interpreters.this_one()
    return interpreters.newer_or_skip(tmp_path_factory.mktemp("interpreter"))


def run_scenario(python, name, processors, timeout=120):
    """Runs `name` of shared_work_scenarios.py in a fresh interpreter of `python`'s kind limited
    to `processors` (None: all this process may use); its assertion, if any, is the failure."""
    cpus = sorted(os.sched_getaffinity(0))
    pin = None if processors is None else set(cpus[:processors])
    code = textwrap.dedent(f"""
        import asyncio, os, sys
        if {pin!r} is not None:
            os.sched_setaffinity(0, {pin!r})
        sys.path.insert(0, {HERE!r})
        import shared_work_scenarios
        asyncio.run(shared_work_scenarios.{name}())
        print("ok")
    """)
    proc = subprocess.run([python.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=HERE,
                          env=dict(os.environ, **python.env))
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("processors", PROCESSORS.values(), ids=PROCESSORS.keys())
@pytest.mark.parametrize("scenario", ["reads_go_on_while_a_callback_blocks", "clients_of_one_line_keep_call_order",
                                      "relief_episodes_leave_no_thread_state_behind",
                                      "a_callback_gets_the_messages_of_the_parsers_it_feeds",
                                      "reads_go_on_while_more_callbacks_than_workers_are_held",
                                      "parsers_started_in_turn_spread_over_every_worker"])
def test_shared_work(python, scenario, processors):
    run_scenario(python, scenario, processors)
