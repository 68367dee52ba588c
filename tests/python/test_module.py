"""The module as Python imports it: entry, __all__, child modules, docs, exports."""
import ctypes
import subprocess
import sys

import pytest

import do_vereva_riv as m

TOP_ALL = [
    "LogLevel", "MsgType", "NoiseTypes", "DownsamplingOperations",
    "MessageParser", "MessageStream", "PyTcpClient", "PyTcpStream", "PySerialStream",
    "LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter",
    "get_bytes", "available_usb_ports",
    "set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
    "ble", "ulo", "armband", "zorel",
]


def test_all_lists_registrations_in_order():
    assert m.__all__ == TOP_ALL
    assert m.__doc__ == ""


def test_child_modules_are_plain_attributes():
    assert [m.ble.__name__, m.ulo.__name__, m.armband.__name__, m.zorel.__name__] == ["ble", "ulo", "armband", "zorel"]
    for name in ("ble", "ulo", "armband", "zorel", "do_vereva_riv.ble"):
        assert name not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("do_vereva_riv.ble")
    from do_vereva_riv import ble  # attribute import works

    assert ble is m.ble
    assert not hasattr(m.armband, "__all__")
    assert [k for k in vars(m.armband) if not k.startswith("__")] == []


def test_second_initialisation_raises_import_error(run_python):
    proc = run_python(
        """
        import sys, do_vereva_riv
        first = do_vereva_riv
        import do_vereva_riv as again
        assert again is first
        del sys.modules["do_vereva_riv"]
        try:
            import do_vereva_riv
        except ImportError as e:
            print("ImportError:", e)
        print(first.get_bytes())
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "ImportError: do_vereva_riv may only be initialized once per interpreter process" in proc.stdout
    assert "hello_python" in proc.stdout


def test_panic_and_crash_exceptions_outside_all():
    assert issubclass(m.InternalPanic, BaseException) and not issubclass(m.InternalPanic, Exception)
    assert issubclass(m.AsyncJobCrashed, Exception)
    assert "InternalPanic" not in m.__all__ and "AsyncJobCrashed" not in m.__all__


def _ulo_device():
    return m.ulo.PyUloDevice("/dev/null-not-opened", 115200)


# Argument errors of every module: (call, parameter, the first TypeError's text). Texts the
# glue writes itself and texts of Python's own conversions alike end up as the cause.
ARGUMENT_TYPE_ERRORS = [
    ("zorel enum of another class", lambda: m.zorel.init_config(m.zorel.FingerId.Thumb), "fw_type",
     "'FingerId' object cannot be converted to 'ZorelFirmwareType'"),
    ("zorel int for an enum", lambda: m.zorel.LedInfo(m.zorel.LedColor.R, 3), "mode",
     "'int' object cannot be converted to 'LedMode'"),
    ("zorel object for a class", lambda: m.zorel.modbus_close(object()), "client",
     "'object' object cannot be converted to 'PyModbusClient'"),
    ("zorel str for a list", lambda: m.zorel.ActionSequenceItem(0, 0, "12", [], []), "positions",
     "Can't extract `str` to `Vec`"),
    ("ulo int for a bool", lambda: m.ulo.get_flex_buffer(1, 1), "clean", "'int' object cannot be converted to 'PyBool'"),
    ("ulo int for an enum", lambda: _ulo_device().set_flex_config(3), "fs",
     "'int' object cannot be converted to 'SamplingRate'"),
    ("ulo str for an int", lambda: m.ulo.get_flex_buffer("1", False), "take",
     "'str' object cannot be interpreted as an integer"),
    ("ble str for a list", lambda: m.ble.start_scan("180d"), "with_uuids", "Can't extract `str` to `Vec`"),
    ("ble int for a list", lambda: m.ble.start_scan(5), "with_uuids", "'int' object cannot be converted to 'Sequence'"),
    ("ble int in a list", lambda: m.ble.start_scan([1]), "with_uuids", "'int' object cannot be converted to 'PyString'"),
    ("ble int for a str", lambda: m.ble.connect(1), "id", "'int' object cannot be converted to 'PyString'"),
    ("top int for an enum", lambda: m.MessageParser("d", 12), "msg_type", "'int' object cannot be converted to 'MsgType'"),
    ("top bytearray for bytes", lambda: m.MessageParser("d", m.MsgType.Zorel).receive_data(bytearray(b"x")), "data",
     "'bytearray' object cannot be converted to 'PyBytes'"),
    ("top float for an int", lambda: m.available_usb_ports(1, 1.5), "pid",
     "'float' object cannot be interpreted as an integer"),
    ("enum constructor str", lambda: m.MsgType("1"), "value", "'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call, name, text", [c[1:] for c in ARGUMENT_TYPE_ERRORS],
                         ids=[c[0] for c in ARGUMENT_TYPE_ERRORS])
def test_argument_type_errors_chain_their_cause(call, name, text):
    with pytest.raises(TypeError) as info:
        call()
    error = info.value
    assert type(error) is TypeError and str(error) == f"argument '{name}': {text}"
    assert type(error.__cause__) is TypeError and str(error.__cause__) == text
    assert error.__suppress_context__


def test_get_bytes():
    assert m.get_bytes() == "hello_python"
    with pytest.raises(TypeError):
        m.get_bytes(1)


@pytest.mark.parametrize(
    "fn, sig",
    [
        (m.get_bytes, "()"),
        (m.set_msg_resp_callback, "(func)"),
        (m.set_eeg_data_callback, "(func)"),
        (m.set_imu_data_callback, "(func)"),
        (m.set_imp_data_callback, "(func)"),
    ],
)
def test_function_text_signatures(fn, sig):
    assert fn.__text_signature__ == sig
    assert fn.__doc__ is None  # the doc text after the signature marker is empty
    assert fn.__self__ is m


@pytest.mark.parametrize(
    "cls, sig",
    [
        (m.LogLevel, None),
        (m.MsgType, "(value)"),
        (m.NoiseTypes, "(value)"),
        (m.DownsamplingOperations, "(value)"),
        (m.LowPassFilter, None),
        (m.HighPassFilter, None),
        (m.BandPassFilter, None),
        (m.BandStopFilter, None),
    ],
)
def test_class_docs_and_signatures(cls, sig):
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == sig
    assert cls.__doc__ == ("" if sig else None)


def test_callback_setters_keep_one_reference():
    class Probe:
        pass

    for setter in (m.set_msg_resp_callback, m.set_eeg_data_callback, m.set_imu_data_callback, m.set_imp_data_callback):
        f, g = Probe(), Probe()
        base = sys.getrefcount(f)
        assert setter(f) is None
        assert sys.getrefcount(f) == base + 1
        setter(func=g)  # replacing releases the previous object
        assert sys.getrefcount(f) == base
        setter(None)  # any object is stored, None included
        with pytest.raises(TypeError):
            setter()


def test_filter_classes_are_read_only_without_constructor():
    fields = {
        m.LowPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
        m.HighPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
        m.BandPassFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
        m.BandStopFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
    }
    for cls, names in fields.items():
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        attrs = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
        assert attrs == names
    assert m.LowPassFilter is not m.HighPassFilter
    assert not issubclass(m.LowPassFilter, m.HighPassFilter) and not issubclass(m.HighPassFilter, m.LowPassFilter)


def test_free_string_through_ctypes():
    lib = ctypes.CDLL(m.__file__)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    lib.free_string.argtypes = [ctypes.c_void_p]
    lib.free_string(None)  # a null pointer is ignored
    buf = libc.malloc(16)
    ctypes.memmove(buf, b"hello\0", 6)
    lib.free_string(buf)


def test_abi3_suffix_and_exports():
    assert m.__file__.endswith("do_vereva_riv.abi3.so")
    out = subprocess.run(["nm", "-D", "--defined-only", m.__file__], capture_output=True, text=True, check=True).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == ["PyInit_do_vereva_riv", "free_string"]
