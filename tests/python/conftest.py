import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# --- the module's test-only limits -------------------------------------------------------------
#
# A few of the module's limits can be shortened for tests through environment variables (whole
# milliseconds from 1 to an hour; a program never sets them, and the module tells each one set
# with a WARNING at import). The module reads them once per process, as it loads: the session's
# values are set here, before any test runs. A test that needs
# other values is marked `limits(...)` (a value of None leaves the variable unset); it runs,
# with the other selected tests marked alike, in a pytest process of its own, started when the
# first of them comes up, and its reports are shown in its place. Spread over processes by
# pytest-xdist (`-n N --dist loadgroup`, as scripts/test runs them), the tests marked alike are
# one group (`xdist_group`), which one worker runs that way; under another way of spreading,
# every worker that comes to one of them runs the group apart for itself.

SESSION_LIMITS = {
    # The fake hands answer at once; 10 s is far more than a loaded machine can delay them.
    "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS": "10000",
    # The OTA road's pauses give a real hand time to get ready; a fake one needs none.
    "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS": "1",
    # Spare threads end after 0.2 s idle rather than 5 s: tests of relief episodes need not wait
    # for them, and every test that holds a worker up sees spares end and give back their states.
    "DO_VEREVA_RIV_TEST_SPARE_IDLE_MS": "200",
    # The hand's attempt limit (50 ms): the fake hands and pymodbus answer from Python threads
    # of the tests' own process, which a loaded machine can keep from running for longer than
    # that, and a retry then puts a second frame on the wire. 2 s is far more than that. The
    # tests about the limit itself (time-outs, retries, late answers) run with the real one.
    "DO_VEREVA_RIV_TEST_ATTEMPT_MS": "2000",
}
# Every test-only variable of the module starts with this: none but the session's (or a
# test's own, below) reaches the module, whatever the shell that started the tests has set.
TEST_LIMITS_PREFIX = "DO_VEREVA_RIV_TEST_"
# Set in such a process of its own: the file its reports go to.
LIMITS_REPORTS_ENV = "DVR_TEST_LIMITS_REPORTS"
# The tests run apart, by node id: their reports and the process that ran them.
_APART = pytest.StashKey()
# The tests to run apart, by their limits, that have not run yet.
_PENDING = pytest.StashKey()
_config = None  # this session's, for the reports of a process of its own

if LIMITS_REPORTS_ENV not in os.environ:
    for _name in [name for name in os.environ if name.startswith(TEST_LIMITS_PREFIX)]:
        del os.environ[_name]
    os.environ.update(SESSION_LIMITS)


def pytest_configure(config):
    global _config
    _config = config
    config.addinivalue_line(
        "markers", "limits(**values): run in a pytest process of its own whose environment holds these "
                   "test-only limits (None: unset)")


def _limits_of(item):
    marker = item.get_closest_marker("limits")
    if marker is None:
        return None
    return tuple(sorted((name, None if value is None else str(value)) for name, value in marker.kwargs.items()))


def _in_effect(limits):
    return all(os.environ.get(name) == value for name, value in limits)


def _run_apart(config, limits, items):
    """Runs `items` in a pytest process whose environment holds `limits`; returns the serialised
    reports of each, by node id."""
    env = dict(os.environ)
    for name, value in limits:
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    with tempfile.TemporaryDirectory() as tmp:
        reports_path = os.path.join(tmp, "reports.jsonl")
        env[LIMITS_REPORTS_ENV] = reports_path
        timeout = 60 + sum(_timeout_of(config, item) for item in items)
        try:
            proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                   *(item.nodeid for item in items)],
                                  cwd=config.rootpath, env=env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            # Whatever it reported before it was stopped counts; the rest fails.
            proc = subprocess.CompletedProcess(e.cmd, f"killed after {timeout} s", e.output or "", e.stderr or "")
        reports = {}
        if os.path.exists(reports_path):
            with open(reports_path) as f:
                for line in f:
                    data = json.loads(line)
                    reports.setdefault(data["nodeid"], []).append(data)
    return reports, proc


