"""PyTcpClient against asyncio TCP servers on the loopback: connect, streamed frames reaching the
callback and the buffers, raw sends, refused connections, drops, half-closed peers and
reconnects."""

import asyncio
import json
import logging
import os
import signal
import socket
import time

import pytest

import do_vereva_riv as m
from kit_support import (TCP, field_bytes, field_varint, kit_frame, order_payloads, payload_runs, records,  # noqa: F401
                         responses, wait_until)
from noise import Noise, again_on_noise, no_fakes

pytestmark = pytest.mark.timeout(30)

IO = 5.0


class Server:
    """An asyncio server that hands out its accepted connections in order."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.connections = asyncio.Queue()

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._accept, self.host, 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def _accept(self, reader, writer):
        await self.connections.put((reader, writer))

    async def accept(self):
        return await asyncio.wait_for(self.connections.get(), IO)


def parser(device_id):
    return m.MessageParser(device_id, m.MsgType.Ulo)


def dongle_reply(msg_id):
    return kit_frame(field_varint(1, msg_id) + field_varint(5, 3), 2, 1)


@pytest.fixture
def refusing_port():
    """A loopback port bound but not listening: a connect to it is refused, and no other
    process (tests run side by side) can take the port while the test runs."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def test_construction_errors():
    with pytest.raises(m.InternalPanic):
        m.PyTcpClient("localhost", 80)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        m.PyTcpClient("127.0.0.1\0.2", 80)  # cut at the NUL, it would connect to 127.0.0.1
    with pytest.raises(OverflowError):
        m.PyTcpClient("127.0.0.1", 65536)
    with pytest.raises(TypeError, match="^No constructor defined for PyTcpStream$"):
        m.PyTcpStream()
    assert m.PyTcpClient.__text_signature__ == "(addr, port)"
    assert m.PyTcpClient.send_command.__text_signature__ == "($self, msg_id, data)"
    assert m.PyTcpClient.start_data_stream.__text_signature__ == "($self, py_parser)"


async def test_send_without_connection():
    client = m.PyTcpClient("127.0.0.1", 9)
    with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
        await client.send_command(7, b"abc")


async def test_connect_stream_and_send(responses, caplog):
    m.ulo.ulo_clear_afe_buffer()
    async with Server() as server:
        client = m.PyTcpClient("127.0.0.1", server.port)
        assert await client.start_data_stream(parser("tcp-1")) == ()
        reader, writer = await server.accept()
        assert records(caplog, TCP, logging.INFO)[-1] == f"Connected to 127.0.0.1:{server.port}"

        afe = field_varint(1, 4) + field_bytes(4, bytes([0x80, 0x00, 0x00]))
        frames = dongle_reply(11) + kit_frame(field_bytes(20, afe), 3, 1)
        writer.write(frames[:9])
        await writer.drain()
        writer.write(frames[9:])
        await writer.drain()
        await wait_until(lambda: responses.of("tcp-1"))
        assert [json.loads(t) for t in responses.of("tcp-1")] == [{"Dongle2App": {"msgId": 11, "pairingStatus": "CONNECTED"}}]
        rows = []
        await wait_until(lambda: rows.extend(m.ulo.get_afe_buffer(5, False)) or rows)
        assert rows == [[4.0, 0.0, -403333.38141441916]]

        # The bytes go out unchanged: no framing, no id.
        assert await client.send_command(7, b"\x01\x02\x03") == 7
        assert await asyncio.wait_for(reader.readexactly(3), IO) == b"\x01\x02\x03"
        assert await client.send_command(2**32 - 1, b"") == 2**32 - 1
        with pytest.raises(TypeError):
            client.send_command(1, bytearray(b"x"))
        with pytest.raises(OverflowError):
            client.send_command(2**32, b"x")

        # A second start on the live connection attaches its parser without reconnecting.
        assert await client.start_data_stream(parser("tcp-2")) == ()
        assert "Connection already exists." in records(caplog, TCP, logging.WARNING)
        assert server.connections.empty()
        writer.write(dongle_reply(12))
        await writer.drain()
        await wait_until(lambda: responses.of("tcp-2"))
        assert [json.loads(t)["Dongle2App"]["msgId"] for t in responses.of("tcp-2")] == [12]
        await wait_until(lambda: len(responses.of("tcp-1")) == 2)
        writer.close()


