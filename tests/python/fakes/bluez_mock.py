"""A mocked BlueZ on a private D-Bus: a dbus-daemon and python-dbusmock's bluez5 template,
both owned by this object and stopped by process id, plus GATT objects (services and
characteristics with ReadValue, StartNotify and Value changes) added through dbusmock's
AddObject/AddMethod API. The BlueZ process can be stopped and started again on the same bus,
as when bluetoothd restarts.

Faults are switched on with boolean properties that the mocked methods read (`knob`):
Device1 FailConnect, FailDisconnect and HoldServices (Connect leaves ServicesResolved false),
GattCharacteristic1 FailRead and FailNotify, Adapter1 RefuseDiscovery."""

import os
import signal
import subprocess
import sys
import time

import dbus

BLUEZ = "org.bluez"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
BLUEZ_MOCK_IFACE = "org.bluez.Mock"
DEVICE_IFACE = "org.bluez.Device1"
ADAPTER_IFACE = "org.bluez.Adapter1"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
OM_IFACE = "org.freedesktop.DBus.ObjectManager"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

# Connect and Disconnect of the template only emit a signal; these also keep the cached
# properties (Connected, ServicesResolved) in step and refuse what BlueZ refuses.
CONNECT_CODE = """
props = self.props['org.bluez.Device1']
if props.get('FailConnect'):
    raise dbus.exceptions.DBusException('Connection refused', name='org.bluez.Error.Failed')
if props['Connected']:
    raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True),
                                            'ServicesResolved': dbus.Boolean(not props.get('HoldServices'))})
"""
DISCONNECT_CODE = """
props = self.props['org.bluez.Device1']
if props.get('FailDisconnect') or not props['Connected']:
    raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')
self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})
"""
# BlueZ signals the value it read as a Value change, whichever client read it.
READ_CODE = """
if self.props['org.bluez.GattCharacteristic1'].get('FailRead'):
    raise dbus.exceptions.DBusException('Read failed', name='org.bluez.Error.Failed')
ret = self.props['org.bluez.GattCharacteristic1']['Value']
self.UpdateProperties('org.bluez.GattCharacteristic1', {'Value': ret})
"""
START_NOTIFY_CODE = """
if self.props['org.bluez.GattCharacteristic1'].get('FailNotify'):
    raise dbus.exceptions.DBusException('Notify failed', name='org.bluez.Error.Failed')
self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})
"""
# The template's StartDiscovery with a refusal, as BlueZ refuses it on an adapter that is
# not ready.
START_DISCOVERY_CODE = """
if self.props['org.bluez.Adapter1'].get('RefuseDiscovery'):
    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(True)})
"""
STOP_NOTIFY_CODE = "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(False)})"


def _stop(proc):
    if proc is not None and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def address_id(address):
    """The peripheral id text the module makes from a device address."""
    return "00000000-0000-0000-0000-" + address.replace(":", "").lower()


class BluezMock:
    def __init__(self):
        self.daemon = None
        self.server = None
        self.address = None
        self.bus = None

    def start(self, timeout=15):
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.address = self.daemon.stdout.readline().strip()
        self.bus = dbus.bus.BusConnection(self.address)
        self.start_server(timeout)

    def start_server(self, timeout=15):
        """Starts the BlueZ process (no adapters) on the bus and waits until it owns org.bluez."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.server = subprocess.Popen(
            [sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5"],
            env=env,
            stdout=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + timeout
        while not self.bus.name_has_owner(BLUEZ):
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise RuntimeError("the BlueZ mock did not start")
            time.sleep(0.05)

    def stop_server(self):
        """Stops the BlueZ process by its id; org.bluez loses its owner."""
        _stop(self.server)

    def stop(self):
        for proc in (self.server, self.daemon):
            _stop(proc)
        if self.daemon is not None and self.daemon.stdout is not None:
            self.daemon.stdout.close()

    # --- object helpers ------------------------------------------------------------

    def obj(self, path, iface=MOCK_IFACE):
        return dbus.Interface(self.bus.get_object(BLUEZ, path), iface)

    def add_adapter(self, name="hci0"):
        path = str(self.obj("/", BLUEZ_MOCK_IFACE).AddAdapter(name, "my-computer"))
        self.obj(path).AddMethod(ADAPTER_IFACE, "StartDiscovery", "", "", START_DISCOVERY_CODE)
        return path

    def knob(self, path, iface, name, value):
        """Sets a fault switch read by the mocked methods (see the module's docstring)."""
        try:
            self.get(path, iface, name)
        except dbus.exceptions.DBusException:
            self.obj(path).AddProperty(iface, name, dbus.Boolean(value))
        else:
            self.update(path, iface, {name: dbus.Boolean(value)})

    def get(self, path, iface, name):
        return self.obj(path, PROPS_IFACE).Get(iface, name)

    def connected_devices(self):
        """The object paths of the devices whose link is up."""
        objects = self.obj("/", OM_IFACE).GetManagedObjects()
        return [str(path) for path, ifaces in objects.items()
                if DEVICE_IFACE in ifaces and bool(ifaces[DEVICE_IFACE].get("Connected", False))]

    def update(self, path, iface, props):
        self.obj(path).UpdateProperties(iface, props)

    def add_device(self, address, name, adapter="hci0", services=()):
        path = str(self.obj("/", BLUEZ_MOCK_IFACE).AddDevice(adapter, address, name))
        dev = self.obj(path)
        dev.AddMethod(DEVICE_IFACE, "Connect", "", "", CONNECT_CODE)
        dev.AddMethod(DEVICE_IFACE, "Disconnect", "", "", DISCONNECT_CODE)
        if services:
            self.update(path, DEVICE_IFACE, {"UUIDs": dbus.Array(list(services), signature="s")})
        return path

    def set_manufacturer_data(self, path, data):
        value = dbus.Dictionary(
            {dbus.UInt16(k): dbus.Array(v, signature="y") for k, v in data.items()}, signature="qv"
        )
        self.update(path, DEVICE_IFACE, {"ManufacturerData": value})

    def _announce(self, path, iface, props):
        ifaces = dbus.Dictionary({iface: dbus.Dictionary(props, signature="sv")}, signature="sa{sv}")
        self.obj("/").EmitSignal(OM_IFACE, "InterfacesAdded", "oa{sa{sv}}", [dbus.ObjectPath(path), ifaces])

    def add_service(self, device_path, handle, uuid):
        path = f"{device_path}/service{handle:04x}"
        props = {"UUID": uuid, "Device": dbus.ObjectPath(device_path), "Primary": True}
        self.obj("/").AddObject(path, SERVICE_IFACE, props, [])
        self._announce(path, SERVICE_IFACE, props)
        return path

    def add_characteristic(self, service_path, handle, uuid, flags, value=b""):
        path = f"{service_path}/char{handle:04x}"
        props = {
            "UUID": uuid,
            "Service": dbus.ObjectPath(service_path),
            "Flags": dbus.Array(flags, signature="s"),
            "Value": dbus.Array(list(value), signature="y"),
            "Notifying": False,
        }
        self.obj("/").AddObject(
            path,
            CHAR_IFACE,
            props,
            [
                ("ReadValue", "a{sv}", "ay", READ_CODE),
                ("StartNotify", "", "", START_NOTIFY_CODE),
                ("StopNotify", "", "", STOP_NOTIFY_CODE),
            ],
        )
        self._announce(path, CHAR_IFACE, props)
        return path

    def notify(self, char_path, value):
        self.update(char_path, CHAR_IFACE, {"Value": dbus.Array(list(value), signature="y")})
