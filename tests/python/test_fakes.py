"""The test peers themselves, driven by a bare pyserial master: they must be right before
they judge the client."""

import time

import pytest
import serial

from fakes import rtu
from fakes.fake_hand import ExceptionReply, FakeHand, Late, LateIntoNext, Normal, Raw, Silent, Words, WrongCrc
from fakes.pymodbus_hand import PymodbusHand

pytestmark = pytest.mark.timeout(30)


def exchange(path, request, function, wait=0.3):
    """Sends `request` and collects the reply to `function`; b"" when none came in `wait`."""
    with serial.Serial(path, 115200, timeout=0.01) as port:
        port.reset_input_buffer()
        port.write(request)
        reply = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            reply += port.read(64)
            n = rtu.reply_length(reply, function)
            if n is not None and len(reply) >= n:
                return reply[:n]
        return reply


def test_crc_check_value():
    assert rtu.crc16(b"123456789") == 0x4B37
    assert rtu.read_request(0x11, 3, 0x006B, 3) == bytes.fromhex("1103006B00037687")


def test_fake_hand_answers_and_records():
    with FakeHand(slave_ids=(1, 2)) as hand:
        hand.set_holding(901, [0x0102])
        hand.set_text(3010, "AB")
        assert exchange(hand.path, rtu.read_request(1, 3, 901, 1), 3) == rtu.read_reply(1, 3, [0x0102])
        assert exchange(hand.path, rtu.read_request(2, 4, 3010, 2), 4) == rtu.read_reply(2, 4, [0x4142, 0])
        request = rtu.write_multiple_request(1, 1052, [5, 500, 1000])
        assert exchange(hand.path, request, 16) == rtu.with_crc(bytes.fromhex("0110041c0003"))
        assert [hand.holding(1052 + i) for i in range(3)] == [5, 500, 1000]
        assert exchange(hand.path, rtu.read_request(9, 3, 901, 1), 3, wait=0.1) == b""  # not on this bus
        seen = hand.wait_requests(4)
        assert seen[2].raw == request
        assert (seen[2].function, seen[2].address, seen[2].data) == (16, 1052, [5, 500, 1000])
        assert seen[3].slave == 9


@pytest.mark.parametrize(
    "fault, expected",
    [
        (Silent(), b""),
        (Words(1), rtu.read_reply(1, 3, [7])),
        (Words(3), rtu.read_reply(1, 3, [7, 8, 0])),
        (ExceptionReply(7), rtu.with_crc(bytes([1, 0x83, 7]))),
        (ExceptionReply(2), rtu.with_crc(bytes([1, 0x83, 2]))),
        (Raw(b"\x01\x03"), b"\x01\x03"),
    ],
)
def test_fake_hand_faults(fault, expected):
    with FakeHand() as hand:
        hand.set_holding(1000, [7, 8])
        hand.script(fault)
        assert exchange(hand.path, rtu.read_request(1, 3, 1000, 2), 3, wait=0.15) == expected
        # One-shot: the next request is answered normally.
        assert exchange(hand.path, rtu.read_request(1, 3, 1000, 2), 3) == rtu.read_reply(1, 3, [7, 8])


def test_fake_hand_wrong_crc_and_late_answers():
    with FakeHand() as hand:
        hand.default = WrongCrc()
        reply = exchange(hand.path, rtu.read_request(1, 3, 1000, 1), 3)
        assert reply[:-2] == bytes([1, 3, 2, 0, 0]) and rtu.with_crc(reply[:-2]) != reply
        hand.default = Late(0.1)
        start = time.monotonic()
        assert exchange(hand.path, rtu.read_request(1, 3, 1000, 1), 3) == rtu.read_reply(1, 3, [0])
        assert time.monotonic() - start >= 0.1


def test_fake_hand_late_answers_run_on_their_own_clock():
    """A late answer does not hold up the next request: the hand answers the second request
    of two at once, and the first one's answer follows when its own delay has run out."""
    with FakeHand() as hand:
        hand.set_holding(1000, [7, 8])
        hand.script(Late(0.15))
        first, second = rtu.read_request(1, 3, 1000, 1), rtu.read_request(1, 3, 1001, 1)
        with serial.Serial(hand.path, 115200, timeout=0.01) as port:
            port.write(first + second)
            received = b""
            deadline = time.monotonic() + 2
            while len(received) < 14 and time.monotonic() < deadline:
                received += port.read(64)
        assert received == rtu.read_reply(1, 3, [8]) + rtu.read_reply(1, 3, [7])
        at = [r.at for r in hand.wait_requests(2)]
        assert at[1] - at[0] < 0.1  # the second request was read while the first answer waited


def read_all(port, count, wait=2.0):
    received = b""
    deadline = time.monotonic() + wait
    while len(received) < count and time.monotonic() < deadline:
        received += port.read(64)
    return received


def test_fake_hand_late_answer_into_the_next_other_exchange():
    """The answer goes out before the answer to the next other request that comes before its
    time (a retry of its own request is answered alone), and never after its time."""
    with FakeHand() as hand:
        hand.set_holding(1000, [7, 8])
        first, other = rtu.read_request(1, 3, 1000, 1), rtu.read_request(1, 3, 1001, 1)
        hand.script(LateIntoNext(time.monotonic() + 30), Normal(), Normal())
        with serial.Serial(hand.path, 115200, timeout=0.01) as port:
            port.write(first)
            assert read_all(port, 7, wait=0.2) == b""
            port.write(first)  # the retry
            assert read_all(port, 7) == rtu.read_reply(1, 3, [7])
            port.write(other)
            assert read_all(port, 14) == rtu.read_reply(1, 3, [7]) + rtu.read_reply(1, 3, [8])
            hand.script(LateIntoNext(time.monotonic() + 0.05))
            port.write(first)
            time.sleep(0.1)
            port.write(other)
            assert read_all(port, 14, wait=0.3) == rtu.read_reply(1, 3, [8])


def test_fake_hand_passes_over_what_is_no_request():
    """Bytes that start no request (a firmware update's frames) are passed over, unrecorded,
    and the request behind them is answered."""
    with FakeHand() as hand:
        hand.set_holding(1000, [7])
        junk = bytes([0xA5, 1, 1, 0xF0, 0x97]) + b"HtWK\x03\x02\x00\x10" + bytes([1, 3, 0, 0])
        assert exchange(hand.path, junk + rtu.read_request(1, 3, 1000, 1), 3) == rtu.read_reply(1, 3, [7])
        assert [r.raw for r in hand.wait_requests(1)] == [rtu.read_request(1, 3, 1000, 1)]


def test_pymodbus_hand_is_an_independent_slave():
    with PymodbusHand(slave_id=1, holding={901: [2], 1001: [3]}, input={2000: [1, 2, 3, 4, 5, 6]}) as hand:
        assert exchange(hand.path, rtu.read_request(1, 3, 901, 1), 3, wait=2) == rtu.read_reply(1, 3, [2])
        assert exchange(hand.path, rtu.read_request(1, 4, 2000, 6), 4, wait=2) == rtu.read_reply(1, 4, [1, 2, 3, 4, 5, 6])
        assert exchange(hand.path, rtu.write_single_request(1, 1009, 1), 6, wait=2) == rtu.write_single_request(1, 1009, 1)
        assert hand.holding(1009) == 1
        assert [r for _, r in hand.requests][0] == rtu.read_request(1, 3, 901, 1)
