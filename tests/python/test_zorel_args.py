"""Argument conversion of the hand calls, as one table over kinds and inputs; every named
TypeError carries the first TypeError as its cause.

Calls are made from synchronous code: an accepted argument list gets as far as looking for
the running event loop (asyncio's RuntimeError), a refused one fails before that."""

import sys
import time

import pytest

from hand_support import fake_client, fake_hand, z  # noqa: F401 - fixtures

pytestmark = pytest.mark.timeout(30)

OVERFLOW = (OverflowError, "^out of range integral type conversion attempted$")


class Index:
    def __index__(self):
        return 7


class Huge:
    """A sequence that claims more elements than any memory holds (and yields none)."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        raise IndexError(i)


def downcast(arg, type_name, target):
    return TypeError, f"^argument '{arg}': '{type_name}' object cannot be converted to '{target}'$"


# (call on client c, expected exception and text); None means accepted.
CASES = [
    ("u8 255", lambda c: c.get_sku_type(255), None),
    ("u8 True", lambda c: c.get_sku_type(True), None),
    ("u8 index", lambda c: c.get_sku_type(Index()), None),
    ("u8 keyword", lambda c: c.get_device_info(slave_id=1), None),
    ("u8 256", lambda c: c.get_sku_type(256), OVERFLOW),
    ("u8 -1", lambda c: c.get_sku_type(-1), OVERFLOW),
    ("u8 2**64", lambda c: c.get_sku_type(2**64), (OverflowError, None)),  # Python's own text
    ("u8 float", lambda c: c.get_sku_type(1.0),
     (TypeError, "^argument 'slave_id': 'float' object cannot be interpreted as an integer$")),
    ("u8 str", lambda c: c.get_sku_type("1"), (TypeError, "^argument 'slave_id': ")),
    ("u8 None", lambda c: c.get_sku_type(None), (TypeError, "^argument 'slave_id': ")),
    ("u8 enum", lambda c: c.get_sku_type(z.FingerId.Thumb), (TypeError, "^argument 'slave_id': ")),
    ("new_id 256", lambda c: c.set_slave_id(1, 256), OVERFLOW),
    ("new_id 0 passes", lambda c: c.set_slave_id(1, 0), None),
    ("enum", lambda c: c.set_serialport_baudrate(1, z.Baudrate.Baud460800), None),
    ("enum made", lambda c: c.set_serialport_baudrate(1, z.Baudrate(3)), None),
    ("enum int", lambda c: c.set_serialport_baudrate(1, 3), downcast("baudrate", "int", "Baudrate")),
    ("enum other", lambda c: c.set_serialport_baudrate(1, z.FingerId.Thumb),
     downcast("baudrate", "FingerId", "Baudrate")),
    ("first failure wins", lambda c: c.set_serialport_baudrate(256, "x"), OVERFLOW),
    ("missing", lambda c: c.set_slave_id(1), (TypeError, r"PyModbusClient\.set_slave_id\(\)")),
    ("surplus", lambda c: c.reboot(1, 2), (TypeError, r"PyModbusClient\.reboot\(\)")),
    ("unknown keyword", lambda c: c.reboot(slave=1), (TypeError, r"PyModbusClient\.reboot\(\)")),
    ("close", lambda c: z.modbus_close(c), None),
    ("close int", lambda c: z.modbus_close(1), downcast("client", "int", "PyModbusClient")),
    ("open", lambda c: z.modbus_open("/dev/null", z.Baudrate.Baud19200, 1), None),
    ("open str", lambda c: z.modbus_open(b"/dev/null", z.Baudrate.Baud19200, 1),
     downcast("port_name", "bytes", "PyString")),
    ("open rate", lambda c: z.modbus_open("/dev/null", 115200, 1), downcast("baudrate", "int", "Baudrate")),
    ("open slave", lambda c: z.modbus_open("/dev/null", z.Baudrate.Baud19200, 256), OVERFLOW),
    ("init_config int", lambda c: z.init_config(3), downcast("fw_type", "int", "ZorelFirmwareType")),
    ("bool int", lambda c: c.set_turbo_mode_enabled(1, 1), downcast("enabled", "int", "PyBool")),
    ("class other", lambda c: c.set_turbo_config(1, z.LedInfo(z.LedColor.R, z.LedMode.Keep)),
     downcast("turbo_config", "LedInfo", "TurboConfig")),
    ("client rate 2**32", lambda c: z.PyModbusClient("/dev/null", 2**32, 1), OVERFLOW),
    ("client rate -1", lambda c: z.PyModbusClient("/dev/null", -1, 1), OVERFLOW),
    ("client port", lambda c: z.PyModbusClient(None, 9600, 1), downcast("port_name", "NoneType", "PyString")),
    # Lists, i8/u16/i16/u32 and enum members in the result constructors.
    ("list", lambda c: z.ActionSequenceItem(0, 0, (1, 2), range(3), []), "made"),
    ("list str", lambda c: z.ActionSequenceItem(0, 0, "123456", [], []),
     (TypeError, "^argument 'positions': Can't extract `str` to `Vec`$")),
    ("list int", lambda c: z.ActionSequenceItem(0, 0, 5, [], []), downcast("positions", "int", "Sequence")),
    ("list element", lambda c: z.ActionSequenceItem(0, 0, [1, "x"], [], []),
     (TypeError, "^argument 'positions': 'str' object cannot be interpreted as an integer$")),
    ("list u16 65536", lambda c: z.ActionSequenceItem(0, 0, [65536], [], []), OVERFLOW),
    ("list length beyond memory", lambda c: z.ActionSequenceItem(0, 0, Huge(), [], []), (MemoryError, None)),
    ("rows length beyond memory", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, Huge()),
     (MemoryError, None)),
    ("list i16 -32769", lambda c: z.ActionSequenceItem(0, 0, [], [-32769], []), OVERFLOW),
    ("list i8 128", lambda c: z.MotorStatusData([], [128], [], []), OVERFLOW),
    ("state 256", lambda c: z.MotorStatusData([], [], [], [256]), OVERFLOW),
    ("state member", lambda c: z.MotorStatusData([], [], [], [z.MotorState.Idle]),
     (TypeError, "^argument 'states': '.*MotorState' object cannot be interpreted as an integer$")),
    ("u16 65536", lambda c: z.TurboConfig(65536, 0), OVERFLOW),
    ("u16 -1", lambda c: z.TurboConfig(1, -1), OVERFLOW),
    ("u32 2**32", lambda c: z.TouchRawData([2**32], [], [], [], []), OVERFLOW),
    ("record element", lambda c: z.ActionSequence(z.ActionSequenceId.CustomGesture1, [1]),
     downcast("data", "int", "ActionSequenceItem")),
    ("record str", lambda c: z.ActionSequence(z.ActionSequenceId.CustomGesture1, "ab"),
     (TypeError, "^argument 'data': Can't extract `str` to `Vec`$")),
    ("action id int", lambda c: z.ActionSequence(10, []), downcast("action_id", "int", "ActionSequenceId")),
    ("sku int", lambda c: z.DeviceInfo(1, "", ""), downcast("sku_type", "int", "SkuType")),
    ("serial str", lambda c: z.DeviceInfo(z.SkuType.MediumLeft, 1, ""), downcast("serial_number", "int", "PyString")),
    ("led", lambda c: z.LedInfo(z.LedColor.R, 3), downcast("mode", "int", "LedMode")),
    ("press", lambda c: z.ButtonPressEvent(2**31, 0, z.PressState.Up), OVERFLOW),
    ("baudrate record", lambda c: z.SerialPortCfg(1, 0), downcast("baudrate", "int", "Baudrate")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_argument_conversion(fake_client, fake_hand, call, expected):
    if expected is None:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call(fake_client)
    elif expected == "made":
        call(fake_client)
    else:
        kind, text = expected
        with pytest.raises(kind, match=text) as info:
            call(fake_client)
        assert type(info.value) is kind
        named = str(info.value)
        if kind is TypeError and named.startswith("argument '"):
            # Every named TypeError chains the first one, whoever wrote it.
            cause = info.value.__cause__
            assert type(cause) is TypeError and named.split("': ", 1)[1] == str(cause)
        elif kind is TypeError:
            assert info.value.__cause__ is None  # a call-binding error, not a conversion
    time.sleep(0.02)
    assert fake_hand.requests == []  # nothing reaches the line from a call that raised


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index here")


def test_an_argument_s_own_error_keeps_where_it_was_raised(fake_client):
    # Raised unchanged from the call, and still showing the argument's own code.
    with pytest.raises(ValueError, match="^no index here$") as info:
        fake_client.get_sku_type(RaisingIndex())
    assert info.traceback[-1].name == "__index__"


# A path is cut at its first NUL by the system: the hand's port itself stands before the NUL
# here, so anything that got as far as opening would open it.
@pytest.mark.parametrize("call", [
    lambda hand, image: z.PyModbusClient(hand.path + "\0x", 115200, 1),
    lambda hand, image: z.modbus_open(hand.path + "\0x", z.Baudrate.Baud19200, 1),
    lambda hand, image: z.PyModbusClient(hand.path, 115200, 1).start_dfu(1, image + "\0x", 0, None, None),
], ids=["constructor", "modbus_open", "start_dfu image"])
def test_nul_in_a_path_is_refused_before_anything_opens(fake_hand, tmp_path, call):
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(64))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(fake_hand, str(image))
    time.sleep(0.02)
    assert fake_hand.requests == []
