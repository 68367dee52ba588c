"""PySerialStream over pseudo-terminal pairs: opening, whole writes, received frames reaching the
callback and the buffers, two starts on one port, and a port that disappears mid-stream."""

import asyncio
import json
import logging
import resource

import pytest

import do_vereva_riv as m
from kit_support import (PY_SERIAL, SERIAL, field_bytes, field_varint, kit_frame, order_payloads,  # noqa: F401
                         payload_runs, pty_peer, records, responses, wait_until)

pytestmark = pytest.mark.timeout(30)

ulo = m.ulo


def dongle_reply(msg_id, pairing_status):
    """A DongleApp (dongle to app): msg_id, pairing_status."""
    return kit_frame(field_varint(1, msg_id) + field_varint(5, pairing_status), 2, 1)


def afe_frame(seq, samples):
    """A SensorApp (device to app) carrying AfeData{seq_num, channel_adc_value}."""
    afe = field_varint(1, seq) + field_bytes(4, samples)
    return kit_frame(field_bytes(20, afe), 3, 1)


def parser(device_id="dev"):
    return m.MessageParser(device_id, m.MsgType.Ulo)


async def test_write_before_start_and_missing_port(pty_peer, tmp_path, caplog):
    assert m.PySerialStream.__text_signature__ == "(port_name, baudrate)"
    assert m.PySerialStream.write_data.__text_signature__ == "($self, data)"
    stream = m.PySerialStream(pty_peer.path, 115200)
    # Bytes that go nowhere must not pass for sent: the kit device's commands fail alike.
    with pytest.raises(RuntimeError) as e:
        await stream.write_data(b"\x01\x02")
    assert str(e.value) == f"Failed to write to serial port: port {pty_peer.path} is not open"
    assert records(caplog, PY_SERIAL, logging.ERROR) == [str(e.value)]
    assert pty_peer.quiet()  # nothing is opened before a start

    # The system would read the path only up to the NUL, and open the peer's port.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        m.PySerialStream(pty_peer.path + "\0x", 115200)

    missing = m.PySerialStream(str(tmp_path / "ttyNONE"), 115200)
    with pytest.raises(RuntimeError) as e:
        await missing.start_data_stream(parser())
    assert str(e.value) == "Failed to open serial port: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError, match="^Failed to write to serial port: port .*ttyNONE is not open$"):
        await missing.write_data([1, 2, 3])


async def test_writes_go_out_whole_and_unchanged(pty_peer, caplog):
    stream = m.PySerialStream(pty_peer.path, 115200)
    assert await stream.start_data_stream(parser()) == ()
    assert f"Connected to port: {pty_peer.path}" in records(caplog, SERIAL, logging.INFO)

    for data in (b"\x00\xffabc", bytearray(b"\x10\x20"), [1, 2, 255], b""):
        assert await stream.write_data(data) == ()
    assert pty_peer.read(10) == b"\x00\xffabc\x10\x20\x01\x02\xff"

    # Concurrent writes of one object never interleave their bytes.
    chunks = [bytes([i]) * 300 for i in range(1, 9)]
    await asyncio.gather(*(stream.write_data(c) for c in chunks))
    got = pty_peer.read(2400)
    assert sorted(got[i:i + 300] for i in range(0, 2400, 300)) == chunks

    with pytest.raises(TypeError):
        stream.write_data("text")
    with pytest.raises(OverflowError):
        stream.write_data([256])


async def test_writes_leave_in_call_order(pty_peer):
    # Calls made one after another without an await between them: each frame arrives whole, in
    # the order of the calls, whatever the sizes (most are far beyond what a pseudo-terminal
    # holds). In the first round the start is not awaited either: the writes called after it
    # wait for the port it opens.
    stream = m.PySerialStream(pty_peer.path, 115200)
    starting = stream.start_data_stream(parser())
    for _ in range(3):
        payloads = order_payloads()
        writes = [stream.write_data(p) for p in payloads]
        received = await asyncio.to_thread(pty_peer.read, sum(map(len, payloads)))
        assert await asyncio.wait_for(asyncio.gather(*writes), 5) == [()] * len(payloads)
        assert payload_runs(received) == payload_runs(b"".join(payloads))
    assert await starting == ()


