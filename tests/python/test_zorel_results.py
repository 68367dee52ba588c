"""The hand's result classes: constructors, read-only attributes that make new values on every
read, descriptions, and the computed properties of the motor and touch records."""

import pytest

from hand_support import z

F = "\n          \t "  # a field line of the multi-line descriptions
END = "\n      }"

item_a = z.ActionSequenceItem(1, 500, [10, 20], [-1, 2], [3])
item_b = z.ActionSequenceItem(2, 0, [], [], [])
ITEM_A = f"ActionSequenceItem {{{F}index: 1,{F}duration: 500,{F}positions: [10, 20],{F}speeds: [-1, 2],{F}strengths: [3]{END}"
ITEM_B = f"ActionSequenceItem {{{F}index: 2,{F}duration: 0,{F}positions: [],{F}speeds: [],{F}strengths: []{END}"

DESCRIPTIONS = [
    (z.TurboConfig(100, 200), "TurboConfig { interval: 100, duration: 200 }"),
    (z.LedInfo(z.LedColor.RGB, z.LedMode.Blink), "LedInfo { color: RGB, mode: Blink }"),
    (z.ButtonPressEvent(-5, 7, getattr(z.PressState, "None")),
     "ButtonPressEvent { timestamp: -5, button_id: 7, press_state: None }"),
    (z.DeviceInfo(z.SkuType.SmallLeft, "", "V1.2"), "DeviceInfo { sku_type: SmallLeft, serial_number: , firmware_version: V1.2 }"),
    (z.SerialPortCfg(1, z.Baudrate.Baud460800), "SerialPortCfg { slave_id: 1, baudrate: Baud460800 }"),
    (item_a, ITEM_A),
    (z.ActionSequence(z.ActionSequenceId.DefaultGestureOpen, []),
     f"ActionSequence {{{F}action_id: DefaultGestureOpen,{F}data: []{END}"),
    (z.ActionSequence(z.ActionSequenceId.CustomGesture6, [item_a, item_b]),
     f"ActionSequence {{{F}action_id: CustomGesture6,{F}data: [{ITEM_A}, {ITEM_B}]{END}"),
    (z.TouchSensorStatus(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 4294967295, 0),
     f"TouchSensorStatus {{{F}normal_force1: 1, normal_force2: 2, normal_force3: 3,"
     f"{F}tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,"
     f"{F}tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9,"
     f"{F}self_proximity1: 10, self_proximity2: 11, mutual_proximity: 4294967295,{F}status: 0{END}"),
    (z.TouchRawData([1], [], [2, 3], [], [4294967295]),
     f"TouchRawData {{{F}thumb: [1],{F}index: [],{F}middle: [2, 3],{F}ring: [],{F}pinky: [4294967295],\n      }}"),
    (z.MotorStatusData(b"\x01\xff", [1, 2], [3, 4], [0, 1, 2, 3, 200]),
     f"MotorStatusData {{{F}positions: [1, 255],{F}speeds: [1, 2],{F}currents: [3, 4],"
     f"{F}states: [Idle, Running, Stall, Turbo, Turbo],\n      }}"),
]
WITH_DESC = {"ActionSequenceItem", "TouchSensorStatus", "TouchRawData", "MotorStatusData", "DeviceInfo"}


@pytest.mark.parametrize("obj, text", DESCRIPTIONS, ids=[type(o).__name__ for o, _ in DESCRIPTIONS])
def test_descriptions(obj, text):
    assert obj.description == text
    name = type(obj).__name__
    if name in WITH_DESC:
        assert obj.desc() == text and type(obj).desc.__text_signature__ == "($self)"
    else:
        assert not hasattr(obj, "desc")
    assert repr(obj).startswith(f"<builtins.{name} object at 0x")  # no repr of its own
    with pytest.raises(AttributeError):
        obj.description = "x"


