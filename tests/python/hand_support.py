"""Shared fixtures of the hand tests: the firmware type, the two peers and a client on them."""

import logging

import pytest

import do_vereva_riv as m
from fakes.fake_hand import FakeHand
from fakes.pymodbus_hand import PymodbusHand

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
