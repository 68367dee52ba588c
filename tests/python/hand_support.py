"""Shared fixtures of the hand tests: the firmware type, the two peers and a client on them;
and the fake hand's clock, which judges the runs of the tests that meet the hand's own 50 ms
attempt limit (noise.py)."""

import logging
import re

import pytest

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_hand import FakeHand
from fakes.pymodbus_hand import PymodbusHand
from noise import Noise, again_on_noise as _again_on_noise, fakes

z = m.zorel

# The log bridge fixes each target's level at its first record; the hand's targets first
# log during these tests, so open them all the way now.
HAND_LOGGERS = (
    "do_vereva_riv.modbus",
    "do_vereva_riv.zorel",
    "do_vereva_riv.python.zorel",
    "do_vereva_riv.utils.logging_desktop",
)
for _name in HAND_LOGGERS:
    logging.getLogger(_name).setLevel(logging.DEBUG)

CTX = "do_vereva_riv.modbus.modbus_ctx"
CLIENT = "do_vereva_riv.python.zorel.modbus_client"
MODULE = "do_vereva_riv.python.zorel.py_mod_zorel"
API = "do_vereva_riv.zorel.api"
# The end of the warning of an attempt that failed, and is retried or was the last.
_RETRY = re.compile(r", retry \d+/\d+$")


def records(caplog, name, level=None):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


@pytest.fixture
def firmware():
    """Sets the process-wide firmware type for one test; V1Touch, the default, afterwards."""
    yield z.init_config
    z.init_config(z.ZorelFirmwareType.V1Touch)


@pytest.fixture
def fake_hand():
    with FakeHand(slave_ids=(1, 2)) as hand:
        yield hand


@pytest.fixture
def fake_client(fake_hand):
    client = z.PyModbusClient(fake_hand.path, 115200, 1)
    yield client
    del client


def sent(hand, since=0):
    """The requests a pymodbus hand received, the same request twice in a row counted once: a
    retry, which these tests are not about (the session's attempt limit leaves pymodbus time
    enough, and the tests that run with the real one are not made against pymodbus). `since`
    is a mark, `len(hand.requests)` taken before the requests of interest, so that what came
    before it cannot shift what is compared."""
    raws = [raw for _, raw in hand.requests[since:]]
    return [raw for i, raw in enumerate(raws) if i == 0 or raw != raws[i - 1]]


def text_words(text, words=10):
    """Input registers holding `text`: two Latin-1 characters a word, high byte first, NUL-padded."""
    data = text.encode("latin-1").ljust(2 * words, b"\0")
    return [int.from_bytes(data[i : i + 2], "big") for i in range(0, 2 * words, 2)]


@pytest.fixture
def pymodbus_hand():
    """Two hands on one line, slaves 1 and 2, with distinct registers."""
    status = [356, 0, 65535, 32768, 7, 1,  # positions
              511, 2, 3, 4, 5, 6,  # speeds
              65535, 32768, 0, 0, 0, 0,  # currents
              0, 1, 2, 3, 4, 7,  # motor states
              12345, 258]  # voltage, button
    one = {"holding": {901: [0x0102], 1000: [1], 1001: [3]},
           "input": {2000: status, 3000: text_words("V2.1.0"), 3010: text_words("SN-0042")}}
    two = {"holding": {901: [3], 1000: [2], 1001: [0]},
           "input": {3000: text_words("V1.0"), 3010: text_words("SN-2")}}
    with PymodbusHand(slave_id=1, holding=one["holding"], input=one["input"], others={2: two}) as hand:
        yield hand


# --- the fake hand's clock ---------------------------------------------------------------
# The tests that meet the hand's own attempt limit (50 ms) run against fake hands that look at
# their line every LOOK seconds, so that the fake's clock brackets when the module sent each
# request: after the fake's last look without it (`Request.after`), by when the fake read it
# (`Request.at`). A loaded machine can widen that bracket and delay the fake's answers; only the
# fake's clock, never what the module did, tells whether it did.

LIMIT = 0.05  # the hand's attempt limit
BOUND = 0.45  # how long after its sending an attempt that failed keeps its slave quiet
# The writes sent once (reboot, enter update), with their 1000 ms limit, keep it quiet longer.
UNRETRIED_BOUND = 1.4
LOOK = 0.005


def bound_of(request):
    """The late-reply bound that `request`'s attempt set, if it failed."""
    once = request.function == rtu.WRITE_SINGLE and request.address in (900, 1009)
    return UNRETRIED_BOUND if once else BOUND


