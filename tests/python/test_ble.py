"""The ble module against a mocked BlueZ on a private D-Bus: adapter state, scanning with
manufacturer-data decoding, connection with GATT discovery, battery level, device
information, notifications and disconnection; and the module's surface and argument checks."""

import asyncio
import logging
import threading
import time

import dbus
import pytest

import do_vereva_riv as m
from fakes.bluez_mock import ADAPTER_IFACE, BLUEZ, CHAR_IFACE, DEVICE_IFACE, address_id

ble = m.ble

# One mocked BlueZ serves these tests, as the module opens its bus once per process: spread
# over processes (pytest-xdist), they go to one of them together.
pytestmark = pytest.mark.xdist_group("bluez")

# The log bridge fixes each target's level at its first record: open the BLE targets now.
for _name in ("do_vereva_riv.ble", "do_vereva_riv.python.ble"):
    logging.getLogger(_name).setLevel(logging.DEBUG)

LIB = "do_vereva_riv.ble.lib"
PY = "do_vereva_riv.python.ble.py_mod_ble"
ADAPTER = "/org/bluez/hci0"

TSRN_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
TSRN_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
TSRN_WRITE = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
PAXLUM_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"
DIS_SERVICE = "0000180a-0000-1000-8000-00805f9b34fb"


def std(short):
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