async def test_refused_connection_leaves_nothing_running(responses, refusing_port):
    client = m.PyTcpClient("127.0.0.1", refusing_port)
    shared = parser("refused")
    with pytest.raises(RuntimeError) as e:
        await client.start_data_stream(shared)
    assert str(e.value) == "Failed to connect to TCP server: Connection refused"

    # The same parser on a working link: one dispatch task, so each reply is delivered once.
    async with Server() as server:
        other = m.PyTcpClient("127.0.0.1", server.port)
        await other.start_data_stream(shared)
        _, writer = await server.accept()
        writer.write(dongle_reply(1) + dongle_reply(2))
        await writer.drain()
        await wait_until(lambda: len(responses.of("refused")) >= 2)
        await asyncio.sleep(0.1)  # a second dispatch task would deliver its copies meanwhile
        assert [json.loads(t)["Dongle2App"]["msgId"] for t in responses.of("refused")] == [1, 2]
        writer.close()


def msg_ids(responses, device_id):
    return [json.loads(t)["Dongle2App"]["msgId"] for t in responses.of(device_id)]


async def send_until_gone(client):
    """Sends to a peer that closed the connection until the client reports it missing.
    Returns what each send gave: its msg_id, or the error text."""
    outcomes = []
    for msg_id in range(1, 201):
        try:
            outcomes.append(await client.send_command(msg_id, b"x"))
        except RuntimeError as e:
            outcomes.append(str(e))
            if str(e).endswith("No active connection"):
                return outcomes
        await asyncio.sleep(0.01)
    raise AssertionError(f"sends kept succeeding: {outcomes}")


async def test_start_after_each_drop_feeds_only_that_start(responses, caplog):
    # A program that starts the stream again after each drop, with the same parser. Each start
    # adds a dispatch task, so the k-th connection's message comes k times: only the parser
    # copy of that start decodes it, those of dead connections are gone.
    shared = parser("drops")
    async with Server() as server:
        client = m.PyTcpClient("127.0.0.1", server.port)
        for k in (1, 2, 3):
            assert await client.start_data_stream(shared) == ()
            _, writer = await server.accept()
            writer.write(dongle_reply(k))
            await writer.drain()
            await wait_until(lambda: msg_ids(responses, "drops").count(k) >= k)
            writer.close()
            await writer.wait_closed()
            await send_until_gone(client)  # the program notices the drop
        await asyncio.sleep(0.2)  # extra copies would be delivered meanwhile
    assert sorted(msg_ids(responses, "drops")) == [1, 2, 2, 3, 3, 3]
    assert "Connection already exists." not in records(caplog, TCP, logging.WARNING)


async def test_half_closed_peer_still_receives(caplog):
    async with Server() as server:
        client = m.PyTcpClient("127.0.0.1", server.port)
        await client.start_data_stream(parser("half"))
        reader, writer = await server.accept()
        caplog.clear()
        writer.write_eof()  # the peer is done sending, not receiving
        await wait_until(lambda: "Connection closed by peer." in records(caplog, TCP, logging.WARNING))
        assert await client.send_command(1, b"one") == 1
        assert await client.send_command(2, b"two") == 2
        assert await asyncio.wait_for(reader.readexactly(6), IO) == b"onetwo"
        writer.close()


async def test_closed_connection_fails_sends_and_the_next_start_reconnects(responses, caplog):
    async with Server() as server:
        client = m.PyTcpClient("127.0.0.1", server.port)
        await client.start_data_stream(parser("re"))
        _, first = await server.accept()
        first.close()
        await first.wait_closed()
        await wait_until(lambda: "Connection closed by peer." in records(caplog, TCP, logging.WARNING))
        # The first send after the close still succeeds: the system takes its bytes, and the
        # peer answers them with a reset. The send after that reset fails with the system's
        # error, and from then on sends report the connection missing.
        outcomes = await send_until_gone(client)
        assert outcomes[0] == 1 and all(isinstance(o, int) for o in outcomes[:-2]), outcomes
        assert outcomes[-2:] == ["Failed to send command to TCP server: Broken pipe",
                                 "Failed to send command to TCP server: No active connection"]

        caplog.clear()
        await client.start_data_stream(parser("re"))
        reader, second = await server.accept()
        assert "Connection already exists." not in records(caplog, TCP, logging.WARNING)
        second.write(dongle_reply(5))
        await second.drain()
        await wait_until(lambda: responses.of("re"))
        assert await client.send_command(3, b"ok") == 3
        assert await asyncio.wait_for(reader.readexactly(2), IO) == b"ok"
        second.close()


async def test_ipv6_loopback(caplog):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        server = await Server("::1").__aenter__()
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    try:
        client = m.PyTcpClient("::1", server.port)
        await client.start_data_stream(parser("v6"))
        _, writer = await server.accept()
        assert f"Connected to [::1]:{server.port}" in records(caplog, TCP, logging.INFO)
        writer.close()
    finally:
        await server.__aexit__(None, None, None)


