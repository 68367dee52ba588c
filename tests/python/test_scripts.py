"""The test scripts. The fuzz runs of scripts/test.d: one for every fuzz target, and each obeys
DVR_FUZZ_SECONDS: 0 skips a run before anything is built, and a value that is not a whole
number of seconds is refused (libFuzzer would take either as "no time limit" and run until
stopped). scripts/test: every layer when no layer is named (as CI runs it), one or two layers
when named, the rest of its arguments to pytest; the fuzz targets built in one step, then their
runs side by side; any step that fails fails the run with its status, and the table of steps
comes all the same, that step's row marked."""

import os
import re
import shutil
import subprocess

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
        (tree / path).write_text(FAKE.format(name=name, args=args, log=log))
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
# of their own beside the other Python tests: the two start in either order.
PYTEST = "python -m pytest -q"
SPLIT = {f"{PYTEST} -p no:cacheprovider tests/python/test_process_scenarios.py",
         f"{PYTEST} --ignore=tests/python/test_process_scenarios.py"}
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
    # The closing table: a row for each step that ran, and the whole run.
    assert table(proc) == [(step(r), None) for r in ran] + [("whole", None)]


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
    assert "pytest" in proc.stderr