class Calls:
    """A callable that records its argument tuples; called on the module's worker threads."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def __call__(self, *args):
        with self.cond:
            self.items.append(args)
            self.cond.notify_all()

    def wait_for(self, pred, timeout=10):
        with self.cond:
            ok = self.cond.wait_for(lambda: pred(self.items), timeout)
        assert ok, f"timed out; calls so far: {self.items}"
        return list(self.items)

    def wait_count(self, n, timeout=10):
        return self.wait_for(lambda items: len(items) >= n, timeout)


def records(caplog, name, level=None):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


def wait_record(caplog, name, prefix, timeout=10):
    done = threading.Event()
    for _ in range(int(timeout / 0.02)):
        found = [t for t in records(caplog, name) if t.startswith(prefix)]
        if found:
            return found
        done.wait(0.02)
    raise AssertionError(f"no record starting with {prefix!r}: {records(caplog, name)}")


_address_counter = iter(range(1, 255))


def next_address():
    return f"C0:FF:EE:00:00:{next(_address_counter):02X}"


@pytest.fixture(scope="module")
def central(bluez):
    """The module's one central adapter on the mock, initialised once for these tests (every
    init_adapter starts one more event listener)."""
    states = Calls()
    ble.set_adapter_state_callback(states)

    assert run(ble.init_adapter) == ()
    states.wait_for(lambda items: (1,) in items)
    return states


def _between_tests(*args):
    """The callable of every peripheral event between two tests."""


PERIPHERAL_SETTERS = (ble.set_device_discovered_callback, ble.set_scan_result_callback,
                      ble.set_connection_state_callback, ble.set_received_data_callback,
                      ble.set_battery_level_callback, ble.set_device_info_callback)


@pytest.fixture(autouse=True)
def peripherals_end_with_their_test(request):
    """Nothing of a test's peripherals reaches the next test's callables. The central's event
    listener reports a link's end when BlueZ signals it, which may be after the test's last
    call returned (a disconnect returns with BlueZ's answer, the signal comes on its own). So
    once a test that used the central has ended: every link it left up goes down, the
    listener is waited for until it has handled every signal sent before (settle), and the
    callables are set to one that does nothing, which the next test replaces with its own."""
    if "central" not in request.fixturenames:
        yield
        return
    central, bluez = request.getfixturevalue("central"), request.getfixturevalue("bluez")
    yield
    for path in bluez.connected_devices():
        bluez.update(path, DEVICE_IFACE, {"Connected": False, "ServicesResolved": False})
    settle(central, bluez)
    for setter in PERIPHERAL_SETTERS:
        setter(_between_tests)


@pytest.fixture
def scanning(central, bluez):
    """A running scan (no filter) with fresh scan-result and device-discovered callables."""
    results, discovered = Calls(), Calls()
    ble.set_scan_result_callback(results)
    ble.set_device_discovered_callback(discovered)

    assert run(ble.start_scan) == ()
    yield results, discovered
    run(ble.stop_scan)


def settle(central, bluez):
    """Returns once the event listener has handled every signal sent before: it takes events
    one at a time, so a state update sent last is reported only after them."""
    before = len(central.items)
    bluez.update(ADAPTER, ADAPTER_IFACE, {"Powered": False})
    bluez.update(ADAPTER, ADAPTER_IFACE, {"Powered": True})
    central.wait_count(before + 2)


def wait_until(predicate, timeout):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.01)
    return predicate()


def run(call, timeout=15):
    """Calls `call` (which starts an operation) inside a new event loop and awaits it."""

    async def main():
        return await asyncio.wait_for(call(), timeout)

    return asyncio.run(main())


# --- the module's surface -----------------------------------------------------------------


def test_module_surface_and_argument_checks():
    assert ble.__all__ == [
        "CentralAdapterState",
        "ConnectionState",
        "init_adapter",
        "start_scan",
        "stop_scan",
        "connect",
        "disconnect",
        "set_adapter_state_callback",
        "set_device_discovered_callback",
        "set_scan_result_callback",
        "set_connection_state_callback",
        "set_received_data_callback",
        "set_battery_level_callback",
        "set_device_info_callback",
    ]
    assert ble.start_scan.__text_signature__ == "(with_uuids=None)"
    assert ble.connect.__text_signature__ == "(id)"
    assert not hasattr(ble, "ScanResult") and not hasattr(ble, "BLEDeviceInfo")
    assert repr(ble.CentralAdapterState.PoweredOff) == "CentralAdapterState.PoweredOff"
    assert ble.ConnectionState(3) == ble.ConnectionState.Disconnected == 3
    assert ble.ConnectionState(257) == ble.ConnectionState.Connected
    for bad in (4, -1):
        with pytest.raises(BaseException, match="Invalid value for enum ConnectionState"):
            ble.ConnectionState(bad)
    with pytest.raises(OverflowError):
        ble.ConnectionState(2147483648)
    with pytest.raises(TypeError, match="argument 'value'"):
        ble.CentralAdapterState("1")
    with pytest.raises(TypeError):
        hash(ble.CentralAdapterState.PoweredOn)
    assert int(ble.CentralAdapterState.PoweredOff) == ble.CentralAdapterState.PoweredOff.int_value == 2

    # Argument errors are raised by the call itself, before any loop is needed.
    for bad in (TSRN_SERVICE, {TSRN_SERVICE}, [1], 5):
        with pytest.raises(TypeError, match="argument 'with_uuids'"):
            ble.start_scan(bad)
    with pytest.raises(TypeError, match="argument 'with_uuids'"):
        ble.start_scan(with_uuids=TSRN_SERVICE)
    with pytest.raises(TypeError):
        ble.start_scan([], [])
    with pytest.raises(TypeError, match="argument 'id'"):
        ble.connect(1)
    with pytest.raises(TypeError):
        ble.disconnect()
    with pytest.raises(TypeError):
        ble.init_adapter(1)
    with pytest.raises(TypeError):
        ble.stop_scan(None)
    with pytest.raises(RuntimeError):
        ble.init_adapter()  # no running loop


@pytest.mark.timeout(60)
def test_operations_before_any_adapter(run_python):
    # A fresh interpreter whose system bus does not exist: init_adapter finds no adapter and
    # completes; connect and disconnect then log and report nothing.
    proc = run_python(
        """
        import asyncio, logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(name)s %(message)s")
        import do_vereva_riv as m
        ble = m.ble
        states = []
        ble.set_connection_state_callback(lambda *a: states.append(a))
        async def main():
            assert await ble.start_scan() == ()
            assert await ble.connect("00000000-0000-0000-0000-000000000001") == ()
            assert await ble.disconnect("00000000-0000-0000-0000-000000000001") == ()
            assert await asyncio.wait_for(ble.init_adapter(), 20) == ()
            assert await ble.connect("00000000-0000-0000-0000-000000000001") == ()
        asyncio.run(main())
        print("states", states)
        """,
        env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
        timeout=50,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines.count("do_vereva_riv.ble.lib No central adapter available.") == 4
    failed = [line for line in lines if "Failed to list Bluetooth adapters: " in line]
    assert len(failed) == 1 and "Failed to connect to the system bus" in failed[0]
    assert "states []" in lines
    assert not any("Central adapter initialized." in line for line in lines)


# --- adapter state ------------------------------------------------------------------------


@pytest.mark.timeout(30)
def test_adapter_state_follows_powered(central, bluez):
    # The listener reports the state at start (1, a plain int), then every Powered change.
    assert central.items[0] == (1,)
    assert type(central.items[0][0]) is int
    before = len(central.items)
    bluez.update(ADAPTER, ADAPTER_IFACE, {"Powered": False})
    bluez.update(ADAPTER, ADAPTER_IFACE, {"Powered": True})
    items = central.wait_count(before + 2)
    assert items[before:] == [(2,), (1,)]
    assert items[before][0] == ble.CentralAdapterState.PoweredOff


# --- scanning -----------------------------------------------------------------------------


@pytest.mark.timeout(30)
@pytest.mark.parametrize(
    "services, data, battery, pairing",
    [
        ([TSRN_SERVICE], {0x4D51: [0x55, 0x01]}, 85, True),
        ([TSRN_SERVICE], {0x4D51: [0x55]}, 0, False),  # too short for the tsrn layout
        ([PAXLUM_SERVICE], {0x514D: [0, 0, 0, 0, 0, 0, 0x64, 0x02]}, 100, False),
        ([PAXLUM_SERVICE], {0x4D51: [0, 0, 0, 0, 0, 0, 7, 1]}, 7, True),
        ([TSRN_SERVICE, PAXLUM_SERVICE], {0x4D51: [0x10, 0x01, 0, 0, 0, 0, 9, 0]}, 16, True),  # tsrn first
        ([TSRN_SERVICE], {0x514D: [9, 1], 0x4D51: [1, 1]}, 1, True),  # 0x4D51 wins
        ([], {0x4D51: [0x55, 0x01]}, 0, False),  # no known service
        ([TSRN_SERVICE], {0x1234: [0x55, 0x01]}, 0, False),  # neither company id
    ],
)
def test_scan_result_decodes_manufacturer_data(scanning, bluez, services, data, battery, pairing):
    results, discovered = scanning
    address = next_address()
    pid = address_id(address)
    path = bluez.add_device(address, "Tsrn-1", services=services)
    bluez.set_manufacturer_data(path, data)
    items = results.wait_for(lambda items: any(a[0] == pid for a in items))
    (rid, result) = [a for a in items if a[0] == pid][-1]
    assert (result.id, result.name, result.rssi) == (pid, "Tsrn-1", -79)
    assert (result.battery_level, result.is_in_pairing_mode) == (battery, pairing)
    assert type(result.rssi) is int and result.rssi < 0

    # The discovery itself (InterfacesAdded) reaches the device-discovered callable.
    found = discovered.wait_for(lambda items: any(a[0] == pid for a in items))
    (did, record) = [a for a in found if a[0] == pid][0]
    assert did == record.id == pid
    assert (record.battery_level, record.is_in_pairing_mode, record.name) == (0, False, "Tsrn-1")
    with pytest.raises(AttributeError):
        record.name = "x"
    with pytest.raises(TypeError, match="No constructor defined for ScanResult"):
        type(record)()


@pytest.mark.timeout(30)
def test_scan_filter_reaches_bluez_and_stop_scan_unregisters(central, bluez, caplog):
    results = Calls()
    ble.set_scan_result_callback(results)
    ble.set_device_discovered_callback(Calls())
    assert run(lambda: ble.start_scan((TSRN_SERVICE.upper(),))) == ()
    assert bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))
    discovery_filter = bluez.get(ADAPTER, ADAPTER_IFACE, "DiscoveryFilter")
    assert [str(u) for u in discovery_filter["UUIDs"]] == [TSRN_SERVICE]
    assert (str(discovery_filter["Transport"]), bool(discovery_filter["DuplicateData"])) == ("le", True)
    assert f"start_scan_with_uuids: [{TSRN_SERVICE}]" in records(caplog, LIB)
    # A second start while running reaches neither the flag nor BlueZ.
    assert run(lambda: ble.start_scan([PAXLUM_SERVICE])) == ()
    assert [str(u) for u in bluez.get(ADAPTER, ADAPTER_IFACE, "DiscoveryFilter")["UUIDs"]] == [TSRN_SERVICE]

    assert run(lambda: ble.stop_scan()) == ()
    assert not bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))

    # A new scan after stop_scan: the old callables stay unregistered until set again.
    assert run(lambda: ble.start_scan()) == ()
    address = next_address()
    path = bluez.add_device(address, "Tsrn-2", services=[TSRN_SERVICE])
    bluez.set_manufacturer_data(path, {0x4D51: [1, 0]})
    settle(central, bluez)
    again = Calls()
    ble.set_scan_result_callback(again)
    bluez.set_manufacturer_data(path, {0x4D51: [2, 0]})
    items = again.wait_count(1)
    assert items[0][1].battery_level == 2
    assert results.items == []
    run(lambda: ble.stop_scan())


@pytest.mark.timeout(30)
def test_raising_or_uncallable_scan_callbacks_are_logged(scanning, bluez, caplog):
    ble.set_scan_result_callback(None)
    address = next_address()
    path = bluez.add_device(address, "Tsrn-3", services=[TSRN_SERVICE])
    bluez.set_manufacturer_data(path, {0x4D51: [3, 0]})
    found = wait_record(caplog, PY, "Error calling callback: ")
    assert "TypeError" in found[0]

    seen = Calls()

    def boom(*args):
        seen(*args)
        raise ValueError("callable failed")

    ble.set_scan_result_callback(boom)
    bluez.set_manufacturer_data(path, {0x4D51: [4, 0]})
    bluez.set_manufacturer_data(path, {0x4D51: [5, 0]})
    items = seen.wait_count(2)  # the scan goes on after a raising callable
    assert [a[1].battery_level for a in items[:2]] == [4, 5]
    assert any("ValueError" in t for t in records(caplog, PY) if t.startswith("Error calling callback: "))


@pytest.mark.timeout(30)
def test_a_filtered_scan_reports_its_devices_once_each_known_ones_included(central, bluez):
    # BlueZ signals every device to every client and merges the clients' filters: a second
    # client's unfiltered discovery must not widen this process's filtered scan.
    addresses = {kind: next_address() for kind in ("known", "known_other", "new", "new_other")}
    ids = {kind: address_id(a) for kind, a in addresses.items()}
    services = {"known": TSRN_SERVICE, "new": TSRN_SERVICE, "known_other": PAXLUM_SERVICE, "new_other": PAXLUM_SERVICE}
    paths = {}
    for kind in ("known", "known_other"):  # known to BlueZ before the scan starts
        paths[kind] = bluez.add_device(addresses[kind], kind, services=[services[kind]])
    settle(central, bluez)  # their signals are handled before the scan starts

    results, discovered = Calls(), Calls()
    ble.set_scan_result_callback(results)
    ble.set_device_discovered_callback(discovered)
    assert run(lambda: ble.start_scan([TSRN_SERVICE])) == ()
    other = dbus.bus.BusConnection(bluez.address)
    try:
        panel = dbus.Interface(other.get_object(BLUEZ, ADAPTER), ADAPTER_IFACE)
        panel.SetDiscoveryFilter(dbus.Dictionary({}, signature="sv"))
        panel.StartDiscovery()
        for kind in ("new", "new_other"):  # the new ones get their services in a later signal
            paths[kind] = bluez.add_device(addresses[kind], kind, services=[services[kind]])
        for n, path in enumerate(paths.values()):
            bluez.set_manufacturer_data(path, {0x4D51: [n, 0]})
            bluez.update(path, DEVICE_IFACE, {"RSSI": dbus.Int16(-60 - n)})
        settle(central, bluez)
    finally:
        other.close()
        run(ble.stop_scan)

    assert sorted(a[0] for a in discovered.items) == sorted([ids["known"], ids["new"]])
    assert {a[0] for a in results.items} == {ids["known"], ids["new"]}


@pytest.mark.timeout(30)
def test_a_refused_scan_start_is_logged_and_the_next_one_is_sent(central, bluez, caplog):
    bluez.knob(ADAPTER, ADAPTER_IFACE, "RefuseDiscovery", True)
    try:
        assert run(ble.start_scan) == ()
    finally:
        bluez.knob(ADAPTER, ADAPTER_IFACE, "RefuseDiscovery", False)
    failed = [t for t in records(caplog, LIB, logging.ERROR) if t.startswith("Failed to start scan: ")]
    assert failed == ["Failed to start scan: org.bluez.Error.NotReady: Resource Not Ready"]
    assert not bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))

    assert run(ble.start_scan) == ()
    assert bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))
    run(ble.stop_scan)


# --- connection ---------------------------------------------------------------------------


def add_gatt_device(central, bluez, address, *, tx=True, battery=True, info=True, name="Tsrn-GATT"):
    """A device with its GATT tree, which the module's listener has taken in when this returns
    (a connect looks the device up in what the listener has seen)."""
    path = bluez.add_device(address, name, services=[TSRN_SERVICE])
    data = bluez.add_service(path, 0x10, TSRN_SERVICE)
    chars = {}
    chars["data"] = bluez.add_characteristic(data, 0x13, TSRN_DATA, ["notify"])
    # A second notifying characteristic with a larger UUID: RX must be the smaller one.
    chars["data2"] = bluez.add_characteristic(data, 0x15, "0d740004-d26f-4dbb-95e8-a4f5c55c57a9", ["notify"])
    if tx:
        chars["tx"] = bluez.add_characteristic(data, 0x11, TSRN_WRITE, ["write", "write-without-response"])
    if battery:
        bat = bluez.add_service(path, 0x20, BATTERY_SERVICE)
        chars["battery"] = bluez.add_characteristic(bat, 0x21, BATTERY_LEVEL, ["read", "notify"], b"\x5a")
    if info:
        dis = bluez.add_service(path, 0x30, DIS_SERVICE)
        bluez.add_characteristic(dis, 0x31, std(0x2A29), ["read"], b"Acme \xff Labs")
        bluez.add_characteristic(dis, 0x33, std(0x2A24), ["read"], b"T-1")
        bluez.add_characteristic(dis, 0x35, std(0x2A25), ["read"], b"SN0042")
        bluez.add_characteristic(dis, 0x37, std(0x2A27), ["read"], b"rev B")
        # Firmware Revision (0x2A26) is missing: its field is the empty text.
    other = bluez.add_service(path, 0x40, "0000fff0-0000-1000-8000-00805f9b34fb")
    chars["other"] = bluez.add_characteristic(other, 0x41, "0000fff1-0000-1000-8000-00805f9b34fb", ["notify"])
    settle(central, bluez)
    return path, chars


@pytest.mark.timeout(60)
def test_connect_notify_and_disconnect(central, bluez, caplog):
    states, infos, levels, data = Calls(), Calls(), Calls(), Calls()
    ble.set_connection_state_callback(states)
    ble.set_device_info_callback(infos)
    ble.set_battery_level_callback(levels)
    ble.set_received_data_callback(data)
    address = next_address()
    pid = address_id(address)
    path, chars = add_gatt_device(central, bluez, address)

    # The id given in upper case: the callbacks receive the lower-case text.
    assert run(lambda: ble.connect(pid.upper())) == ()
    assert states.wait_count(2)[:2] == [(pid, 0), (pid, 1)]
    assert f'Successfully connected to peripheral: "{pid.upper()}"' in records(caplog, LIB)
    assert "Read battery level: 90" in records(caplog, LIB)
    assert bool(bluez.get(chars["data"], "org.bluez.GattCharacteristic1", "Notifying"))
    assert not bool(bluez.get(chars["data2"], "org.bluez.GattCharacteristic1", "Notifying"))
    assert bool(bluez.get(chars["battery"], "org.bluez.GattCharacteristic1", "Notifying"))

    (iid, info), = infos.wait_count(1)
    assert iid == pid
    assert (info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (
        "Acme \ufffd Labs",
        "T-1",
        "SN0042",
        "rev B",
        "",
    )

    # Notifications: outside the table ignored, data and battery routed, in order.
    bluez.notify(chars["other"], b"\x09")
    bluez.notify(chars["data"], b"\x01\x02\x03")
    bluez.notify(chars["battery"], b"\x5a")
    bluez.notify(chars["data"], b"")
    assert data.wait_count(2) == [(pid, b"\x01\x02\x03"), (pid, b"")]
    assert levels.wait_count(1) == [(pid, 90)]

    assert run(lambda: ble.disconnect(pid)) == ()
    assert states.wait_count(4)[2:] == [(pid, 2), (pid, 3)]
    assert not bool(bluez.get(path, DEVICE_IFACE, "Connected"))


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "case, error",
    [
        ("no_tx", "Write characteristic not found"),
        ("refused", "org.bluez.Error.Failed: Connection refused"),
        ("unknown", "Device not found"),
    ],
)
def test_connect_failures_report_disconnected(central, bluez, caplog, case, error):
    states = Calls()
    ble.set_connection_state_callback(states)
    address = next_address()
    pid = address_id(address)
    if case == "no_tx":
        add_gatt_device(central, bluez, address, tx=False)
    elif case == "refused":
        path, _ = add_gatt_device(central, bluez, address)
        bluez.obj(path).AddProperty(DEVICE_IFACE, "FailConnect", True)
    assert run(lambda: ble.connect(pid)) == ()
    assert states.wait_count(2) == [(pid, 0), (pid, 3)]
    failed = [t for t in records(caplog, LIB) if t.startswith("Failed to connect to peripheral: ")]
    assert failed and error in failed[-1]


@pytest.mark.timeout(60)
def test_notifications_carry_only_what_the_connection_subscribed_to(central, bluez):
    levels, data = Calls(), Calls()
    ble.set_battery_level_callback(levels)
    ble.set_received_data_callback(data)
    address = next_address()
    pid = address_id(address)
    path, chars = add_gatt_device(central, bluez, address)
    # A data characteristic of the table that is not RX (0d740003 sorts first): never subscribed.
    paxlum = bluez.add_service(path, 0x50, PAXLUM_SERVICE)
    unsubscribed = bluez.add_characteristic(paxlum, 0x51, "4de50003-a20c-ae01-bf63-0242ac130002", ["read", "notify"], b"\x07")
    assert run(lambda: ble.connect(pid)) == ()
    assert not bool(bluez.get(unsubscribed, CHAR_IFACE, "Notifying"))

    # Another client reads it and its value changes; then the subscribed ones notify.
    other = dbus.bus.BusConnection(bluez.address)
    try:
        dbus.Interface(other.get_object(BLUEZ, unsubscribed), CHAR_IFACE).ReadValue(dbus.Dictionary({}, signature="sv"))
    finally:
        other.close()
    bluez.notify(unsubscribed, b"\x08")
    bluez.notify(chars["data"], b"\x01")
    bluez.notify(chars["battery"], b"\x10")
    # The battery read of the connection itself (90) came before the stream and is not in it.
    assert levels.wait_count(1) == [(pid, 16)]
    assert data.items == [(pid, b"\x01")]
    run(lambda: ble.disconnect(pid))


@pytest.mark.timeout(60)
@pytest.mark.parametrize("disconnect_refused", [False, True])
def test_a_connection_failing_after_the_connect_step_is_taken_down_and_can_be_retried(
    central, bluez, caplog, disconnect_refused
):
    states = Calls()
    ble.set_connection_state_callback(states)
    address = next_address()
    pid = address_id(address)
    path, chars = add_gatt_device(central, bluez, address)
    bluez.knob(chars["data"], CHAR_IFACE, "FailNotify", True)
    bluez.knob(path, DEVICE_IFACE, "FailDisconnect", disconnect_refused)

    assert run(lambda: ble.connect(pid)) == ()
    settle(central, bluez)
    # Disconnected once: from the listener when the link went down, else from the connection.
    assert states.items == [(pid, 0), (pid, 3)]
    assert bool(bluez.get(path, DEVICE_IFACE, "Connected")) == disconnect_refused
    failed = [t for t in records(caplog, LIB) if t.startswith("Failed to connect to peripheral: ")]
    assert "Notify failed" in failed[-1]

    # The retry connects, whether the link is down or still up (AlreadyConnected).
    bluez.knob(chars["data"], CHAR_IFACE, "FailNotify", False)
    bluez.knob(path, DEVICE_IFACE, "FailDisconnect", False)
    assert run(lambda: ble.connect(pid)) == ()
    assert states.wait_count(4)[2:] == [(pid, 0), (pid, 1)]
    run(lambda: ble.disconnect(pid))


@pytest.fixture
def held_device(central, bluez):
    """A new device whose services stay unresolved after Connect, with a fresh connection-state
    callable: (states, id, object path)."""
    states = Calls()
    ble.set_connection_state_callback(states)
    address = next_address()
    path, _ = add_gatt_device(central, bluez, address)
    bluez.knob(path, DEVICE_IFACE, "HoldServices", True)
    return states, address_id(address), path


@pytest.mark.timeout(30)
@pytest.mark.parametrize("ending", ["link_drop", "cancel"])
def test_service_discovery_ends_at_once_when_the_link_drops_or_the_call_is_cancelled(
    central, bluez, caplog, held_device, ending
):
    states, pid, path = held_device

    async def main():
        connecting = ble.connect(pid)
        # The listener has seen the link come up: the connection waits for the services now.
        await asyncio.to_thread(wait_record, caplog, LIB, f"DeviceConnected: {pid}")
        if ending == "cancel":
            connecting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await connecting
        else:
            bluez.update(path, DEVICE_IFACE, {"Connected": False})
            # Well within the 20 s that service discovery waits for BlueZ.
            assert await asyncio.wait_for(connecting, 5) == ()

    asyncio.run(main())
    # Every cache change wakes the waits for BlueZ: a cancelled one must be gone from them.
    bluez.update(path, DEVICE_IFACE, {"ServicesResolved": True})
    settle(central, bluez)
    if ending == "cancel":
        assert states.items == [(pid, 0)]
    else:
        assert states.items == [(pid, 0), (pid, 3)]
        failed = [t for t in records(caplog, LIB) if t.startswith("Failed to connect to peripheral: ")]
        assert failed[-1] == "Failed to connect to peripheral: The peripheral disconnected during service discovery"


@pytest.mark.timeout(60)
def test_connects_cancelled_at_any_step_leave_the_central_working(central, bluez, caplog, held_device):
    """A cancel lands before, during or after the job's hop to the bus's thread; each one ends
    its connection there, and the device then connects once, normally."""
    states, pid, path = held_device

    async def main():
        for delay in (0, 0.001, 0.005, 0.02, 0.1):
            connecting = ble.connect(pid)
            await asyncio.sleep(delay)
            connecting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await connecting

    asyncio.run(main())
    # The link stays up with its services held; now they resolve. A connection whose cancel was
    # lost would wake with them and connect as well.
    bluez.update(path, DEVICE_IFACE, {"ServicesResolved": True})
    settle(central, bluez)
    assert run(lambda: ble.connect(pid)) == ()
    settle(central, bluez)
    assert states.items.count((pid, 1)) == 1 and (pid, 3) not in states.items
    assert records(caplog, LIB).count(f'Successfully connected to peripheral: "{pid}"') == 1
    run(lambda: ble.disconnect(pid))


@pytest.mark.timeout(60)
def test_connect_without_battery_or_info_characteristics(central, bluez, caplog):
    states, infos = Calls(), Calls()
    ble.set_connection_state_callback(states)
    ble.set_device_info_callback(infos)
    address = next_address()
    pid = address_id(address)
    add_gatt_device(central, bluez, address, battery=False, info=False)
    assert run(lambda: ble.connect(pid)) == ()
    assert states.wait_count(2) == [(pid, 0), (pid, 1)]
    assert "Battery characteristic not found." in records(caplog, LIB)
    (iid, info), = infos.wait_count(1)
    assert (iid, info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (pid, "", "", "", "", "")


@pytest.mark.timeout(30)
def test_refused_disconnect_reports_disconnecting_only(central, bluez, caplog):
    states = Calls()
    ble.set_connection_state_callback(states)
    address = next_address()
    pid = address_id(address)
    path = bluez.add_device(address, "Tsrn-4")
    bluez.obj(path).AddProperty(DEVICE_IFACE, "FailDisconnect", True)
    settle(central, bluez)  # the disconnect looks the device up in what the listener has seen
    assert run(lambda: ble.disconnect(pid)) == ()
    assert states.wait_count(1) == [(pid, 2)]
    assert any(t.startswith("Failed to disconnect from peripheral: ") for t in records(caplog, LIB))
    assert states.items == [(pid, 2)]


@pytest.mark.timeout(60)
def test_setters_stay_callable_during_and_inside_deliveries(scanning, bluez):
    # A callable that registers another one for its own event: the next delivery calls only
    # the new one.
    second = Calls()
    first = Calls()

    def replace_self(*args):
        first(*args)
        ble.set_scan_result_callback(second)

    ble.set_scan_result_callback(replace_self)
    address = next_address()
    pid = address_id(address)
    path = bluez.add_device(address, "Tsrn-5", services=[TSRN_SERVICE])
    bluez.set_manufacturer_data(path, {0x4D51: [10, 0]})
    first.wait_count(1)
    bluez.set_manufacturer_data(path, {0x4D51: [11, 0]})
    assert [a[1].battery_level for a in second.wait_count(1)] == [11]
    assert [a[1].battery_level for a in first.items] == [10]

    # Setters called over and over on this thread while another thread makes BlueZ send
    # advertisements: neither side may wait for the other.
    last = Calls()
    stop = threading.Event()

    def advertise():
        n = 0
        while not stop.is_set():
            bluez.set_manufacturer_data(path, {0x4D51: [n % 100, 0]})
            n += 1

    counter = Calls()
    sender = threading.Thread(target=advertise)
    sender.start()
    try:
        # Until deliveries have run between the registrations (the counter is registered anew
        # each time, so each registration races with a delivery).
        while len(counter.items) < 50:
            ble.set_scan_result_callback(counter)
            ble.set_device_discovered_callback(Calls())
    finally:
        stop.set()
        sender.join(10)
    ble.set_scan_result_callback(last)
    bluez.set_manufacturer_data(path, {0x4D51: [99, 1]})
    last.wait_for(lambda items: any(a[0] == pid and a[1].battery_level == 99 for a in items))


@pytest.mark.timeout(30)
def test_a_setter_on_the_loop_never_waits_for_a_callable_that_waits_for_the_loop(scanning, bluez):
    address = next_address()
    pid = address_id(address)
    path = bluez.add_device(address, "Tsrn-6", services=[TSRN_SERVICE])

    async def main():
        loop = asyncio.get_running_loop()
        entered = threading.Event()
        got = asyncio.Queue()
        handed = []

        def hands_to_loop(device_id, result):
            if device_id != pid or handed:
                return
            entered.set()
            # The usual way from a worker thread into asyncio: wait for the loop to take it.
            try:
                asyncio.run_coroutine_threadsafe(got.put(result.battery_level), loop).result(3)
                handed.append("taken")
            except TimeoutError:
                handed.append("the loop was blocked")

        ble.set_scan_result_callback(hands_to_loop)
        bluez.set_manufacturer_data(path, {0x4D51: [42, 0]})
        assert await asyncio.to_thread(entered.wait, 10)
        ble.set_scan_result_callback(Calls())  # on the loop thread, while that delivery waits for it
        assert await asyncio.wait_for(got.get(), 10) == 42
        await asyncio.to_thread(lambda: wait_until(lambda: handed, 10))
        assert handed == ["taken"]

    asyncio.run(main())


@pytest.mark.timeout(30)
def test_ids_that_are_not_uuids_reach_nothing(central, bluez, caplog):
    states = Calls()
    ble.set_connection_state_callback(states)
    assert run(lambda: ble.connect("AA:BB:CC:DD:EE:FF")) == ()
    assert run(lambda: ble.disconnect("not-a-uuid")) == ()
    assert run(lambda: ble.start_scan(["0d740001"])) == ()
    assert any(t.startswith("Failed to connect to peripheral: ") for t in records(caplog, LIB, logging.ERROR))
    assert any(t.startswith("Failed to disconnect from peripheral: ") for t in records(caplog, LIB, logging.ERROR))
    assert not bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))
    # A following connection reports its states as usual, and nothing came before them.
    address = next_address()
    pid = address_id(address)
    add_gatt_device(central, bluez, address)
    assert run(lambda: ble.connect(pid)) == ()
    assert states.wait_count(2) == [(pid, 0), (pid, 1)]


# --- BlueZ going away ---------------------------------------------------------------------
# Last in the file: it replaces the session's BlueZ process (and so its objects).


@pytest.mark.timeout(60)
def test_bluez_restart_ends_the_listener_and_init_adapter_starts_afresh(central, bluez, caplog):
    def count(text):
        return records(caplog, LIB).count(text)

    stopped = count("central.events stopped.")
    initialized = count("Central adapter initialized.")
    ble.set_scan_result_callback(Calls())
    assert run(ble.start_scan) == ()  # a scan runs when bluetoothd goes away

    bluez.stop_server()
    assert wait_until(lambda: count("central.events stopped.") == stopped + 1, 10)
    assert run(ble.init_adapter) == ()  # no BlueZ on the bus
    assert wait_record(caplog, LIB, "Failed to list Bluetooth adapters: ")

    bluez.start_server()  # back, without adapters
    assert run(ble.init_adapter) == ()
    assert records(caplog, LIB, logging.ERROR)[-1] == "No Bluetooth adapters found."
    assert count("Central adapter initialized.") == initialized

    bluez.add_adapter("hci0")
    # The module learns of the adapter from BlueZ's signal, which may still be on its way when
    # add_adapter returns: until it has come, init_adapter finds no adapter, and says so.
    end = time.monotonic() + 10
    while count("Central adapter initialized.") == initialized and time.monotonic() < end:
        assert run(ble.init_adapter) == ()
        time.sleep(0.02)
    assert count("Central adapter initialized.") == initialized + 1
    results = Calls()
    ble.set_scan_result_callback(results)
    assert run(ble.start_scan) == ()
    assert bool(bluez.get(ADAPTER, ADAPTER_IFACE, "Discovering"))
    address = next_address()
    path = bluez.add_device(address, "After-restart", services=[TSRN_SERVICE])
    bluez.set_manufacturer_data(path, {0x4D51: [33, 0]})
    items = results.wait_for(lambda items: any(a[0] == address_id(address) for a in items))
    assert items[-1][1].battery_level == 33
    run(ble.stop_scan)