# --- call order ---------------------------------------------------------------------------------


async def test_sends_leave_in_call_order():
    # Calls made one after another without an await between them: each frame arrives whole, in
    # the order of the calls, whatever the sizes. In the first round the start is not awaited
    # either: the sends called after it wait for its connection.
    async with Server() as server:
        client = m.PyTcpClient("127.0.0.1", server.port)
        starting = client.start_data_stream(parser("order"))
        for trial in range(3):
            payloads = order_payloads()
            sends = [client.send_command(i, p) for i, p in enumerate(payloads)]
            if trial == 0:
                reader, writer = await server.accept()
                assert await starting == ()
            received = await asyncio.wait_for(reader.readexactly(sum(map(len, payloads))), 4 * IO)
            assert await asyncio.gather(*sends) == list(range(len(payloads)))
            assert payload_runs(received) == payload_runs(b"".join(payloads))
        writer.close()


# --- cancellation: the client's operations run on the link's own executor ------------------


@pytest.fixture
def unanswered_port():
    """A loopback port whose listener's accept queue is full: the kernel drops further SYNs, so
    a connect to it waits until it is cancelled (or the system gives up after minutes)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    yield port
    for s in fillers + [listener]:
        s.close()


async def test_a_cancelled_start_stops_its_connect(unanswered_port, caplog):
    client = m.PyTcpClient("127.0.0.1", unanswered_port)
    for attempt in range(5):
        caplog.clear()
        starting = client.start_data_stream(parser(f"cancelled-{attempt}"))
        await wait_until(lambda: f"Connecting to 127.0.0.1:{unanswered_port}" in records(caplog, TCP, logging.INFO))
        starting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await starting
        # A send waits for the start's hold on the client, which ends only with the connect: it
        # fails at once when the cancellation reached the connect, not minutes later.
        with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
            await asyncio.wait_for(client.send_command(1, b"x"), IO)
        assert not any(t.startswith("Connected to") for t in records(caplog, TCP, logging.INFO))


# --- whole frames: a cancelled send, a peer that stops reading -------------------------------

STALL_ENV = "DO_VEREVA_RIV_TEST_WRITE_STALL_MS"
BIG = bytes(range(256)) * (256 << 10)  # 64 MiB: far beyond what the loopback's socket buffers hold


async def begin_big_send(server, name):
    """A connected client whose send of BIG has begun: the peer has read its first byte and
    reads no more for now, so the write waits for room."""
    client = m.PyTcpClient("127.0.0.1", server.port)
    await client.start_data_stream(parser(name))
    reader, writer = await server.accept()
    sending = client.send_command(1, BIG)
    head = await asyncio.wait_for(reader.readexactly(1), IO)
    return client, reader, writer, sending, head


async def test_a_cancelled_send_still_goes_out_whole():
    async with Server() as server:
        client, reader, writer, sending, head = await begin_big_send(server, "send-cancel")
        assert not sending.done()
        sending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await sending
        # The caller stopped waiting, not the write: the next send queues behind its rest.
        later = client.send_command(2, b"ok")
        received = head + await asyncio.wait_for(reader.readexactly(len(BIG) + 1), 4 * IO)
        assert received == BIG + b"ok"
        assert await asyncio.wait_for(later, IO) == 2
        writer.close()


async def test_sends_cancelled_before_their_frames_began_are_withdrawn():
    # Behind a frame the peer is not reading yet, every other send is cancelled at once: those
    # frames never begin and never go out, and they hold up none of the later ones.
    async with Server() as server:
        client, reader, writer, sending, head = await begin_big_send(server, "withdrawn")
        sends = [client.send_command(i, bytes([i]) * 10) for i in range(1, 9)]
        for send in sends[::2]:
            send.cancel()
        kept = b"".join(bytes([i]) * 10 for i in range(2, 9, 2))
        received = head + await asyncio.wait_for(reader.readexactly(len(BIG) - 1 + len(kept)), 4 * IO)
        assert received[len(BIG):] == kept and received[:len(BIG)] == BIG
        assert await asyncio.wait_for(sending, IO) == 1
        assert await asyncio.wait_for(asyncio.gather(*sends[1::2]), IO) == [2, 4, 6, 8]
        for send in sends[::2]:
            assert send.cancelled()
        assert await client.send_command(9, b"end") == 9
        assert await asyncio.wait_for(reader.readexactly(3), IO) == b"end"
        writer.close()


STALL = 0.3


# The cancel must reach the send before the stall limit has passed since the call, which no
# send can end sooner than; a loop that a loaded machine held up for longer may find the send
# ended (noise, by the loop's own clock).
@pytest.mark.limits(**{STALL_ENV: int(STALL * 1000)})
@pytest.mark.parametrize("cancelled", [False, True], ids=["awaited", "cancelled"])
@again_on_noise(no_fakes)
async def test_a_frame_that_cannot_finish_drops_the_connection(caplog, cancelled):
    stalled = "no byte could be written for 0.3 s"
    async with Server() as server:
        called = time.monotonic()  # before the send's call, in begin_big_send
        client, reader, writer, sending, head = await begin_big_send(server, "stall")
        if cancelled:
            cancelling = time.monotonic()
            if not sending.cancel():
                with pytest.raises(RuntimeError):
                    await sending
                writer.close()
                assert cancelling - called >= STALL, \
                    f"the send ended {(cancelling - called) * 1000:.0f} ms after the call, before the stall limit"
                raise Noise("the loop came to the cancel after the stall limit")
            with pytest.raises(asyncio.CancelledError):
                await sending
        later = client.send_command(2, b"ok")  # queued behind the frame that cannot finish
        if not cancelled:
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(sending, IO)
            assert str(e.value) == f"Failed to send command to TCP server: {stalled}"
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(later, IO)
        assert str(e.value) == f"Failed to send command to TCP server: No active connection (dropped: {stalled})"
        assert f"Dropped the connection: {stalled}" in records(caplog, TCP, logging.WARNING)

        # The peer reads part of the torn frame, then the end of the stream: never "ok".
        received = head + await asyncio.wait_for(reader.read(), 4 * IO)
        assert 0 < len(received) < len(BIG) and received == BIG[: len(received)]
        writer.close()

        # A start connects anew, and sends go out again.
        await client.start_data_stream(parser("stall"))
        reader, writer = await server.accept()
        assert await client.send_command(3, b"ok") == 3
        assert await asyncio.wait_for(reader.readexactly(2), IO) == b"ok"
        writer.close()


# --- the connection's end, while a forked child holds a descriptor of its socket ------------

# Run in an interpreter of its own; the forked child only holds the socket (and no pipe of the
# test's) until it is killed.
FORK_HOLDER = """
import os, signal, time

