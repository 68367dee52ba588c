"""scripts/check_process_rules: no catch-all in the sources may swallow a thread's forced unwind
(the interpreter ends daemon threads with one while it finalises; a swallowed one aborts), and
no value is made lazily in a function-local static (a fork copies its guard as it is)."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_process_rules")


def check(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True, timeout=60)


def test_the_sources_keep_the_rules():
    proc = check(ROOT)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("handler, passes", [
    ("catch (...) { rethrow_forced_unwind(); log(); }", True),
    ("catch (...) {\n  // why\n  raise_current_exception();\n}", True),
    ("catch (...) { cleanup(); throw; }", True),
    ("catch (const abi::__forced_unwind&) { throw; } catch (...) {}", True),
    ("catch (const abi::__forced_unwind&) { mark(); throw; } catch (...) {}", True),
    ("catch (const abi::__forced_unwind&) { mark(); } catch (...) {}", False),
    ("catch (...) { log(); }", False),
    ("catch (...) { log(); rethrow_forced_unwind(); }", False),  # too late: log() may call Python
    ("catch (...) { if (x) { throw; } }", False),  # swallowed when x is false
])
def test_handlers(tmp_path, handler, passes):
    assert_check(tmp_path, f"void f() {{\n  try {{\n    g();\n  }} {handler}\n}}\n", passes, 4)


@pytest.mark.parametrize("declaration, passes", [
    ("static auto* cell = new PerProcess<Registry>();", False),
    ("static const std::string text = std::string(name) + \"x\";", False),
    ("static PyObject* fn = expect(PyCFunction_NewEx(&def, nullptr, nullptr));", False),
    ("static std::vector<int> list{1, 2};", False),
    ("static PyObject* fn = nullptr;", True),
    ("static std::atomic<uint32_t> counter{1};", True),
    ("static constexpr auto names = param_names<Sig>();", True),
    ("static thread_local bool pinned = false;", True),
    ("// static auto* cell = new Cell();", True),
])
def test_local_statics(tmp_path, declaration, passes):
    assert_check(tmp_path, f"int f() {{\n  int a = 1;\n  {declaration}\n  return a;\n}}\n", passes, 3)


def assert_check(tmp_path, source, passes, line):
    (tmp_path / "src" / "core").mkdir(parents=True)
    (tmp_path / "src" / "core" / "a.cpp").write_text(source)
    proc = check(tmp_path)
    assert (proc.returncode == 0) == passes, proc.stderr
    if not passes:
        assert f"src/core/a.cpp:{line}:" in proc.stderr
