"""The settings, limit, motion, action-sequence, factory and touch methods of PyModbusClient:
pymodbus as an independent slave for each family's main path (the exact requests on the wire
and the results), the fake hand for the answers off touch firmware, failures and crashes,
and the methods' own argument checks as one table."""

import asyncio
import logging
import time

import pytest

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_hand import ExceptionReply
from fakes.pymodbus_hand import PymodbusHand
from hand_support import API, CLIENT, fake_client, fake_hand, firmware, records, sent, text_words, z  # noqa: F401

pytestmark = pytest.mark.timeout(30)

FW = z.ZorelFirmwareType
R, I = rtu.READ_HOLDING, rtu.READ_INPUT


def rd(address, count=1, function=R, slave=1):
    return rtu.read_request(slave, function, address, count)


def w1(address, value, slave=1):
    return rtu.write_single_request(slave, address, value)


def wn(address, words, slave=1):
    return rtu.write_multiple_request(slave, address, words)


# Touch registers of the pymodbus hand: status words 4000 + i hold 100 + i, raw-data pairs
# (k, 0x0201), firmware texts in the first and last groups of ten.
STATUS = [100 + i for i in range(69)]
RAW = [w for k in range(47) for w in (k, 0x0201)]
FW_TEXTS = text_words("T1.2") + [0] * 30 + text_words("T9")


@pytest.fixture
def hand():
    holding = {1031: [500, 3000], 1022: [0x0307], 1002: [3], 958: [11, 12, 13, 14, 15, 16], 937: [257],
               966: [7, 8, 9, 10, 11, 12], 4110: [0, 1, 0, 0, 1]}
    inputs = {4000: STATUS, 4300: RAW, 4200: FW_TEXTS}
    with PymodbusHand(slave_id=1, holding=holding, input=inputs) as h:
        yield h


@pytest.fixture
def client(hand):
    return z.PyModbusClient(hand.path, 115200, 1)


async def test_settings(hand, client, firmware, caplog):
    turbo = await client.get_turbo_config(1)
    assert type(turbo) is z.TurboConfig and (turbo.interval, turbo.duration) == (500, 3000)
    assert await client.set_turbo_config(1, z.TurboConfig(100, 200)) == ()
    led = await client.get_led_info(1)
    assert type(led) is z.LedInfo and (led.color, led.mode) == (z.LedColor.RGB, z.LedMode.Blink)
    assert await client.set_led_info(1, z.LedInfo(z.LedColor.G, z.LedMode.Keep)) == ()
    level = await client.get_force_level(1)
    assert type(level) is z.ForceLevel and level == z.ForceLevel.Full
    assert await client.set_force_level(1, z.ForceLevel.Small) == ()
    assert await client.set_turbo_mode_enabled(1, True) == ()
    assert await client.get_turbo_mode_enabled(1) is True
    assert await client.get_auto_calibration_enabled(1) is False
    assert await client.set_position_auto_calibration(1, True) == ()
    assert await client.calibrate_position(1) == ()
    assert sent(hand) == [rd(1031, 2), wn(1031, [100, 200]), rd(1022), w1(1022, 0x0202), rd(1002), w1(1002, 1),
                          w1(1030, 1), rd(1030), rd(1033), w1(1033, 1), w1(1009, 1), w1(1034, 1)]
    assert hand.holding(1031) == 100 and hand.holding(1022) == 0x0202
    assert records(caplog, API, logging.INFO) == ["get_led_info color: 7, mode: 3", "set_force_level: Small"]
    # On V2 the LED lives at 1064 and the force level has its deprecated answer.
    firmware(FW.V2Standard)
    mark = len(hand.requests)
    assert await client.set_led_info(1, z.LedInfo(z.LedColor.RGB, z.LedMode.Blink)) == ()
    assert await client.get_force_level(1) == z.ForceLevel.Normal
    assert await client.reset_default_gesture(1) == () and await client.reset_default_settings(1) == ()
    assert sent(hand, mark) == [w1(1064, 0x0307), w1(902, 0xA5A5), w1(903, 0xA5A5)]


