"""Enum class semantics, one table over every enum class of the module."""
import operator

import pytest

import do_vereva_riv as m

# class, [(member, number)] in declared order, constructor rule
ENUMS = [
    (m.LogLevel, [("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)], None),
    (
        m.MsgType,
        [("Tessarn", 0), ("PaxLum", 1), ("Fardel", 3), ("FardelV1_5", 4), ("Hestin", 5), ("HestinV2", 6),
         ("Calverin", 2), ("Yeln", 7), ("VUX", 8), ("Tolvan", 9), ("Zorel", 10), ("Nuvrel", 11), ("Ulo", 12),
         ("Pimro", 13), ("Sarvik", 15), ("Oyme", 16)],
        "u8",
    ),
    (m.NoiseTypes, [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)], "i32"),
    (
        m.DownsamplingOperations,
        [("Mean", 0), ("Median", 1), ("Max", 2), ("Min", 3), ("Sum", 4), ("First", 5), ("Last", 6), ("Extremes", 7)],
        "i32",
    ),
    (m.ulo.SamplingRate, [("SAMPLING_RATE_NONE", 0), ("SAMPLING_RATE_OFF", 1), ("SAMPLING_RATE_25", 2),
                          ("SAMPLING_RATE_50", 3), ("SAMPLING_RATE_100", 4), ("SAMPLING_RATE_200", 5)], "i32"),
    (m.ulo.AfeSampleRate, [("AFE_SR_INVALID", 0), ("AFE_SR_OFF", 1), ("AFE_SR_125", 2), ("AFE_SR_250", 3),
                           ("AFE_SR_500", 4), ("AFE_SR_1000", 5), ("AFE_SR_2000", 6)], "i32"),
    (m.ulo.UloImuSampleRate, [("IMU_SR_UNUSED", 0), ("IMU_SR_OFF", 1), ("IMU_SR_25", 2), ("IMU_SR_50", 3),
                              ("IMU_SR_100", 4), ("IMU_SR_400", 5)], "i32"),
    (m.ulo.MagSampleRate, [("MAG_SR_UNUSED", 0), ("MAG_SR_OFF", 1), ("MAG_SR_10", 2), ("MAG_SR_20", 3),
                           ("MAG_SR_50", 4), ("MAG_SR_100", 5)], "i32"),
    (m.ulo.CtrlBoxPort, [("PORT_NONE", 0), ("PORT_A", 1), ("PORT_B", 2), ("PORT_C", 3), ("PORT_D", 4),
                         ("PORT_E", 5), ("PORT_F", 6)], "i32"),
]
IDS = [cls.__name__ for cls, _, _ in ENUMS]


@pytest.mark.parametrize("cls, members, ctor", ENUMS, ids=IDS)
def test_members_repr_int_and_order(cls, members, ctor):
    attrs = [k for k, v in vars(cls).items() if isinstance(v, cls)]
    assert attrs == [name for name, _ in members]
    for name, number in members:
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert int(member) == number
        if ctor:
            assert member.int_value == number
            with pytest.raises(AttributeError):
                member.int_value = 1
        else:
            with pytest.raises(AttributeError):
                member.int_value


@pytest.mark.parametrize("cls, members, ctor", ENUMS, ids=IDS)
def test_comparisons(cls, members, ctor):
    (first, n1), (second, n2) = members[0], members[1]
    a, b = getattr(cls, first), getattr(cls, second)
    assert a == a and not (a != a)
    assert a != b and not (a == b)
    assert a == n1 and a != n2 and not (a != n1)
    assert not (a == n1 + 256) and not (a == -1) and a != 256 + n1
    assert not (a == float(n1)) and not (a == str(n1)) and a != None  # noqa: E711
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(a, b)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_bool_operands_are_integers():
    assert m.LogLevel.Warn == True  # noqa: E712 - True is the integer 1
    assert m.NoiseTypes.FIFTY == False  # noqa: E712


def test_members_of_different_classes_are_unequal():
    assert m.NoiseTypes.SIXTY != m.DownsamplingOperations.Median
    assert not (m.LogLevel.Warn == m.MsgType.PaxLum)


@pytest.mark.parametrize("cls, members, ctor", [e for e in ENUMS if e[2]], ids=[c.__name__ for c, _, k in ENUMS if k])
def test_constructor(cls, members, ctor):
    numbers = {n for _, n in members}
    for name, number in members:
        made = cls(number)
        assert made == getattr(cls, name) and made is not getattr(cls, name)
        assert cls(value=number) == getattr(cls, name)
    undefined = next(n for n in range(256) if n not in numbers)
    with pytest.raises(m.InternalPanic, match=f"^Invalid value for enum {cls.__name__}$"):
        cls(undefined)
    with pytest.raises(TypeError, match="^argument 'value': "):
        cls("1")
    with pytest.raises(TypeError, match="^argument 'value': "):
        cls(1.0)
    with pytest.raises(TypeError):
        cls()
    if ctor == "u8":
        for bad in (256, -1):
            with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
                cls(bad)
    else:
        assert cls(256 + members[1][1]) == getattr(cls, members[1][0])  # only the low 8 bits count
        with pytest.raises(m.InternalPanic):
            cls(-1)
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            cls(2**31)


def test_msg_type_particulars():
    assert m.MsgType.Calverin.int_value == 2
    assert m.MsgType(16) == m.MsgType.Oyme
    for bad in (14, 17, 255):
        with pytest.raises(m.InternalPanic, match="^Invalid value for enum MsgType$"):
            m.MsgType(bad)
    assert m.MsgType.Zorel == 10 and not (m.MsgType.Zorel == 266)


def test_kit_enum_particulars():
    u = m.ulo
    assert u.SamplingRate(5) == u.SamplingRate.SAMPLING_RATE_200 == 5
    assert u.SamplingRate(256) == u.SamplingRate.SAMPLING_RATE_NONE and u.SamplingRate(261) == 5
    with pytest.raises(m.InternalPanic, match="^Invalid value for enum SamplingRate$"):
        u.SamplingRate(6)
    assert u.CtrlBoxPort(6) == u.CtrlBoxPort.PORT_F and u.AfeSampleRate(6) == u.AfeSampleRate.AFE_SR_2000
    assert repr(u.UloImuSampleRate(5)) == "UloImuSampleRate.IMU_SR_400"
    assert int(u.MagSampleRate.MAG_SR_50) == u.MagSampleRate.MAG_SR_50.int_value == 4
    assert not (u.SamplingRate.SAMPLING_RATE_25 == u.AfeSampleRate.AFE_SR_125)
    assert u.AfeSampleRate.__text_signature__ == "(value)"
    for name in ("SamplingRate", "AfeSampleRate", "UloImuSampleRate", "MagSampleRate", "CtrlBoxPort"):
        assert not hasattr(m, name)  # the kit's enums live in the ulo module only


def test_log_level_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for LogLevel$"):
        m.LogLevel(2)