SIGNATURES = {
    "TurboConfig": "(interval, duration)",
    "ActionSequence": "(action_id, data)",
    "ActionSequenceItem": "(index, duration, positions, speeds, strengths)",
    "ButtonPressEvent": "(timestamp, button_id, press_state)",
    "LedInfo": "(color, mode)",
    "TouchSensorStatus": "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
                         "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, "
                         "self_proximity1, self_proximity2, mutual_proximity, status)",
    "TouchRawData": "(thumb, index, middle, ring, pinky)",
    "MotorStatusData": "(positions, speeds, currents, states)",
    "DeviceInfo": "(sku_type, serial_number, firmware_version)",
    "SerialPortCfg": "(slave_id, baudrate)",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_class_signatures_and_attribute_docs(name):
    cls = getattr(z, name)
    assert cls.__text_signature__ == SIGNATURES[name]
    fields = SIGNATURES[name][1:-1].split(", ")
    docs = {
        "DeviceInfo": ["Hand SKU", "Serial number", "Firmware version"],
        "MotorStatusData": ["Motor positions, [u8; 6]", "Motor speed", "Motor current", "Motor PWM\nMotor state"],
        "SerialPortCfg": [
            "Slave ID for the protocol\n- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast "
            "address\n- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only "
            "for control commands)",
            "Baud rate for the serial communication",
        ],
    }.get(name, [""] * len(fields))
    assert [getattr(cls, f).__doc__ or "" for f in fields] == docs


def test_fields_are_new_values_on_every_read():
    led = z.LedInfo(z.LedColor.RGB, z.LedMode.Blink)
    assert led.color == z.LedColor.RGB and led.color == 7 and led.color is not z.LedColor.RGB
    assert led.color is not led.color
    assert led == led and led != z.LedInfo(z.LedColor.RGB, z.LedMode.Blink)  # identity only
    seq = z.ActionSequence(z.ActionSequenceId.CustomGesture1, [item_a])
    seq.data.append(item_b)
    seq.data[0].speeds.append(9)
    assert len(seq.data) == 1 and seq.data[0].speeds == [-1, 2] and seq.data[0] is not item_a
    assert seq.action_id == z.ActionSequenceId.CustomGesture1 and seq.action_id == 10
    motor = z.MotorStatusData([], [], [], [7])
    assert motor.positions == b"" and isinstance(motor.positions, bytes)
    assert motor.states == [z.MotorState.Turbo] and motor.states[0] is not z.MotorState.Turbo
    assert z.MotorStatusData(range(3), (-128, 127), [], []).speeds == [-128, 127]
    with pytest.raises(AttributeError):
        led.color = z.LedColor.R
    with pytest.raises(AttributeError):
        del motor.speeds


def test_constructor_copies_items_and_accepts_subclasses():
    class MyItem(z.ActionSequenceItem):
        pass

    class MyLed(z.LedInfo):
        pass

    mine = MyItem(3, 4, [5], [6], [7])
    seq = z.ActionSequence(action_id=z.ActionSequenceId.DefaultGesturePoint, data=(mine,))
    assert type(seq.data[0]) is z.ActionSequenceItem and seq.data[0].index == 3
    assert MyLed(z.LedColor.R, z.LedMode.Keep).description == "LedInfo { color: R, mode: Keep }"


@pytest.mark.parametrize(
    "positions, closed",
    [
        ([55, 55, 99, 99, 99, 95], True),
        ([55, 55, 99, 99, 99, 94], False),
        ([54, 55, 99, 99, 99, 95], False),
        ([255, 255, 255, 255, 255, 255, 0], True),  # a seventh position does not count
        ([], True),
        ([60], True),
    ],
)
def test_motor_is_closed(positions, closed):
    assert z.MotorStatusData(positions, [], [], []).is_closed is closed


@pytest.mark.parametrize(
    "positions, currents, states, opened, idle",
    [
        ([], [], [], True, False),
        ([0] * 6 + [50], [0] * 6, [0] * 6, True, True),
        ([0, 1], [0] * 5, [0] * 6, False, False),
        ([0] * 6, [0] * 6, [0, 0, 1, 0, 0, 0], True, False),
        ([0] * 6, [0, 0, 0, 0, 0, -1], [0] * 6, True, False),
        ([0] * 6, [0] * 7, [0] * 7, True, False),
    ],
)
def test_motor_is_opened_and_idle(positions, currents, states, opened, idle):
    motor = z.MotorStatusData(positions, [], currents, states)
    assert (motor.is_opened, motor.is_idle) == (opened, idle)


@pytest.mark.parametrize("status, normal, abnormal", [(0, True, False), (1, False, True), (2, False, False)])
def test_touch_status_flags(status, normal, abnormal):
    s = z.TouchSensorStatus(*([0] * 12), status)
    assert (s.is_normal, s.is_abnormal) == (normal, abnormal)