async def test_limits_and_motion(hand, client, firmware, caplog):
    firmware(FW.V2Standard)
    assert await client.get_finger_max_speed(1, z.FingerId.Pinky) == 16
    assert await client.set_finger_max_speed(slave_id=1, finger_id=z.FingerId.Index, speed=500) == ()
    mode = await client.get_finger_unit_mode(1)
    assert type(mode) is z.FingerUnitMode and mode == z.FingerUnitMode.Physical
    assert await client.set_finger_unit_mode(1, z.FingerUnitMode.Normalized) == ()
    assert await client.set_finger_protect_current(1, z.FingerId.ThumbAux, 300) == ()
    assert await client.get_thumb_aux_lock_current(1) == 0
    assert await client.set_finger_positions(1, [10, 20, 30, 40, 50, 60]) == ()
    assert await client.set_finger_positions_and_speeds(1, range(1, 7), (7, 8, 9, 10, 11, 12)) == ()
    assert await client.set_finger_position(1, z.FingerId.Index, 50) == ()
    assert await client.set_finger_speed(1, z.FingerId.Ring, -100) == ()
    assert await client.set_finger_pwms(1, [-1, 2]) == ()
    assert sent(hand) == [rd(963), wn(942, [2, 500]), rd(937), w1(937, 0), w1(931, 300), rd(936),
                          wn(1070, [5130, 10270, 15410]), wn(1022, [1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12]),
                          wn(1052, [2, 50, 1000]), wn(1058, [4, 65436]), wn(1046, [65535, 2])]
    assert "set_finger_positions, reg_values: [5130, 10270, 15410]" in records(caplog, API, logging.INFO)
    # V1 forms: the finger's own register.
    firmware(FW.V1Standard)
    mark = len(hand.requests)
    assert await client.set_finger_position(1, z.FingerId.Index, 50) == ()
    assert await client.set_finger_speeds(1, [-2]) == ()
    assert sent(hand, mark) == [w1(1012, 50), wn(1016, [65534])]


async def test_action_sequences(hand, client, caplog):
    rows = [[1, 250] + [10] * 6 + [65535] * 6 + [3] * 6, list(range(20))]
    assert await client.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, rows) == ()
    # The hand now holds the count 2 and the last row in its window: both reads see that row.
    seq = await client.get_action_sequence(1, z.ActionSequenceId.CustomGesture1)
    assert type(seq) is z.ActionSequence and seq.action_id == z.ActionSequenceId.CustomGesture1
    assert len(seq.data) == 2 and all(type(item) is z.ActionSequenceItem for item in seq.data)
    item = seq.data[1]
    assert (item.index, item.duration) == (0, 1)
    assert item.positions == [2, 3, 4, 5, 6, 7] and item.speeds == [8, 9, 10, 11, 12, 13]
    assert item.strengths == [14, 15, 16, 17, 18, 19]
    assert await client.run_action_sequence(1, z.ActionSequenceId.CustomGesture1) == ()
    # The two item reads are alike, so `sent` counts them once; the two items show both.
    assert sent(hand) == [w1(1098, 0x010A), w1(1099, 2), wn(1100, rows[0]), wn(1100, rows[1]), w1(1098, 0x020A),
                          w1(1098, 0x030A), rd(1099), rd(1100, 20), w1(1098, 0x040A), w1(1098, 0x060A)]
    assert records(caplog, API, logging.INFO) == ["transfer_action_sequence len: 2, CustomGesture1",
                                                  "run_action_sequence: CustomGesture1"]


async def test_factory(hand, client, firmware):
    assert await client.factory_set_device_sn(1, "ABC") == ()
    assert await client.factory_set_key(1, "é") == ()
    assert await client.factory_set_sku_type(1, z.SkuType.SmallLeft) == ()
    assert await client.factory_get_stall_currents(1, z.ForceLevel.Normal) == [7, 8, 9, 10, 11, 12]
    assert await client.factory_set_finger_pwms(1, z.ForceLevel.Full, [1, 2, 3]) == ()
    assert await client.factory_get_finger_pwms(1, z.ForceLevel.Full) == [1, 2, 3, 0, 11, 12]  # 958 on is set
    assert sent(hand)[:6] == [wn(920, [0x4142, 0x4300] + [0] * 8), wn(910, [0xC3A9] + [0] * 9), w1(901, 4),
                              rd(966, 6), wn(954, [1, 2, 3]), rd(954, 6)]
    firmware(FW.V2Standard)
    with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus_v1\(\)$"):
        await client.factory_get_stall_durations(1)


