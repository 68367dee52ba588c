"""Checks the arguments that scripts/test passes to pytest the way pytest reads them when it
runs, but without collecting or running anything: pytest's own option parser, with its
plugins and the tests' conftest.py loaded (their options too), in a fraction of a second.
Exit status 0 when pytest takes them; 2, with pytest's complaint on standard error, when it
does not (an unknown option, an option without its value, a plugin that is not there).

    python scripts/lib/pytest_args.py ARGUMENT...
"""

import sys

try:
    # What pytest.main itself builds its configuration with.
    from _pytest.config import UsageError, _prepareconfig
except ImportError:  # another pytest: it checks its arguments itself when it runs
    sys.exit(0)

try:
    _prepareconfig(sys.argv[1:])
except UsageError as e:
    lines = [line.strip() for line in str(e).splitlines() if line.strip()]
    argparse_error = next((line.split(" error: ", 1)[1] for line in lines if " error: " in line), None)
    if argparse_error is None and "Traceback (most recent call last):" in lines:
        # A complaint that quotes a traceback (a warning filter's category that is not
        # there): what pytest says and the traceback's last line, which names the reason.
        lines = lines[:lines.index("Traceback (most recent call last):")] + lines[-1:]
    # argparse's complaint without its usage line and pytest's notes on its files, or the
    # whole complaint on one line.
    print(argparse_error or " ".join(lines), file=sys.stderr)
    sys.exit(2)