async def test_received_frames_reach_callback_and_buffers(pty_peer, responses):
    ulo.ulo_clear_afe_buffer()
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser("kit-1"))

    # A reply split across writes and a sample frame right behind it in one write.
    reply = dongle_reply(5, 4)
    pty_peer.write(reply[:7])
    pty_peer.write(reply[7:] + afe_frame(9, bytes([0x00, 0x03, 0xE8])))
    await wait_until(lambda: responses.of("kit-1"))
    assert [json.loads(t) for t in responses.of("kit-1")] == [{"Dongle2App": {"msgId": 5, "pairingStatus": "PAIRED"}}]
    rows = []
    await wait_until(lambda: rows.extend(ulo.get_afe_buffer(10, False)) or rows)
    assert rows == [[9.0, 0.0, 48.08108585052718]]
    assert len(responses.calls) == 1  # sample data go to the buffers only


async def test_two_starts_share_one_reader(pty_peer, responses, caplog):
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser("a"))
    await stream.start_data_stream(parser("b"))
    # The port was opened once: a second reader would take part of the byte stream.
    assert records(caplog, SERIAL, logging.INFO).count(f"Connected to port: {pty_peer.path}") == 1

    frames = b"".join(dongle_reply(i, 1) for i in range(1, 41))
    for i in range(0, len(frames), 37):
        pty_peer.write(frames[i:i + 37])
    await wait_until(lambda: len(responses.of("a")) == 40 and len(responses.of("b")) == 40)
    ids = [json.loads(t)["Dongle2App"]["msgId"] for t in responses.of("a")]
    assert ids == list(range(1, 41)) and responses.of("a") == responses.of("b")

    await stream.write_data(b"xy")
    assert pty_peer.read(2) == b"xy"


async def test_port_that_disappears(pty_peer, caplog):
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser())
    pty_peer.close()  # both pseudo-terminal ends the test held: the device is gone

    # A pseudo-terminal whose master is gone reads as the end of the stream. (Readers of
    # earlier tests' closed ports may end now too, with the same records, one of them before
    # this test began: wait for both.)
    await wait_until(lambda: "serial_read EOF, end of stream" in records(caplog, SERIAL, logging.WARNING))
    await wait_until(lambda: "listen_serial_stream, end of loop" in records(caplog, SERIAL, logging.INFO))
    assert records(caplog, SERIAL, logging.ERROR) == []

    # The reader has ended: no thread keeps spinning on the dead descriptor.
    before = resource.getrusage(resource.RUSAGE_SELF)
    await asyncio.sleep(0.5)
    after = resource.getrusage(resource.RUSAGE_SELF)
    assert (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime) < 0.25

    # Later writes fail with the operating system's error, logged and raised alike.
    with pytest.raises(RuntimeError) as e:
        await stream.write_data(b"\x01")
    assert str(e.value) == "Failed to write to serial port: Input/output error (os error 5)"
    assert records(caplog, PY_SERIAL, logging.ERROR) == [str(e.value)]


# --- whole frames: a cancelled write, a peer that stops reading -------------------------------

STALL_ENV = "DO_VEREVA_RIV_TEST_WRITE_STALL_MS"
BIG = bytes(range(256)) * 4096  # 1 MiB: far beyond what a pseudo-terminal holds


