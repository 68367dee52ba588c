"""Runs that a loaded machine may spoil, judged by a fake's own clock.

Where a run shows what a fault of the module would show too, the fake (the fake hand) tells
from its own clock whether it, or the test's loop by the loop's own clock, may have come later
than the scenario can take: only then is the run noise, and the test raises Noise; where that
clock shows them in time, the run fails as the module's fault. A test wrapped by
`again_on_noise` is run again with fresh fakes while it ends in Noise, three times at most. The
clock is one no fault of the module moves, so a fault shows as a failure in the run it shows in.
"""

import contextlib
import inspect

import pytest

RUNS = 3


class Noise(Exception):
    """By a fake's own clock, a loaded machine may have kept the fake (or the test's loop) from
    its part in time: the run shows nothing of the module."""


def again_on_noise(fresh):
    """A decorator: runs the test (a coroutine function) again while it raises Noise, three times
    at most. `fresh(names)` (made with `fakes`) makes the fakes of one run for a test whose
    parameters are `names` and yields them by fixture name: those are made anew for every run,
    the test's other fixtures and parameters are pytest's, and `caplog` is cleared for every
    run."""

    def decorate(test):
        own = inspect.signature(test).parameters
        others = [p for name, p in own.items() if name not in fresh.replaces and name != "caplog"]

        async def run(caplog, **arguments):
            noise = None
            for _ in range(RUNS):
                caplog.clear()
                async with fresh(own) as made:
                    given = dict(arguments, caplog=caplog, **made)
                    try:
                        return await test(**{name: given[name] for name in own})
                    except Noise as e:
                        noise = e
            pytest.fail(f"every run was noise, the last: {noise}")

        run.__signature__ = inspect.Signature(
            [inspect.Parameter("caplog", inspect.Parameter.POSITIONAL_OR_KEYWORD)] + others)
        run.__name__ = run.__qualname__ = test.__name__
        run.__doc__ = test.__doc__
        return run

    return decorate


def fakes(*names):
    """Marks an async context manager factory as the maker of these fixtures, for
    `again_on_noise`."""

    def mark(maker):
        maker = contextlib.asynccontextmanager(maker)
        maker.replaces = names
        return maker

    return mark


@fakes()
async def no_fakes(names):
    """For `again_on_noise` around a test that makes its fakes itself, each run anew."""
    yield {}
