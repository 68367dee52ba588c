"""The interpreters the process tests run under: the one that runs the tests, and the newest
CPython 3.13 or later installed here (on PATH, or among pyenv's versions), which loads the very
module file the tests built (it is abi3). CPython 3.13 changed what happens around a fork (it
takes its own locks before the C library's fork handlers run), so the process tests run under
both where both exist."""

import dataclasses
import functools
import glob
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

NEWER = (3, 13)
PROBE = ("import sys, sysconfig; print(sys.implementation.name, *sys.version_info[:2], "
         "bool(sysconfig.get_config_var('Py_GIL_DISABLED')))")


@dataclasses.dataclass(frozen=True)
class Interpreter:
    executable: str
    version: tuple
    env: dict  # what a process of it needs in its environment to import the module

    @property
    def label(self):
        return f"CPython {self.version[0]}.{self.version[1]}"


def module_file():
    """The built module, as the running interpreter imports it."""
    return Path(importlib.util.find_spec("do_vereva_riv").origin)


def this_one():
    return Interpreter(sys.executable, tuple(sys.version_info[:2]), {})


def _candidates():
    for minor in range(NEWER[1], NEWER[1] + 8):
        if found := shutil.which(f"python3.{minor}"):
            yield found
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    for root in filter(None, roots):
        yield from sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))


def _version_of(executable):
    """(major, minor) of a CPython with the interpreter lock (the module's abi3 build does not
    load in a free-threaded one), else None."""
    try:
        words = subprocess.run([executable, "-c", PROBE], capture_output=True, text=True, timeout=30).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return None
    if len(words) != 4 or words[0] != "cpython" or words[3] != "False":
        return None
    return int(words[1]), int(words[2])


@functools.cache
def newer_cpython(module_dir):
    """The newest CPython 3.13 or later found, set up to import the module from `module_dir`
    (a directory that holds only the module); None when there is none."""
    found = {}
    for executable in _candidates():
        version = _version_of(executable)
        if version and version >= NEWER:
            found.setdefault(version, executable)
    if not found:
        return None
    version = max(found)
    return Interpreter(found[version], version, {"PYTHONPATH": str(module_dir)})


NOT_FOUND = (f"no CPython {NEWER[0]}.{NEWER[1]} or later found (looked for python3.{NEWER[1]} and later on PATH "
             "and under pyenv's versions): the process tests ran under this interpreter only")


def module_dir(parent):
    """A directory in `parent` that holds only a link to the built module."""
    directory = Path(parent) / "module"
    directory.mkdir(exist_ok=True)
    link = directory / module_file().name
    if not link.exists():
        link.symlink_to(module_file())
    return directory


def newer_or_skip(parent):
    import pytest

    newer = newer_cpython(module_dir(parent))
    if newer is None:
        pytest.skip(NOT_FOUND)
    return newer