@fakes("fake_hand", "fake_client")
async def fresh_hand(names):
    """A fake hand of slaves 1 and 2 that looks at its line every LOOK seconds, and a client of
    slave 1 on it when the test takes one (closed afterwards). (Its pseudo-terminal is another
    device than the last run's, whose line the module may still keep quiet: fakes/pty_peer.py.)"""
    hand = FakeHand(slave_ids=(1, 2))
    hand.look_every = LOOK
    with hand:
        client = z.PyModbusClient(hand.path, 115200, 1) if "fake_client" in names else None
        try:
            yield {"fake_hand": hand, "fake_client": client}
        finally:
            if client is not None:
                await z.modbus_close(client)


def again_on_noise(test):
    """Runs `test` (which takes `fake_hand`, maybe `fake_client`, and any other fixtures or
    parameters) with a new fake hand and client each time, again while it ends in Noise, three
    times at most (noise.py)."""
    return _again_on_noise(fresh_hand)(test)


def timeline(requests):
    """The fake's clock for `requests`, in ms from the first one's earliest sending: for each, its
    last look at the line without it, when it read it, when it wrote its answer."""
    zero = requests[0].after if requests[0].after is not None else requests[0].at

    def ms(t):
        return "-" if t is None else f"{(t - zero) * 1000:.1f}"

    return "; ".join(f"{r.address} looked {ms(r.after)} read {ms(r.at)} answered {ms(r.answered)}" for r in requests)


def answer_in_time(hand, request):
    """Whether an answer good for `request` surely reached the line within its attempt's limit,
    by the fake's clock: its own or an earlier identical request's (a retry takes the answer of
    the attempt before it), written once the fake had read `request` (so after the input was
    flushed for it) and no later than the limit after the fake's last look at the line without
    it (the request went out after that look)."""
    if request.after is None:
        return False
    return any(r.raw == request.raw and r.answered is not None and request.at <= r.answered <= request.after + LIMIT
               for r in hand.requests)


async def answered(hand, first, read):
    """The value of a read that the fake hand answers within its attempts, whose requests start
    at `hand.requests[first]`. When all three attempts failed: if an answer surely came within
    an attempt's limit, by the fake's clock, the module failed; if none did, the machine held
    the fake up (Noise)."""
    try:
        return await read
    except RuntimeError as e:
        if not str(e).endswith("failed after 3 attempts"):
            raise
        attempts = hand.wait_requests(first + 3)[first:first + 3]
        in_time = [n for n, request in enumerate(attempts, 1) if answer_in_time(hand, request)]
        assert not in_time, (f"{e}, though attempts {in_time} had their answers within the limit by the fake "
                             f"hand's clock: {timeline(attempts)}")
        raise Noise(f"a read the fake answers within its attempts failed, its answers possibly late by the "
                    f"fake's clock: {e}: {timeline(attempts)}") from None


def within_bound(last, request, bound=BOUND):
    """Whether `request` surely went out before the late-reply bound that `last` (the request
    before it, an attempt that failed or went out while the line was kept quiet) set had
    passed: the fake read it no later than the bound after its last look without `last`."""
    return last.after is not None and request.at <= last.after + bound


def past_bound(hand):
    """The requests whose answers the fake may have written later than their late-reply bound
    after they went out, by its clock: such an answer no master can tell from the reply to a
    later request to the same slave. (An answer written within its bound is dropped or taken by
    a retry of its own request.)"""
    return [r for r in hand.requests
            if r.answered is not None and (r.after is None or r.answered > r.after + bound_of(r))]


def sent_by(caplog, replied):
    """The requests that calls to the hand have sent, from the module's own records: one for
    each of the `replied` calls that ended with a reply, and one for every attempt that failed,
    each of which logs a warning that ends in its retry count ("timeout, retry 0/3", "failed:
    ..., retry 1/3")."""
    return replied + sum(bool(_RETRY.search(text)) for text in records(caplog, CTX, logging.WARNING))


def words_judged(hand, got, expected):
    """Asserts that the reads returned the words expected; where they did not, the run is noise
    only if the fake may have written an answer later than its bound."""
    if got == expected:
        return
    late = past_bound(hand)
    assert late, f"reads returned {got}, not {expected}, though the fake wrote every answer within its " \
                 f"late-reply bound: {timeline(hand.requests)}"
    raise Noise(f"reads returned other words, and the fake wrote answers possibly later than their bound: "
                f"{timeline(late)}")
