"""scripts/check_catch_alls: no catch-all in the sources may swallow a thread's forced unwind
(the interpreter ends daemon threads with one while it finalises; a swallowed one aborts)."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_catch_alls")


def check(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True, timeout=60)


def test_the_sources_let_forced_unwinds_pass():
    proc = check(ROOT)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("handler, passes", [
    ("catch (...) { rethrow_forced_unwind(); log(); }", True),
    ("catch (...) {\n  // why\n  raise_current_exception();\n}", True),
    ("catch (...) { cleanup(); throw; }", True),
    ("catch (const abi::__forced_unwind&) { throw; } catch (...) {}", True),
    ("catch (...) { log(); }", False),
    ("catch (...) { log(); rethrow_forced_unwind(); }", False),  # too late: log() may call Python
    ("catch (...) { if (x) { throw; } }", False),  # swallowed when x is false
])
def test_handlers(tmp_path, handler, passes):
    (tmp_path / "src" / "core").mkdir(parents=True)
    (tmp_path / "src" / "core" / "a.cpp").write_text(f"void f() {{\n  try {{\n    g();\n  }} {handler}\n}}\n")
    proc = check(tmp_path)
    assert (proc.returncode == 0) == passes, proc.stderr
    if not passes:
        assert "src/core/a.cpp:4:" in proc.stderr
