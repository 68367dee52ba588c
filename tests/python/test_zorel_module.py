"""The `zorel` child module as Python sees it: its names and their order, the hand enum
classes and register maps, docs and text signatures, init_config and list_available_ports."""

import json

import pytest

import do_vereva_riv as m
from hand_support import z

pytestmark = pytest.mark.timeout(60)

ALL = [
    "ZorelFirmwareType", "Baudrate", "BaudrateCAN", "ZorelError", "SkuType", "FingerId", "FingerUnitMode",
    "MotorState", "LedMode", "LedColor", "ForceLevel", "PressState", "ActionSequenceId", "ActionCmd",
    "ActionStatus", "DfuState", "RegisterAddressV1", "RegisterAddressV2", "PyModbusClient", "SerialPortCfg",
    "DeviceInfo", "MotorStatusData", "TouchSensorStatus", "TouchRawData", "LedInfo", "ButtonPressEvent",
    "ActionSequenceItem", "ActionSequence", "TurboConfig", "init_config", "modbus_open", "modbus_close",
    "list_available_ports",
]


def test_all_in_order_and_set():
    assert z.__all__ == ALL
    for name in ALL:
        assert getattr(z, name).__name__ == name


HAND_ENUMS = {
    "Baudrate": [("Baud115200", 0), ("Baud57600", 1), ("Baud19200", 2), ("Baud460800", 3)],
    "BaudrateCAN": [("Baud100Kbps", 0), ("Baud125Kbps", 1), ("Baud200Kbps", 2), ("Baud250Kbps", 3),
                    ("Baud400Kbps", 4), ("Baud500Kbps", 5), ("Baud800Kbps", 6), ("Baud1Mbps", 7), ("Baud2Mbps", 8),
                    ("Baud4Mbps", 9), ("Baud5Mbps", 10)],
    "ZorelError": [("None", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3), ("ParseFailed", 4),
                   ("AllocFailed", 5), ("ReadFailed", 6), ("OperationFailed", 7), ("SystemIsBusy", 11)],
    "ZorelFirmwareType": [("RS485Protobuf", 0), ("V1Standard", 1), ("V1Touch", 2), ("V2Standard", 3)],
    "SkuType": [("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)],
    "ForceLevel": [("Small", 1), ("Normal", 2), ("Full", 3)],
    "FingerId": [("Thumb", 1), ("ThumbAux", 2), ("Index", 3), ("Middle", 4), ("Ring", 5), ("Pinky", 6)],
    "FingerUnitMode": [("Normalized", 0), ("Physical", 1)],
    "MotorState": [("Idle", 0), ("Running", 1), ("Stall", 2), ("Turbo", 3)],
    "LedMode": [("None", 0), ("Shutdown", 1), ("Keep", 2), ("Blink", 3), ("OneShot", 4), ("Blink0_5Hz", 5),
                ("Blink2Hz", 6)],
    "LedColor": [("Unchanged", 0), ("R", 1), ("G", 2), ("RG", 3), ("B", 4), ("RB", 5), ("GB", 6), ("RGB", 7)],
    "PressState": [("None", 0), ("Down", 1), ("Up", 2)],
    "ActionSequenceId": [("DefaultGestureOpen", 1), ("DefaultGestureFist", 2), ("DefaultGesturePinchTwo", 3),
                         ("DefaultGesturePinchThree", 4), ("DefaultGesturePinchSide", 5), ("DefaultGesturePoint", 6),
                         ("CustomGesture1", 10), ("CustomGesture2", 11), ("CustomGesture3", 12),
                         ("CustomGesture4", 13), ("CustomGesture5", 14), ("CustomGesture6", 15)],
    "ActionCmd": [("SetStart", 1), ("SetFinish", 2), ("ReadStart", 3), ("ReadFinish", 4), ("Save", 5), ("Run", 6)],
    "ActionStatus": [("Idle", 0), ("Running", 1), ("Completed", 2), ("Error", 3)],
    "DfuState": [("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3), ("Completed", 4), ("Aborted", 5)],
}


@pytest.mark.parametrize("name", list(HAND_ENUMS))
def test_hand_enum_members_and_constructor(name):
    cls = getattr(z, name)
    members = HAND_ENUMS[name]
    assert [k for k, v in vars(cls).items() if isinstance(v, cls)] == [n for n, _ in members]
    assert cls.__text_signature__ == "(value)" and not cls.__doc__.split("--")[-1].strip()
    numbers = {n for _, n in members}
    for member_name, number in members:
        member = getattr(cls, member_name)
        assert repr(member) == f"{name}.{member_name}" and int(member) == member.int_value == number
        made = cls(number + 256)  # only the low 8 bits count
        assert made == member and made is not member and repr(made) == repr(member)
        assert cls(value=number - 256) == member
    for number in range(256):
        if number not in numbers:
            with pytest.raises(m.InternalPanic, match=f"^Invalid value for enum {name}$"):
                cls(number)
    with pytest.raises(OverflowError):
        cls(2**31)
    with pytest.raises(TypeError):
        range(getattr(cls, members[-1][0]))  # no index conversion


def test_hand_enum_comparisons():
    thumb = z.FingerId.Thumb
    assert z.FingerId(257) == thumb and thumb == 1 and thumb != 257 and thumb != 1.0 and thumb != "Thumb"
    assert thumb != z.ForceLevel.Small
    with pytest.raises(TypeError):
        thumb < z.FingerId.Index
    with pytest.raises(TypeError):
        hash(thumb)
    with pytest.raises(AttributeError):
        z.LedColor.RGB.int_value = 1


@pytest.mark.parametrize(
    "cls, first, last, some",
    [
        (z.RegisterAddressV1, ("EnterOta", 900), None, [("SkuType", 901), ("SetReboot", 1009), ("GetVoltage", 2024),
                                                        ("GetFwVersion", 3000), ("GetSn", 3010)]),
        (z.RegisterAddressV2, None, None, [("SkuType", 901), ("SlaveId", 1000), ("Baudrate", 1001),
                                          ("SetReboot", 1009), ("GetNowPosition", 2000), ("GetButtonStatus", 2025)]),
    ],
    ids=["V1", "V2"],
)
def test_register_maps(cls, first, last, some):
    members = [(k, v) for k, v in vars(cls).items() if isinstance(v, cls)]
    if first:
        assert (members[0][0], int(members[0][1])) == first
    numbers = [int(v) for _, v in members]
    assert numbers == sorted(numbers)  # ascending addresses
    for name, address in some:
        member = getattr(cls, name)
        assert int(member) == address and member == address and repr(member) == f"{cls.__name__}.{name}"
    assert not hasattr(members[0][1], "int_value")
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls(901)


# The class's own methods, in order, with their text signatures.
CLIENT_METHODS = [
    ("get_device_info", "($self, slave_id)"),
    ("get_device_sn", "($self, slave_id)"),
    ("get_device_fw_version", "($self, slave_id)"),
    ("get_touch_sensor_enabled", "($self, slave_id)"),
    ("get_touch_sensor_fw_versions", "($self, slave_id)"),
    ("get_sku_type", "($self, slave_id)"),
    ("get_serialport_cfg", "($self, slave_id)"),
    ("get_serialport_baudrate", "($self, slave_id)"),
    ("get_force_level", "($self, slave_id)"),
    ("get_voltage", "($self, slave_id)"),
    ("get_auto_calibration_enabled", "($self, slave_id)"),
    ("get_turbo_mode_enabled", "($self, slave_id)"),
    ("get_turbo_config", "($self, slave_id)"),
    ("get_led_info", "($self, slave_id)"),
    ("get_button_event", "($self, slave_id)"),
    ("get_motor_state", "($self, slave_id)"),
    ("get_finger_positions", "($self, slave_id)"),
    ("get_finger_speeds", "($self, slave_id)"),
    ("get_finger_currents", "($self, slave_id)"),
    ("get_motor_status", "($self, slave_id)"),
    ("get_touch_sensor_raw_data", "($self, slave_id)"),
    ("get_touch_sensor_status", "($self, slave_id)"),
    ("get_action_sequence", "($self, slave_id, action_id)"),
    ("run_action_sequence", "($self, slave_id, action_id)"),
    ("transfer_action_sequence", "($self, slave_id, action_id, sequences)"),
    ("reboot", "($self, slave_id)"),
    ("set_serialport_baudrate", "($self, slave_id, baudrate)"),
    ("set_slave_id", "($self, slave_id, new_id)"),
    ("set_force_level", "($self, slave_id, force_level)"),
    ("set_position_auto_calibration", "($self, slave_id, enabled)"),
    ("calibrate_position", "($self, slave_id)"),
    ("set_turbo_mode_enabled", "($self, slave_id, enabled)"),
    ("set_turbo_config", "($self, slave_id, turbo_config)"),
    ("set_led_info", "($self, slave_id, led_info)"),
    ("set_finger_position", "($self, slave_id, finger_id, position)"),
    ("set_finger_position_with_millis", "($self, slave_id, finger_id, position, milliseconds)"),
    ("set_finger_position_with_speed", "($self, slave_id, finger_id, position, speed)"),
    ("set_finger_positions", "($self, slave_id, positions)"),
    ("set_finger_positions_and_durations", "($self, slave_id, positions, durations)"),
    ("set_finger_positions_and_speeds", "($self, slave_id, positions, speeds)"),
    ("set_finger_unit_mode", "($self, slave_id, mode)"),
    ("get_finger_unit_mode", "($self, slave_id)"),
    ("set_thumb_aux_lock_current", "($self, slave_id, lock_current)"),
    ("get_thumb_aux_lock_current", "($self, slave_id)"),
    ("set_finger_protect_current", "($self, slave_id, finger_id, current)"),
    ("get_finger_protect_current", "($self, slave_id, finger_id)"),
    ("get_finger_min_position", "($self, slave_id, finger_id)"),
    ("get_finger_max_position", "($self, slave_id, finger_id)"),
    ("get_finger_max_current", "($self, slave_id, finger_id)"),
    ("get_finger_max_speed", "($self, slave_id, finger_id)"),
    ("set_finger_min_position", "($self, slave_id, finger_id, position)"),
    ("set_finger_max_position", "($self, slave_id, finger_id, position)"),
    ("set_finger_max_current", "($self, slave_id, finger_id, current)"),
    ("set_finger_max_speed", "($self, slave_id, finger_id, speed)"),
    ("set_finger_speed", "($self, slave_id, finger_id, speed)"),
    ("set_finger_current", "($self, slave_id, finger_id, current)"),
    ("set_finger_pwm", "($self, slave_id, finger_id, pwm)"),
    ("set_finger_speeds", "($self, slave_id, speeds)"),
    ("set_finger_currents", "($self, slave_id, currents)"),
    ("set_finger_pwms", "($self, slave_id, pwms)"),
    ("touch_sensor_setup", "($self, slave_id, bits)"),
    ("touch_sensor_reset", "($self, slave_id, bits)"),
    ("touch_sensor_calibrate", "($self, slave_id, bits)"),
    ("reset_default_gesture", "($self, slave_id)"),
    ("reset_default_settings", "($self, slave_id)"),
    ("factory_set_key", "($self, slave_id, key)"),
    ("factory_set_device_sn", "($self, slave_id, sn)"),
    ("factory_set_sku_type", "($self, slave_id, sku_type)"),
    ("factory_set_stall_durations", "($self, slave_id, durations)"),
    ("factory_set_stall_currents", "($self, slave_id, level, currents)"),
    ("factory_set_finger_pwms", "($self, slave_id, level, pwms)"),
    ("factory_get_stall_durations", "($self, slave_id)"),
    ("factory_get_stall_currents", "($self, slave_id, level)"),
    ("factory_get_finger_pwms", "($self, slave_id, level)"),
    ("start_dfu", "($self, slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)"),
]


def test_client_class_shape():
    cls = z.PyModbusClient
    assert cls.__text_signature__ == "(port_name, baudrate, slave_id)"
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own == [name for name, _ in CLIENT_METHODS]
    for name, sig in CLIENT_METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == sig
        assert method.__doc__ == ("Factory Functions" if name == "factory_set_key" else None)


@pytest.mark.parametrize(
    "fn, sig",
    [("init_config", "(fw_type)"), ("modbus_open", "(port_name, baudrate, slave_id)"), ("modbus_close", "(client)"),
     ("list_available_ports", "()")],
)
def test_function_signatures(fn, sig):
    f = getattr(z, fn)
    assert f.__text_signature__ == sig and f.__doc__ is None and f.__module__ == "zorel"


def test_list_available_ports():
    ports = z.list_available_ports()
    assert isinstance(ports, bytes) and isinstance(json.loads(ports), list)
    with pytest.raises(TypeError):
        z.list_available_ports(1)


def test_init_config_logs_and_sets_the_firmware_type(run_python):
    proc = run_python("""
        import json, logging
        class Capture(logging.Handler):
            def emit(self, r):
                print(json.dumps([r.name, r.levelno, r.getMessage(), r.pathname, r.lineno]), flush=True)
        root = logging.getLogger()
        root.addHandler(Capture())
        root.setLevel(logging.INFO)
        import do_vereva_riv
        z = do_vereva_riv.zorel
        try:
            z.init_config(3)
        except TypeError as e:
            print(json.dumps(["TypeError", str(e)]), flush=True)
        z.init_config(z.ZorelFirmwareType.V2Standard)
        z.init_config(fw_type=z.ZorelFirmwareType.V1Standard)
    """, env={"NO_COLOR": "1"}, test_limits=False)
    assert proc.returncode == 0, proc.stderr
    recs = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    recs = [r for r in recs if r[0] != "do_vereva_riv.python.py_mod"]  # the import's own version line
    version = ["do_vereva_riv.utils.logging_desktop", 20, "do_vereva_riv version: 0.4.0", "src/utils/logging_desktop", 14]
    assert recs == [
        ["TypeError", "argument 'fw_type': 'int' object cannot be converted to 'ZorelFirmwareType'"],
        version,
        ["do_vereva_riv.zorel.api", 20, "ZorelSDK initialized, fw_type: V2Standard", recs[2][3], recs[2][4]],
        version,
        ["do_vereva_riv.zorel.api", 20, "ZorelSDK initialized, fw_type: V1Standard", recs[4][3], recs[4][4]],
    ]
