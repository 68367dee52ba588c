"""The test scripts. The fuzz runs of scripts/test.d: one for every fuzz target, and each obeys
DVR_FUZZ_SECONDS: 0 skips a run before anything is built, and a value that is not a whole
number of seconds is refused (libFuzzer would take either as "no time limit" and run until
stopped). scripts/test: every layer when no layer is named (as CI runs it), one or two layers
when named, the rest of its arguments to pytest, which pytest's own parser reads before
anything is built (an argument it refuses stops the script at once, with the usage); the fuzz
targets built in one step, then their runs side by side; any step that fails fails the run
with its status, and the table of steps comes all the same, that step's row marked. Its
--help names every environment variable that it and the tests read. scripts/build shows each
build step while the build goes on, not in lumps."""

import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TEST_D = os.path.join(ROOT, "scripts", "test.d")
FUZZ_SCRIPTS = sorted(name for name in os.listdir(TEST_D) if os.access(os.path.join(TEST_D, name), os.X_OK))


def test_every_fuzz_target_has_its_run():
    targets = sorted(name[:-4] for name in os.listdir(os.path.join(ROOT, "tests", "fuzz")) if name.endswith("_fuzz.cpp"))
    assert targets == FUZZ_SCRIPTS


@pytest.fixture
def no_build(tmp_path):
    """The fuzz scripts in a tree of their own (no .venv there), and an environment whose
    `cmake` only leaves a mark: a script that reaches its build step shows."""
    shutil.copytree(os.path.join(ROOT, "scripts"), tmp_path / "tree" / "scripts")
    bin_dir, mark = tmp_path / "bin", tmp_path / "built"
    bin_dir.mkdir()
    cmake = bin_dir / "cmake"
    cmake.write_text(f"#!/bin/sh\ntouch '{mark}'\nexit 1\n")
    cmake.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return tmp_path / "tree", env, mark


