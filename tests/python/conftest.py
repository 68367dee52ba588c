import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (process-wide state such as the log bridge's
    cache starts empty there) and returns its completed process."""

    def run(code, timeout=30, env=None):
        full_env = dict(os.environ)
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