async def test_touch(hand, client, caplog):
    assert await client.get_touch_sensor_enabled(1) == 0b01001  # the thumb's register is bit 4
    assert await client.touch_sensor_setup(1, 0x01) == ()
    assert await client.get_touch_sensor_enabled(1) == 16
    assert await client.touch_sensor_reset(1, 0x05) == ()
    assert await client.touch_sensor_calibrate(1, 0x1F) == ()
    status = await client.get_touch_sensor_status(1)
    assert type(status) is list and len(status) == 5 and all(type(s) is z.TouchSensorStatus for s in status)
    thumb, pinky = status[0], status[4]
    assert (thumb.normal_force1, thumb.normal_force3, thumb.self_proximity1, thumb.status) == (100, 0, 106 * 65536 + 107, 108)
    assert (pinky.normal_force1, pinky.mutual_proximity, pinky.status) == (157, 0, 167)
    raw = await client.get_touch_sensor_raw_data(1)
    assert type(raw) is z.TouchRawData
    assert raw.thumb == [k + 65536 for k in range(7)] and raw.pinky == [k + 65536 for k in range(40, 47)]
    assert [len(raw.index), len(raw.middle), len(raw.ring)] == [11, 11, 11]
    assert await client.get_touch_sensor_fw_versions(1) == ["T1.2", "", "", "", "T9"]
    assert sent(hand) == [rd(4110, 5), wn(4110, [1, 0, 0, 0, 0]), rd(4110, 5), w1(4100, 1), w1(4102, 1),
                          wn(4105, [1] * 5), rd(4000, 69, I), rd(4300, 94, I), rd(4200, 50, I)]
    assert records(caplog, API, logging.DEBUG)[-1] == 'get_touch_sensor_fw_versions: ["T1.2", "", "", "", "T9"]'


# --- the fake hand: answers off touch firmware, failures, crashes ---------------------


async def test_touch_methods_off_touch_firmware_answer_empty(fake_hand, fake_client, firmware, caplog):
    firmware(FW.V1Standard)
    assert await fake_client.touch_sensor_reset(1, 0x1F) == ()
    assert await fake_client.get_touch_sensor_enabled(1) == 0
    assert await fake_client.get_touch_sensor_status(1) == []
    raw = await fake_client.get_touch_sensor_raw_data(1)
    assert (raw.thumb, raw.index, raw.middle, raw.ring, raw.pinky) == ([], [], [], [], [])
    assert await fake_client.get_touch_sensor_fw_versions(1) == []
    assert fake_hand.requests == []
    assert len(records(caplog, API, logging.WARNING)) == 5


async def test_failures_and_crashes(fake_hand, fake_client, firmware, caplog):
    fake_hand.script(ExceptionReply(4))
    with pytest.raises(RuntimeError) as e:
        await fake_client.factory_set_stall_currents(1, z.ForceLevel.Small, [1])
    assert str(e.value).startswith("Error setting finger currents: ")
    assert records(caplog, CLIENT, logging.INFO) == [str(e.value)]
    firmware(FW.V2Standard)
    with pytest.raises(RuntimeError, match="^Error setting finger positions and durations: invalid positions length$"):
        await fake_client.set_finger_positions_and_durations(1, [], [])
    fake_hand.set_holding(937, [2])
    with pytest.raises(m.AsyncJobCrashed, match="Invalid value for enum FingerUnitMode$"):
        await fake_client.get_finger_unit_mode(1)
    with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus_v1\(\)$"):
        await fake_client.set_force_level(1, z.ForceLevel.Full)
    firmware(FW.V1Touch)
    with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus_v2\(\)$"):
        await fake_client.get_finger_max_speed(1, z.FingerId.Thumb)
    with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus_v2\(\)$"):
        await fake_client.reset_default_settings(1)
    assert len(fake_hand.requests) == 2  # the refused write and the unit-mode read


# --- per-finger lists: one to six values, V2 positions a byte each --------------------