@pytest.mark.parametrize("script", FUZZ_SCRIPTS)
@pytest.mark.parametrize("seconds, skipped", [("0", True), ("ten", False), ("1.5", False)])
def test_fuzz_time(no_build, script, seconds, skipped):
    tree, env, mark = no_build
    env["DVR_FUZZ_SECONDS"] = seconds
    proc = subprocess.run([str(tree / "scripts" / "test.d" / script)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert not mark.exists(), "the script went on to build"
    if skipped:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode != 0 and "DVR_FUZZ_SECONDS" in proc.stderr


FAKE = '#!/bin/sh\necho "{name}{args}" >>"{log}"\n[ "$FAIL" != {name} ] || exit 3\n'
# The fake Python hands the check of pytest's arguments to the real one, whose pytest reads them
# (and logs nothing: the check is the table's "pytest arguments" step, not a fake's).
CHECK = f'#!/bin/sh\ncase "$1" in */pytest_args.py) exec "{sys.executable}" "$@" ;; esac\n'


@pytest.fixture
def layers(tmp_path):
    """scripts/test in a tree of its own, where the build, ctest, CMake (of the fuzz build), the
    fuzz runs and pytest are fakes that write what they were asked to a log (and fail with
    status 3 when FAIL names them). `fuzz_runs` replaces the one fuzz run by scripts of the
    contents given."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts")
    log = tmp_path / "log"
    shutil.rmtree(tree / "scripts" / "test.d")
    (tree / ".venv" / "bin").mkdir(parents=True)
    (tree / "scripts" / "test.d").mkdir()
    fakes = [("scripts/build", "build", ""), ("scripts/test.d/one_fuzz", "fuzz", " $*"), (".venv/bin/ctest", "ctest", ""),
             (".venv/bin/python", "python", " $*")]
    for path, name, args in fakes:
        (tree / path).write_text((CHECK if name == "python" else "") + FAKE.format(name=name, args=args, log=log))
        (tree / path).chmod(0o755)
    # Only the build step of the fuzz build is logged, not its configure step.
    (tree / ".venv/bin/cmake").write_text(f'#!/bin/sh\n[ "$1" != --build ] || echo "fuzz build" >>"{log}"\n'
                                          '[ "$FAIL" != cmake ] || exit 3\n')
    (tree / ".venv/bin/cmake").chmod(0o755)

    def run(*args, fail="", env=None, fuzz_runs=None, processors=None):
        env = dict(env or {})
        if processors is not None:  # what nproc says
            bin_dir = tmp_path / "nproc-bin"
            bin_dir.mkdir(exist_ok=True)
            (bin_dir / "nproc").write_text(f"#!/bin/sh\necho {processors}\n")
            (bin_dir / "nproc").chmod(0o755)
            env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', os.environ['PATH'])}"
        if fuzz_runs is not None:
            (tree / "scripts" / "test.d" / "one_fuzz").unlink()
            for name, text in fuzz_runs.items():
                (tree / "scripts" / "test.d" / name).write_text(text.format(log=log, dir=tmp_path))
                (tree / "scripts" / "test.d" / name).chmod(0o755)
        proc = subprocess.run([str(tree / "scripts" / "test"), *args], env=dict(os.environ, FAIL=fail, **env),
                              capture_output=True, text=True, timeout=60)
        ran = log.read_text().splitlines() if log.exists() else []
        log.unlink(missing_ok=True)
        return proc, ran

    return run


def table(proc):
    """The closing table's rows: (step, what follows its figures)."""
    rows = proc.stdout[proc.stdout.index("test: times on"):].splitlines()[2:]
    found = [re.fullmatch(r"  (.+?) +[0-9.]+ +[0-9.]+ +[0-9.]+(?: +(.*))?", row) for row in rows]
    assert all(found), rows
    return [(m.group(1), m.group(2)) for m in found]


# With no pytest arguments (and four processors or more), the process scenarios run in a pytest
# of their own beside the other Python tests, which are spread over a worker per two processors
# (the fake nproc says 8): the two start in either order.
PYTEST = "python -m pytest -q"
SPLIT = {f"{PYTEST} -p no:cacheprovider tests/python/test_process_scenarios.py",
         f"{PYTEST} -n 4 --dist loadgroup --ignore=tests/python/test_process_scenarios.py"}
ALL = ["build", "ctest", "fuzz build", "fuzz --built", SPLIT]
STEPS = {"build": "build", "ctest": "C++ tests", "fuzz build": "fuzz build", "fuzz --built": "fuzz runs"}


def step(command):
    return STEPS.get(command, "Python tests") if isinstance(command, str) else "Python tests"


def commands(ran):
    """What the fakes were asked, with the two pytests of a split run as one set."""
    single = [r for r in ran if r not in SPLIT]
    return single + [set(ran) & SPLIT] if set(ran) & SPLIT else single


@pytest.mark.parametrize("args, env, ran", [
    ([], {}, ALL),  # what CI runs
    (["-x", "-k", "readme"], {}, ALL[:4] + ["python -m pytest -q -x -k readme"]),
    (["--python", "-k", "readme"], {}, ["build", "python -m pytest -q -k readme"]),
    (["--cpp"], {}, ["build", "ctest"]),
    (["--fuzz"], {}, ["fuzz build", "fuzz --built"]),
    (["--cpp", "--python"], {}, ["build", "ctest", SPLIT]),
    ([], {"DVR_FUZZ_SECONDS": "0"}, ["build", "ctest", SPLIT]),  # no fuzz build either
    (["--python"], {"processors": 2}, ["build", PYTEST]),  # too few processors to split
])
def test_layers(layers, args, env, ran):
    env = dict(env)
    proc, seen = layers(*args, env=env, processors=env.pop("processors", 8))
    assert proc.returncode == 0, proc.stderr
    assert commands(seen) == ran
    # The closing table: a row for each step that ran (the check of pytest's arguments first,
    # where there are some), and the whole run, after the machine's processor as the kernel
    # names it.
    checked = [("pytest arguments", None)] if [a for a in args if a not in ("--cpp", "--fuzz", "--python")] else []
    assert table(proc) == checked + [(step(r), None) for r in ran] + [("whole", None)]
    with open("/proc/cpuinfo") as f:
        model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    processors = os.cpu_count()  # all of the machine's, whatever this run may use
    assert re.search(rf"^test: the machine: {re.escape(model)} at [0-9]+ MHz, {processors} processors(, |\n)",
                     proc.stdout, re.M), proc.stdout


def test_fuzz_time_refused_before_anything_runs(layers):
    proc, seen = layers(env={"DVR_FUZZ_SECONDS": "ten"})
    assert proc.returncode == 2 and seen == []
    assert "DVR_FUZZ_SECONDS" in proc.stderr


@pytest.mark.parametrize("fail, ran, failed", [
    ("build", ALL[:1], "build"),
    ("ctest", ALL[:2], "C++ tests"),
    ("cmake", ALL[:2], "fuzz build"),  # its configure step fails: nothing logged
    ("fuzz", ALL[:4], "fuzz runs"),
    ("python", ALL, "Python tests"),
])
def test_a_failing_step_fails_the_run_and_has_its_row(layers, fail, ran, failed):
    proc, seen = layers(fail=fail, processors=8)
    assert proc.returncode == 3, proc.stderr
    assert commands(seen) == ran
    # The table all the same: the steps before the one that failed, that one marked, the whole.
    before = [step(r) for r in ALL]
    before = before[:before.index(failed)]
    assert table(proc) == [(s, None) for s in before] + [(failed, "failed (exit status 3)"), ("whole", None)]
    assert f"test: step '{failed}' failed (exit status 3)" in proc.stderr


# A fuzz run that marks its start, then waits (up to 30 s) for the other's mark: both pass only
# when they run side by side. B fails after that when FAIL_B is set.
SIDE_BY_SIDE = """#!/bin/sh
touch "{dir}/$(basename "$0").started"
for i in $(seq 300); do [ -e "{dir}/OTHER.started" ] && break; sleep 0.1; done
[ -e "{dir}/OTHER.started" ] || {{ echo "$(basename "$0"): OTHER never started"; exit 4; }}
echo "$(basename "$0") $*" >>"{log}"
echo "output of $(basename "$0")"
[ "$(basename "$0")" != b_fuzz ] || [ -z "$FAIL_B" ] || exit 5
"""


def test_fuzz_runs_one_per_processor_each_once(layers, tmp_path):
    # With one processor (a fake nproc), the runs go one after another, each once.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "nproc").write_text("#!/bin/sh\necho 1\n")
    (bin_dir / "nproc").chmod(0o755)
    run = '#!/bin/sh\necho "start $(basename "$0")" >>"{log}"\necho "end $(basename "$0")" >>"{log}"\n'
    names = ["a_fuzz", "b_fuzz", "c_fuzz"]
    proc, seen = layers("--fuzz", env={"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"},
                        fuzz_runs={name: run for name in names})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert seen[0] == "fuzz build"
    assert sorted(seen[1::2]) == [f"start {n}" for n in names]
    assert seen[2::2] == [line.replace("start", "end") for line in seen[1::2]]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one run at a time on one processor")
@pytest.mark.parametrize("fail_b", ["", "1"])
def test_fuzz_runs_go_side_by_side(layers, fail_b):
    runs = {"a_fuzz": SIDE_BY_SIDE.replace("OTHER", "b_fuzz"), "b_fuzz": SIDE_BY_SIDE.replace("OTHER", "a_fuzz")}
    proc, seen = layers("--fuzz", env={"FAIL_B": fail_b}, fuzz_runs=runs)
    assert sorted(seen) == ["a_fuzz --built", "b_fuzz --built", "fuzz build"]
    # Each run's output whole under its name; a failed run does not stop the other.
    for name in ("a_fuzz", "b_fuzz"):
        assert re.search(rf"^test: scripts/test.d/{name} \(.*\)\noutput of {name}$", proc.stdout, re.M), proc.stdout
    if fail_b:
        assert proc.returncode == 5
        assert "test: scripts/test.d/b_fuzz (" in proc.stdout and ", failed: exit status 5)" in proc.stdout
    else:
        assert proc.returncode == 0, proc.stdout + proc.stderr


def test_pytest_arguments_without_the_python_tests(layers):
    proc, seen = layers("--cpp", "-x")
    assert proc.returncode == 2 and seen == []
    assert "pytest" in proc.stderr and "Usage: scripts/test" in proc.stderr


# (arguments, what pytest's parser says of them)
REFUSED = [
    (["--pyhton"], "unrecognized arguments: --pyhton"),  # a mistyped layer, no layer named
    (["--python", "-x", "--cpp"], "unrecognized arguments: --cpp"),  # a layer after pytest's
    (["--python", "--tiemout", "5"], "unrecognized arguments: --tiemout"),
    (["--fuzz", "--python", "-k"], "argument -k: expected one argument"),
    (["--python", "-p", "no_such_plugin"], "no_such_plugin"),
    # A complaint quoting a traceback: its reason is its last line.
    (["--python", "-W", "error::NoSuchWarning"], "has no attribute 'NoSuchWarning'"),
]


@pytest.mark.parametrize("args, complaint", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_arguments_pytest_refuses_stop_the_script_before_anything_runs(layers, args, complaint):
    proc, seen = layers(*args)
    assert proc.returncode == 2 and seen == []
    assert complaint in proc.stderr and "Usage: scripts/test" in proc.stderr
    assert "test: times on" not in proc.stdout  # ended before its first step


@pytest.mark.parametrize("args", [["--python", "-x", "tests/python/test_zorel_ops.py"],
                                  ["--python", "--timeout", "5", "-p", "no:cacheprovider",
                                   "tests/python/test_readme.py::test_hand_program"]])
def test_arguments_pytest_takes_reach_it(layers, args):
    proc, seen = layers(*args)
    assert proc.returncode == 0, proc.stderr
    assert seen == ["build", "python -m pytest -q " + " ".join(args[1:])]
    # Their check is part of the run's whole time, as its first step.
    assert [name for name, _ in table(proc)] == ["pytest arguments", "build", "Python tests", "whole"]


# Read from the environment by the scripts that scripts/test runs and by the tests, yet set by
# them for processes of their own, so nobody sets them for a run: the process scenarios' for
# their scenario processes, conftest.py's for its pytest of limits, this file's fakes'; and
# the interpreter's own search path, which the scenarios without the module extend.
SET_FOR_THEIR_OWN = {"SCENARIO_RESULTS", "SCENARIO_STACKS", "SCENARIO_TIME_SCALE", "SCENARIO_DEBUG_DIR",
                     "DVR_TEST_LIMITS_REPORTS", "FAIL", "FAIL_B", "PYTHONPATH"}
ENV_READS = [r"environ\.get\(\s*[\"']([A-Z][A-Z0-9_]+)", r"environ\[\s*[\"']([A-Z][A-Z0-9_]+)", r"env\.get\(\s*[\"']([A-Z][A-Z0-9_]+)",
             r"env\[\s*[\"']([A-Z][A-Z0-9_]+)[\"']\]\s*(?:[^=\s]|$)", r"getenv\(\s*[\"']([A-Z][A-Z0-9_]+)",
             r"\$\{([A-Z][A-Z0-9_]+):?[-+]"]


def test_help_names_every_environment_variable_read():
    sources = [os.path.join(ROOT, "scripts", name) for name in ("test", "build", "lib/fuzz.sh", "lib/times.sh")]
    sources += glob.glob(os.path.join(TEST_D, "*")) + glob.glob(os.path.join(ROOT, "tests", "python", "**", "*.py"),
                                                              recursive=True)
    read = {}
    for path in sources:
        with open(path) as f:
            text = f.read()
        for pattern in ENV_READS:
            for name in re.findall(pattern, text, re.M):
                read.setdefault(name, os.path.relpath(path, ROOT))
    assert {"DVR_SCENARIO_NEWER_SECONDS", "DVR_FUZZ_SECONDS", "PYENV_ROOT"} <= read.keys()  # the scan finds them
    proc = subprocess.run([os.path.join(ROOT, "scripts", "test"), "--help"], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0
    named = set(re.findall(r"\b[A-Z][A-Z0-9_]{2,}\b", proc.stdout))
    prefixes = [p[:-1] for p in re.findall(r"\b[A-Z][A-Z0-9_]+_\*", proc.stdout)]
    unnamed = {name: where for name, where in read.items()
               if name not in named and name not in SET_FOR_THEIR_OWN and not any(name.startswith(p) for p in prefixes)}
    assert unnamed == {}, f"read but not named by --help: {unnamed}"


# A build (a fake `.venv/bin/python` in place of pip) that shows its first steps, then waits
# for the test to have read them from scripts/build's output before it goes on (30 s at most),
# and marks its end: a filter that holds its input until a buffer fills shows them only once
# the build has ended.
SLOW_BUILD = """#!/bin/sh
echo "*** Building project with Ninja..."
echo "  [1/3] Building CXX object a.o"
echo "In file included from a.cpp: not a step"
i=0
while [ ! -e "{go}" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
echo "[2/3] Building CXX object b.o"
echo "[3/3] Linking CXX shared module m.so"
touch "{ended}"
"""


def test_build_shows_each_step_as_the_build_makes_it(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts")
    (tree / ".venv" / "bin").mkdir(parents=True)
    go, ended = tmp_path / "go", tmp_path / "ended"
    (tree / ".venv/bin/python").write_text(SLOW_BUILD.format(go=go, ended=ended))
    (tree / ".venv/bin/python").chmod(0o755)
    proc = subprocess.Popen([str(tree / "scripts" / "build")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    try:
        shown = [proc.stdout.readline() for _ in range(3)]
        while_building = not ended.exists()
        go.touch()
        rest, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert shown[0].startswith("build: ") and shown[1:] == ["  *** Building project with Ninja...\n",
                                                           "  [1/3] Building CXX object a.o\n"], shown
    assert while_building, "the first steps were shown only once the build had ended"
    assert rest.splitlines() == ["  [2/3] Building CXX object b.o", "  [3/3] Linking CXX shared module m.so"]
    assert proc.returncode == 0
