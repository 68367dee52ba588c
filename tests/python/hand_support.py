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