async def test_a_cancelled_write_still_goes_out_whole(pty_peer):
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser())
    writing = stream.write_data(BIG)
    # The frame has begun; the peer reads no more for now, so the write waits for room.
    head = await asyncio.to_thread(pty_peer.read, 1)
    assert head == BIG[:1] and not writing.done()
    writing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await writing
    # The caller stopped waiting, not the write: the next write queues behind its rest.
    later = stream.write_data(b"ok")
    received = head + await asyncio.to_thread(pty_peer.read, len(BIG) + 1)
    assert received == BIG + b"ok"
    assert await asyncio.wait_for(later, 5) == ()


async def test_writes_cancelled_before_their_frames_began_are_withdrawn(pty_peer):
    # Behind a frame the peer is not reading yet, every other write is cancelled at once: those
    # frames never begin and never go out, and they hold up none of the later ones.
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser())
    writing = stream.write_data(BIG)
    head = await asyncio.to_thread(pty_peer.read, 1)
    writes = [stream.write_data(bytes([i]) * 10) for i in range(1, 9)]
    for write in writes[::2]:
        write.cancel()
    kept = b"".join(bytes([i]) * 10 for i in range(2, 9, 2))
    received = head + await asyncio.to_thread(pty_peer.read, len(BIG) - 1 + len(kept))
    assert received[:len(BIG)] == BIG and received[len(BIG):] == kept
    assert await asyncio.wait_for(asyncio.gather(writing, *writes[1::2]), 5) == [()] * 5
    assert all(write.cancelled() for write in writes[::2])
    assert await stream.write_data(b"end") == ()
    assert pty_peer.read(4, timeout=0.5) == b"end"


# The frame's first bytes reach the peer only once the kernel has passed them on from the
# module's side of the pseudo-terminal to the peer's, which it does in a worker thread of its
# own; the bytes not passed on when the port closes go with the rest of the frame. No clock of
# the peer's shows how long a loaded machine keeps that worker (or the test's loop, before the
# cancel) waiting, so the stall limit here is 2 s, far more than any load takes.
STALL_MS = 2000


@pytest.mark.limits(**{STALL_ENV: STALL_MS})
@pytest.mark.parametrize("cancelled", [False, True], ids=["awaited", "cancelled"])
async def test_a_frame_that_cannot_finish_closes_the_port(pty_peer, caplog, cancelled):
    stalled = "Failed to write to serial port: no byte could be written for 2.0 s"
    stream = m.PySerialStream(pty_peer.path, 115200)
    await stream.start_data_stream(parser())
    writing = stream.write_data(BIG)
    head = await asyncio.to_thread(pty_peer.read, 1)
    if cancelled:
        writing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await writing
    later = stream.write_data(b"ok")  # queued behind the frame that cannot finish
    if not cancelled:
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(writing, 10)
        assert str(e.value) == stalled
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(later, 10)
    assert str(e.value) == (f"Failed to write to serial port: port {pty_peer.path} is not open"
                            " (closed: no byte could be written for 2.0 s)")
    assert records(caplog, PY_SERIAL, logging.ERROR) == [stalled, str(e.value)]  # logged, cancelled or not
    await wait_until(lambda: "listen_serial_stream, end of loop" in records(caplog, SERIAL, logging.INFO))

    # The peer reads part of the torn frame at most, never "ok" behind it: what the line holds,
    # until it has been quiet for half a second.
    received = head
    while more := pty_peer.read(len(BIG) + 2 - len(received), timeout=0.5):
        received += more
    assert 0 < len(received) < len(BIG) and received == BIG[: len(received)]

    # A start opens the port anew, and writes go out again.
    await stream.start_data_stream(parser())
    assert records(caplog, SERIAL, logging.INFO).count(f"Connected to port: {pty_peer.path}") == 2
    assert await stream.write_data(b"ok") == ()
    assert pty_peer.read(2) == b"ok"


def test_without_a_running_loop_nothing_starts(pty_peer, caplog):
    stream = m.PySerialStream(pty_peer.path, 115200)
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.start_data_stream(parser())
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.write_data(b"x")
    assert f"Connected to port: {pty_peer.path}" not in records(caplog, SERIAL, logging.INFO)
