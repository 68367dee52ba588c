"""An independent Modbus RTU slave (pymodbus) on a pseudo-terminal.

pymodbus opens its serial port by name, as the client does, so the two sit on two
pseudo-terminals joined by a relay thread that copies bytes both ways and keeps each
request it saw. The client opens `PymodbusHand.path`.

    with PymodbusHand(holding={901: [2], 1001: [0]}, input={2000: [1, 2, 3, 4, 5, 6]}) as hand:
        ...  # the client talks to hand.path; hand.requests lists the raw requests

More slaves on the same line: `others={2: {"holding": {...}, "input": {...}}}`. A smaller
`registers` makes reads at or above it answer with the exception IllegalDataAddress.
"""

import asyncio
import os
import pty
import select
import threading
import time
import tty

from . import rtu

from pymodbus.server import ModbusSerialServer
from pymodbus.simulator import DataType, SimData, SimDevice

# Registers 0..4999 of each kind: every address the hand uses lies below 4400.
_REGISTERS = 5000


def _block(registers, size=_REGISTERS):
    values = [0] * size
    for address, words in (registers or {}).items():
        values[address : address + len(words)] = words
    # With a list of values, `count` repeats the whole list: one copy of it is wanted.
    return [SimData(0, 1, values=values, datatype=DataType.REGISTERS)]


def _bits():
    return [SimData(0, 1, values=[False], datatype=DataType.BITS)]


class PymodbusHand:
    def __init__(self, slave_id=1, holding=None, input=None, others=None, registers=_REGISTERS):
        self.slave_id = slave_id
        self.requests = []
        # Coils, discrete inputs, holding and input registers as four separate blocks.
        def device(sid, holding, input):
            return SimDevice(sid, simdata=(_bits(), _bits(), _block(holding, registers), _block(input, registers)))

        self._device = [device(slave_id, holding, input)] + [
            device(sid, regs.get("holding"), regs.get("input")) for sid, regs in (others or {}).items()
        ]
        # The client's side and pymodbus's side, joined by the relay.
        self._client_master, self._client_slave = pty.openpty()
        self._server_master, self._server_slave = pty.openpty()
        for fd in (self._client_slave, self._server_slave):
            tty.setraw(fd)
        self.path = os.ttyname(self._client_slave)
        self._server_path = os.ttyname(self._server_slave)
        self._stop_r, self._stop_w = os.pipe()
        self._loop = None
        self._server = None
        self._threads = []

    def holding(self, address, slave=None):
        """A slave's holding register as it stands now (the first slave's by default)."""
        sid = self.slave_id if slave is None else slave
        fut = asyncio.run_coroutine_threadsafe(self._server.async_getValues(sid, 3, address, 1), self._loop)
        return fut.result(timeout=5)[0]

    def start(self):
        ready = threading.Event()
        self._threads.append(threading.Thread(target=self._serve, args=(ready,), daemon=True, name="pymodbus-hand"))
        self._threads.append(threading.Thread(target=self._relay, daemon=True, name="pymodbus-relay"))
        for t in self._threads:
            t.start()
        if not ready.wait(10):
            raise TimeoutError("pymodbus server did not start")
        return self

    def stop(self):
        if self._loop and self._server:
            fut = asyncio.run_coroutine_threadsafe(self._server.shutdown(), self._loop)
            try:
                fut.result(timeout=5)
            except Exception:  # noqa: BLE001 - shutting down regardless
                pass
            try:
                self._loop.call_soon_threadsafe(self._loop.stop)
            except RuntimeError:  # the server ended already and its loop is closed
                pass
        os.write(self._stop_w, b"x")
        for t in self._threads:
            t.join(timeout=5)
        for fd in (self._client_master, self._client_slave, self._server_master, self._server_slave,
                   self._stop_r, self._stop_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self, ready):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)

        async def main():
            self._server = ModbusSerialServer(self._device, port=self._server_path, baudrate=115200, timeout=0.01)
            task = asyncio.ensure_future(self._server.serve_forever())
            # serve_forever opens the port first; give it a moment before reporting ready.
            for _ in range(200):
                if self._server.transport is not None:
                    break
                await asyncio.sleep(0.01)
            ready.set()
            await task

        try:
            self._loop.run_until_complete(main())
        except Exception:  # noqa: BLE001 - stopped by stop()
            pass
        finally:
            self._loop.close()

    def _relay(self):
        seen = b""
        while True:
            ready, _, _ = select.select([self._client_master, self._server_master, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            if self._client_master in ready:
                try:
                    data = os.read(self._client_master, 512)
                except OSError:
                    data = b""
                if data:
                    seen += data
                    while (n := rtu.request_length(seen)) is not None and len(seen) >= n:
                        self.requests.append((time.monotonic(), seen[:n]))
                        seen = seen[n:]
                    os.write(self._server_master, data)
            if self._server_master in ready:
                try:
                    data = os.read(self._server_master, 512)
                except OSError:
                    data = b""
                if data:
                    os.write(self._client_master, data)
