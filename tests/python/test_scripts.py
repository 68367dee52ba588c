"""The fuzz runs of scripts/test.d: one for every fuzz target, and each obeys
DVR_FUZZ_SECONDS: 0 skips a run before anything is built, and a value that is not a whole
number of seconds is refused (libFuzzer would take either as "no time limit" and run until
stopped)."""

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