def _timeout_of(config, item):
    marker = item.get_closest_marker("timeout")
    if marker is not None and marker.args:
        return marker.args[0]
    return float(config.getini("timeout") or 60)


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        limits = _limits_of(item)
        if limits is not None and not _in_effect(limits):
            item.add_marker(pytest.mark.xdist_group("limits " + " ".join(f"{name}={value}" for name, value in limits)))


def pytest_collection_finish(session):
    groups = {}
    for item in session.items:
        limits = _limits_of(item)
        if limits is not None and not _in_effect(limits):
            groups.setdefault(limits, []).append(item)
    session.config.stash[_PENDING] = groups
    session.config.stash[_APART] = {}


@pytest.hookimpl(specname="pytest_runtest_protocol", wrapper=True, tryfirst=True)
def pytest_runtest_protocol_first_of_apart(item, nextitem):
    """Runs the tests marked with the item's limits, in a process of their own, before the
    item's own protocol and outside its time-out (pytest-timeout's wrapper is within this
    one): the process has its own, the sum of theirs. (pytest takes only hooks named pytest_*,
    hence the name.)"""
    limits = _limits_of(item)
    pending = item.config.stash.get(_PENDING, {})
    if limits in pending:
        items = pending.pop(limits)
        reports, proc = _run_apart(item.config, limits, items)
        apart = item.config.stash[_APART]
        for each in items:
            apart[each.nodeid] = (reports.get(each.nodeid), proc)
    return (yield)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    apart = item.config.stash.get(_APART, {})
    if item.nodeid not in apart:
        return None
    reports, proc = apart[item.nodeid]
    hook = item.ihook
    hook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    if reports:
        for data in reports:
            hook.pytest_runtest_logreport(
                report=item.config.hook.pytest_report_from_serializable(config=item.config, data=data))
    else:
        output = f"exit status {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
        hook.pytest_runtest_logreport(report=pytest.TestReport(
            item.nodeid, item.location, {}, "failed", f"no report from its own pytest process:\n{output}", "call"))
    # What pytest's own teardown step does besides the item's fixtures (none were set up here):
    # the module and session fixtures that the next item does not share end now.
    call = pytest.CallInfo.from_call(lambda: item.session._setupstate.teardown_exact(nextitem), when="teardown")
    if call.excinfo is not None:
        hook.pytest_runtest_logreport(report=hook.pytest_runtest_makereport(item=item, call=call))
    hook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def pytest_runtest_logreport(report):
    path = os.environ.get(LIMITS_REPORTS_ENV)
    if path is not None:
        data = _config.hook.pytest_report_to_serializable(config=_config, report=report)
        with open(path, "a") as f:
            f.write(json.dumps(data) + "\n")


def program_environment():
    """This process's environment without the test-only limits: a program's, whose import logs
    no record of them."""
    return {name: value for name, value in os.environ.items() if not name.startswith(TEST_LIMITS_PREFIX)}


@pytest.fixture
def program_env():
    return program_environment()


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (process-wide state such as the log bridge's
    cache starts empty there) and returns its completed process. With `test_limits=False` it
    runs as a program does, without the session's test-only limits."""

    def run(code, timeout=30, env=None, test_limits=True):
        full_env = dict(os.environ) if test_limits else program_environment()
        if env:
            full_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=full_env,
        )

    return run


@pytest.fixture(scope="session")
def ulo_pb2(tmp_path_factory):
    from kit_frames import compile_schemas

    return compile_schemas(tmp_path_factory.mktemp("pb2"))[0]


@pytest.fixture(scope="session")
def bluez():
    """A mocked BlueZ with one powered adapter (hci0) on a private bus, which the module
    reaches through DBUS_SYSTEM_BUS_ADDRESS. The module opens its bus once per process, so
    one mock serves the whole session."""
    from fakes.bluez_mock import BluezMock

    mock = BluezMock()
    mock.start()
    previous = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = mock.address
    try:
        mock.add_adapter("hci0")
        yield mock
    finally:
        if previous is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = previous
        mock.stop()