# (method, firmware, extra arguments before the list, first register, failure label, list name)
LIST_COMMANDS = [
    ("set_finger_positions", FW.V1Touch, (), 1010, "Error setting finger positions: ", "positions"),
    ("set_finger_speeds", FW.V1Standard, (), 1016, "Error setting finger speeds: ", "speeds"),
    ("set_finger_speeds", FW.V2Standard, (), 1034, "Error setting finger speeds: ", "speeds"),
    ("set_finger_currents", FW.V2Standard, (), 1040, "Error setting finger currents: ", "currents"),
    ("set_finger_pwms", FW.V2Standard, (), 1046, "Error setting finger pwms: ", "pwms"),
    ("factory_set_stall_durations", FW.V1Touch, (), 936, "Error setting stall durations: ", "durations"),
    ("factory_set_finger_pwms", FW.V1Standard, (z.ForceLevel.Full,), 954, "Error setting finger pwms: ", "pwms"),
    ("factory_set_stall_currents", FW.V1Touch, (z.ForceLevel.Small,), 960, "Error setting finger currents: ",
     "currents"),
]
# (id, method, firmware, extra, values, the requests on the wire or the refusal's text)
LIST_CASES = [
    (f"{method} {repr(fw).split('.')[-1]} {n}", method, fw, extra, list(range(1, n + 1)),
     [wn(address, list(range(1, n + 1)))] if 1 <= n <= 6 else label + f"invalid {name} length")
    for method, fw, extra, address, label, name in LIST_COMMANDS
    for n in (0, 1, 6, 7)
]
POSITIONS_LABEL = "Error setting finger positions: "
LIST_CASES += [
    (f"V2 positions {n}", "set_finger_positions", FW.V2Standard, (), list(range(1, n + 1)),
     POSITIONS_LABEL + "invalid positions length")
    for n in (0, 1, 7)
]
# V2 positions go two to a register, Thumb in the low byte: exactly six, each at most 255.
LIST_CASES += [
    ("V2 positions 6", "set_finger_positions", FW.V2Standard, (), [10, 20, 30, 40, 50, 60],
     [wn(1070, [5130, 10270, 15410])]),
    ("V2 positions first of 300 and 256", "set_finger_positions", FW.V2Standard, (), [0, 300, 256, 0, 0, 0],
     POSITIONS_LABEL + "invalid position value: 300"),
]
for finger in range(6):
    words = [0, 0, 0]
    words[finger // 2] = 255 << (8 * (finger % 2))
    for value, expected in ((255, [wn(1070, words)]), (256, POSITIONS_LABEL + "invalid position value: 256")):
        positions = [0] * 6
        positions[finger] = value
        LIST_CASES.append((f"V2 position {value} at {finger}", "set_finger_positions", FW.V2Standard, (), positions,
                           expected))


@pytest.mark.parametrize("method, fw, extra, values, expected", [c[1:] for c in LIST_CASES],
                         ids=[c[0] for c in LIST_CASES])
async def test_per_finger_lists(fake_hand, fake_client, firmware, caplog, method, fw, extra, values, expected):
    firmware(fw)
    call = getattr(fake_client, method)(1, *extra, values)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as e:
            await call
        assert str(e.value) == expected
        assert records(caplog, CLIENT, logging.INFO) == [expected]
        await asyncio.sleep(0.02)
        assert fake_hand.requests == []
    else:
        assert await call == ()
        assert [r.raw for r in fake_hand.requests] == expected
        assert records(caplog, CLIENT, logging.INFO) == []


# --- argument checks ----------------------------------------------------------------


class MyLed(z.LedInfo):
    pass


OVERFLOW = (OverflowError, "^out of range integral type conversion attempted$")
SAME_LENGTH_S = "Positions and speeds must have the same length"
SAME_LENGTH_D = "Positions and durations must have the same length"
TWENTY = "Each sequence must have exactly 20 elements"
ROW = list(range(20))


def downcast(arg, type_name, target):
    return TypeError, f"^argument '{arg}': '{type_name}' object cannot be converted to '{target}'$"


# (call on client c, expected): None is accepted (gets as far as the missing event loop); a
# plain text is the method's own refusal (RuntimeError, logged at error level).
CASES = [
    ("speeds lengths", lambda c: c.set_finger_positions_and_speeds(1, [1] * 6, [1] * 5), SAME_LENGTH_S),
    ("durations lengths", lambda c: c.set_finger_positions_and_durations(1, [1], []), SAME_LENGTH_D),
    ("equal empty lists", lambda c: c.set_finger_positions_and_durations(1, [], []), None),
    ("positions str first", lambda c: c.set_finger_positions_and_speeds(1, "123456", 5),
     (TypeError, "^argument 'positions': Can't extract `str` to `Vec`$")),
    ("row of 19", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [ROW, ROW[:19]]), TWENTY),
    ("row of 21", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [ROW + [0]]), TWENTY),
    ("no rows", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, []), None),
    ("tuple rows", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, (tuple(ROW),)), None),
    ("row value", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [[65536] * 20]), OVERFLOW),
    ("row str", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, ["x" * 20]),
     (TypeError, "^argument 'sequences': Can't extract `str` to `Vec`$")),
    ("action id int", lambda c: c.run_action_sequence(1, 10), downcast("action_id", "int", "ActionSequenceId")),
    ("finger int", lambda c: c.get_finger_max_speed(1, 1), downcast("finger_id", "int", "FingerId")),
    ("finger made", lambda c: c.get_finger_max_speed(1, z.FingerId(1)), None),
    ("signed speed", lambda c: c.set_finger_speed(1, z.FingerId.Thumb, -100), None),
    ("unsigned max speed", lambda c: c.set_finger_max_speed(1, z.FingerId.Thumb, -100), OVERFLOW),
    ("position 65536", lambda c: c.set_finger_position(1, z.FingerId.Thumb, 65536), OVERFLOW),
    ("pwms 40000", lambda c: c.set_finger_pwms(1, [40000]), OVERFLOW),
    ("factory pwms -1", lambda c: c.factory_set_finger_pwms(1, z.ForceLevel.Full, [-1]), OVERFLOW),
    ("level int", lambda c: c.factory_set_stall_currents(1, 1, []), downcast("level", "int", "ForceLevel")),
    ("force level int", lambda c: c.set_force_level(1, 2), downcast("force_level", "int", "ForceLevel")),
    ("mode int", lambda c: c.set_finger_unit_mode(1, 1), downcast("mode", "int", "FingerUnitMode")),
    ("sku int", lambda c: c.factory_set_sku_type(1, 4), downcast("sku_type", "int", "SkuType")),
    ("bits 256", lambda c: c.touch_sensor_reset(1, 256), OVERFLOW),
    ("enabled int", lambda c: c.set_turbo_mode_enabled(1, 1), downcast("enabled", "int", "PyBool")),
    ("enabled bool", lambda c: c.set_position_auto_calibration(1, False), None),
    ("led subclass", lambda c: c.set_led_info(1, MyLed(z.LedColor.R, z.LedMode.Keep)), None),
    ("led other", lambda c: c.set_led_info(1, z.TurboConfig(1, 2)), downcast("led_info", "TurboConfig", "LedInfo")),
    ("turbo", lambda c: c.set_turbo_config(1, z.TurboConfig(1, 2)), None),
    ("key bytes", lambda c: c.factory_set_key(1, b"k"), downcast("key", "bytes", "PyString")),
    # A NUL would reach the hand as a character of its key or serial number.
    ("key NUL", lambda c: c.factory_set_key(1, "K\0X"), (ValueError, "^embedded null byte$")),
    ("sn NUL", lambda c: c.factory_set_device_sn(1, "SN\0X"), (ValueError, "^embedded null byte$")),
    ("slave first", lambda c: c.set_finger_positions_and_speeds(256, [1], []), OVERFLOW),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_argument_checks(fake_client, fake_hand, caplog, call, expected):
    if expected is None:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call(fake_client)
    elif isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            call(fake_client)
        assert str(info.value) == expected
        assert records(caplog, CLIENT, logging.ERROR) == [expected]
    else:
        kind, text = expected
        with pytest.raises(kind, match=text) as info:
            call(fake_client)
        assert type(info.value) is kind
    if not isinstance(expected, str):
        assert records(caplog, CLIENT, logging.ERROR) == []
    time.sleep(0.02)
    assert fake_hand.requests == []  # nothing reaches the line from a refused call
