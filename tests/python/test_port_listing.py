"""available_usb_ports: the real listing, its arguments and its place in the module."""
import json

import pytest

import do_vereva_riv as m


def assert_port_list(raw):
    assert isinstance(raw, bytes)
    ports = json.loads(raw.decode("utf-8"))
    assert isinstance(ports, list)
    for port in ports:
        assert list(port) == ["port_name"] and port["port_name"].startswith("/dev/")
    assert b" " not in raw and b"\n" not in raw  # compact text


def test_real_listing_answers_json_array():
    # Ids no adapter on a test machine has: the selection is empty, the text exactly "[]".
    assert m.available_usb_ports(0xFFFF, 0xFFFE) == b"[]"
    assert m.available_usb_ports(vid=0, pid=0) == b"[]"
    # Whatever is attached, the FTDI ids give a well-formed list.
    assert_port_list(m.available_usb_ports(0x0403, 0x6001))


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((70000, 1), {}, OverflowError, "out of range integral type conversion attempted"),
        ((1, 65536), {}, OverflowError, "out of range integral type conversion attempted"),
        ((-1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
        ((2**70, 1), {}, OverflowError, None),
        (("1027", 1), {}, TypeError, "argument 'vid': "),
        ((1, 1.5), {}, TypeError, "argument 'pid': "),
        ((1,), {}, TypeError, None),
        ((1, 2, 3), {}, TypeError, None),
        ((), {"vid": 1, "pid": 2, "port": 3}, TypeError, None),
    ],
)
def test_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        m.available_usb_ports(*args, **kwargs)
    if text is not None:
        assert str(info.value).startswith(text)


def test_registered_after_get_bytes():
    names = list(m.__all__)
    assert names.index("available_usb_ports") == names.index("get_bytes") + 1
    assert m.available_usb_ports.__text_signature__ == "(vid, pid)"
    assert m.available_usb_ports.__doc__ is None
    assert m.available_usb_ports.__self__ is m


def test_listing_is_logged(run_python):
    proc = run_python(
        """
        import logging
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s")
        import do_vereva_riv
        print(do_vereva_riv.available_usb_ports(0xFFFF, 0xFFFE))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "b'[]'"
    assert "do_vereva_riv.serial.serialport|INFO|Available USB ports: []" in proc.stderr.splitlines()