def fork_holder():
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        time.sleep(60)
        os._exit(0)
    return pid
"""


def test_a_dropped_connection_ends_while_a_forked_child_holds_it(run_python):
    # The peer stops reading a large frame: the link drops the connection, and the peer reads
    # the end of the stream although the child still holds the socket. The next start then
    # makes the only connection.
    proc = run_python(FORK_HOLDER + """
import asyncio
import do_vereva_riv as m

BIG = bytes(range(256)) * (256 << 10)

async def main():
    accepted = asyncio.Queue()
    server = await asyncio.start_server(lambda r, w: accepted.put_nowait((r, w)), "127.0.0.1", 0)
    client = m.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
    await client.start_data_stream(m.MessageParser("fork", m.MsgType.Ulo))
    reader, writer = await asyncio.wait_for(accepted.get(), 5)
    child = fork_holder()
    try:
        sending = client.send_command(1, BIG)
        head = await asyncio.wait_for(reader.readexactly(1), 5)
        try:
            await asyncio.wait_for(sending, 5)
        except RuntimeError as e:
            print(e)
        rest = await asyncio.wait_for(reader.read(), 5)  # to the end of the stream
        print(0 < len(head + rest) < len(BIG), os.waitpid(child, os.WNOHANG) == (0, 0))
        await client.start_data_stream(m.MessageParser("fork", m.MsgType.Ulo))
        second_reader, second = await asyncio.wait_for(accepted.get(), 5)
        print(reader.at_eof(), accepted.empty())
        second.close()
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    writer.close()
    server.close()

asyncio.run(main())
""", env={STALL_ENV: "300"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Failed to send command to TCP server: no byte could be written for 0.3 s", "True True", "True True"]


def test_connections_end_with_the_process_while_a_forked_child_holds_them(run_python):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(IO)
        proc = run_python(FORK_HOLDER + f"""
import asyncio
import do_vereva_riv as m

async def main():
    client = m.PyTcpClient("127.0.0.1", {listener.getsockname()[1]})
    await client.start_data_stream(m.MessageParser("exit", m.MsgType.Ulo))
    await client.send_command(1, b"bye")
    print(fork_holder())

asyncio.run(main())
""")
        assert proc.returncode == 0, proc.stderr
        child = int(proc.stdout)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(IO)
                received = b""
                while chunk := conn.recv(16):  # to the end of the stream
                    received += chunk
                assert received == b"bye"
                os.kill(child, 0)  # still there, holding the socket
        finally:
            os.kill(child, signal.SIGKILL)
