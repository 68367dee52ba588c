"""The test scripts. The fuzz runs of scripts/test.d: one for every fuzz target, and each obeys
DVR_FUZZ_SECONDS: 0 skips a run before anything is built, and a value that is not a whole
number of seconds is refused (libFuzzer would take either as "no time limit" and run until
stopped). scripts/test: every layer when no layer is named (as CI runs it), one or two layers
when named, the rest of its arguments to pytest, and any layer that fails fails the run."""

import os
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


@pytest.fixture
def layers(tmp_path):
    """scripts/test in a tree of its own, where the build, ctest, the fuzz runs and pytest are
    fakes that write what they were asked to a log (and fail when FAIL names them)."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts")
    log = tmp_path / "log"
    fake = '#!/bin/sh\necho "{name}{args}" >>"{log}"\n[ "$FAIL" != {name} ]\n'
    shutil.rmtree(tree / "scripts" / "test.d")
    (tree / ".venv" / "bin").mkdir(parents=True)
    (tree / "scripts" / "test.d").mkdir()
    for path, name in [("scripts/build", "build"), ("scripts/test.d/one_fuzz", "fuzz"),
                       (".venv/bin/ctest", "ctest"), (".venv/bin/python", "python")]:
        (tree / path).write_text(fake.format(name=name, args=" $*" if name == "python" else "", log=log))
        (tree / path).chmod(0o755)

    def run(*args, fail=""):
        proc = subprocess.run([str(tree / "scripts" / "test"), *args], env=dict(os.environ, FAIL=fail),
                              capture_output=True, text=True, timeout=60)
        ran = log.read_text().splitlines() if log.exists() else []
        log.unlink(missing_ok=True)
        return proc, ran

    return run


ALL = ["build", "ctest", "fuzz", "python -m pytest -q"]


@pytest.mark.parametrize("args, ran", [
    ([], ALL),  # what CI runs
    (["-x", "-k", "readme"], ALL[:3] + ["python -m pytest -q -x -k readme"]),
    (["--python", "-k", "readme"], ["build", "python -m pytest -q -k readme"]),
    (["--cpp"], ["build", "ctest"]),
    (["--fuzz"], ["fuzz"]),
    (["--cpp", "--python"], ["build", "ctest", "python -m pytest -q"]),
])
def test_layers(layers, args, ran):
    proc, seen = layers(*args)
    assert proc.returncode == 0, proc.stderr
    assert seen == ran
    # The closing table: a row for each part that ran, and the whole run.
    table = proc.stdout[proc.stdout.index("test: times on"):].splitlines()[2:]
    steps = {"build": "build", "ctest": "C++ tests", "fuzz": "fuzz runs"}
    assert [row.rsplit(None, 3)[0].strip() for row in table] == [steps.get(r, "Python tests") for r in ran] + ["whole"]


@pytest.mark.parametrize("fail, ran", [("build", ALL[:1]), ("ctest", ALL[:2]), ("fuzz", ALL[:3]), ("python", ALL)])
def test_a_failing_layer_fails_the_run(layers, fail, ran):
    proc, seen = layers(fail=fail)
    assert proc.returncode != 0
    assert seen == ran
    assert "test: times on" not in proc.stdout


def test_pytest_arguments_without_the_python_tests(layers):
    proc, seen = layers("--cpp", "-x")
    assert proc.returncode == 2 and seen == []
    assert "pytest" in proc.stderr
