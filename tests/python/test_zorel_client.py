"""PyModbusClient on a serial line: pymodbus as an independent slave for the main paths, the
scriptable fake hand for what pymodbus cannot do (silence, late, short and long replies,
wrong CRCs, any exception code). Each test checks the requests on the wire, the results, the
warnings and the error texts."""

import asyncio
import logging
import os
import random
import time

import pytest

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_hand import ExceptionReply, Held, Late, LateIntoNext, Normal, Silent, Stray, Words, WrongCrc
import line_fuzz
import line_stress
from fakes.pymodbus_hand import PymodbusHand
from hand_support import (API, BOUND, CLIENT, CTX, LIMIT, MODULE, UNRETRIED_BOUND, Noise, again_on_noise, answer_in_time,  # noqa: F401
                          answered, fake_client, fake_hand, firmware, pymodbus_hand, records, sent, sent_by, text_words,
                          timeline, within_bound, words_judged, z)

pytestmark = pytest.mark.timeout(30)

R, W = rtu.READ_HOLDING, rtu.READ_INPUT
# For the tests about time-outs and late answers: the hand's own 50 ms attempt limit, and so
# its 450 ms late-reply bound, whatever attempt limit the session gives the other tests
# (a test-only variable that widens it for tests whose fakes must not miss it).
OWN_ATTEMPT_LIMIT = {"DO_VEREVA_RIV_TEST_ATTEMPT_MS": None}
REAL_ATTEMPTS = pytest.mark.limits(**OWN_ATTEMPT_LIMIT)


def reads(*spec):
    """Expected read requests: (slave, function, address, count)..."""
    return [rtu.read_request(*s) for s in spec]


@pytest.fixture
def pm_client(pymodbus_hand):
    return z.PyModbusClient(pymodbus_hand.path, 115200, 1)


# --- against pymodbus -----------------------------------------------------------------

READS = [
    ("get_sku_type", z.SkuType.MediumLeft, reads((1, R, 901, 1))),
    ("get_serialport_baudrate", z.Baudrate.Baud460800, reads((1, R, 1001, 1))),
    ("get_device_sn", "SN-0042", reads((1, W, 3010, 10))),
    ("get_device_fw_version", "V2.1.0", reads((1, W, 3000, 10))),
    ("get_finger_positions", [356, 0, 65535, 32768, 7, 1], reads((1, W, 2000, 6))),
    ("get_finger_speeds", [511, 2, 3, 4, 5, 6], reads((1, W, 2006, 6))),
    ("get_finger_currents", [-1, -32768, 0, 0, 0, 0], reads((1, W, 2012, 6))),
    ("get_motor_state", [0, 1, 2, 3, 4, 7], reads((1, W, 2018, 6))),
    ("get_voltage", 12345, reads((1, W, 2024, 1))),
]


@pytest.mark.parametrize("method, expected, wire", READS, ids=[r[0] for r in READS])
async def test_plain_reads(pymodbus_hand, pm_client, caplog, method, expected, wire):
    value = await getattr(pm_client, method)(1)
    assert value == expected and type(value) is type(expected)
    assert sent(pymodbus_hand) == wire
    own = records(caplog, API)
    assert own == (["get_voltage", "get_voltage: Ok(12345)"] if method == "get_voltage" else [])


async def test_record_reads(pymodbus_hand, pm_client, caplog):
    info = await pm_client.get_device_info(slave_id=1)
    assert isinstance(info, z.DeviceInfo)
    assert (info.sku_type, info.serial_number, info.firmware_version) == (z.SkuType.MediumLeft, "SN-0042", "V2.1.0")
    assert records(caplog, API, logging.DEBUG) == [
        "slave[1] get_device_info...", "sku: 258", 'SN: "SN-0042"', 'Firmware version: "V2.1.0"',
        'DeviceInfo: "{\\"sku_type\\":\\"MediumLeft\\",\\"serial_number\\":\\"SN-0042\\",'
        '\\"firmware_version\\":\\"V2.1.0\\"}"']
    cfg = await pm_client.get_serialport_cfg(1)
    assert (cfg.slave_id, cfg.baudrate) == (1, z.Baudrate.Baud460800)
    status = await pm_client.get_motor_status(1)
    assert status.positions == bytes([100, 0, 255, 0, 7, 1])  # low bytes
    assert status.speeds == [-1, 2, 3, 4, 5, 6] and status.currents == [-1, 0, 0, 0, 0, 0]
    assert status.states == [z.MotorState.Idle, z.MotorState.Running, z.MotorState.Stall] + [z.MotorState.Turbo] * 3
    event = await pm_client.get_button_event(1)
    assert (event.timestamp, event.button_id, event.press_state) == (0, 0, z.PressState.Up)
    assert sent(pymodbus_hand) == reads((1, R, 901, 1), (1, W, 3010, 10), (1, W, 3000, 10), (1, R, 1001, 1),
                                        (1, R, 1000, 1), (1, W, 2000, 24), (1, W, 2025, 1))


async def test_slave_switching(pymodbus_hand, pm_client):
    values = [await pm_client.get_sku_type(s) for s in (1, 2, 1)]
    assert values == [z.SkuType.MediumLeft, z.SkuType.SmallRight, z.SkuType.MediumLeft]
    assert sent(pymodbus_hand) == reads((1, R, 901, 1), (2, R, 901, 1), (1, R, 901, 1))
    info = await pm_client.get_device_info(2)
    assert info.description == "DeviceInfo { sku_type: SmallRight, serial_number: SN-2, firmware_version: V1.0 }"


async def test_writes(pymodbus_hand, pm_client, caplog):
    assert await pm_client.set_serialport_baudrate(2, z.Baudrate.Baud19200) == ()
    assert sent(pymodbus_hand) == [rtu.write_single_request(2, 1001, 2), rtu.write_single_request(2, 1009, 1)]
    assert pymodbus_hand.holding(1001, slave=2) == 2 and pymodbus_hand.holding(1001, slave=1) == 3
    mark = len(pymodbus_hand.requests)
    assert await pm_client.set_slave_id(2, 247) == ()
    assert sent(pymodbus_hand, mark) == [rtu.write_single_request(2, 1000, 247), rtu.write_single_request(2, 1009, 1)]
    mark = len(pymodbus_hand.requests)
    assert await pm_client.reboot(1) == ()
    assert sent(pymodbus_hand, mark) == [rtu.write_single_request(1, 1009, 1)]
    mark = len(pymodbus_hand.requests)
    with pytest.raises(RuntimeError) as e:
        await pm_client.set_slave_id(2, 248)
    text = "Error setting serialport device id: invalid slave id: 248"
    assert str(e.value) == text and sent(pymodbus_hand, mark) == []
    assert records(caplog, CLIENT, logging.INFO) == [text]
    assert records(caplog, API, logging.WARNING) == [
        "set_serialport_baudrate: Baud19200", "send reboot command", "set_slave_id: 247", "send reboot command",
        "send reboot command"]


async def test_exception_replies(caplog):
    from fakes.pymodbus_hand import PymodbusHand

    # Registers from 1500 on do not exist: pymodbus answers IllegalDataAddress.
    with PymodbusHand(holding={901: [4]}, registers=1500) as hand:
        client = z.PyModbusClient(hand.path, 115200, 1)
        assert await client.get_sku_type(1) == z.SkuType.SmallLeft
        with pytest.raises(RuntimeError) as e:
            await client.get_finger_positions(1)
        description = "read_input_registers(address: 2000, count: 6)"
        text = f"Error getting finger positions: {description} failed after 3 attempts"
        assert str(e.value) == text
        assert [raw for _, raw in hand.requests[-3:]] == reads((1, W, 2000, 6)) * 3
        assert records(caplog, CTX, logging.WARNING) == [
            f"{description} failed with exception: IllegalDataAddress, retry {n}/3" for n in range(3)]
        assert records(caplog, CLIENT, logging.INFO) == [text]


async def test_modbus_open_and_close(pymodbus_hand, caplog):
    client = await z.modbus_open(pymodbus_hand.path, z.Baudrate.Baud19200, 1)
    assert type(client) is z.PyModbusClient
    assert f"open serial port: {pymodbus_hand.path}, baudrate: 19200" in records(caplog, CTX, logging.INFO)
    assert await client.get_sku_type(1) == z.SkuType.MediumLeft
    assert await z.modbus_close(client=client) == ()
    caplog.clear()
    with pytest.raises(RuntimeError, match=r"^Error getting sku type: read_holding_registers\(address: 901, count: 1\) "
                                           r"failed after 3 attempts$"):
        await client.get_sku_type(1)
    warnings = records(caplog, CTX, logging.WARNING)
    assert len(warnings) == 3 and all(w.startswith("read_holding_registers(address: 901, count: 1) failed: ")
                                      for w in warnings)
    assert len(sent(pymodbus_hand)) == 1


async def test_open_failures(caplog, tmp_path):
    path = str(tmp_path / "no-such-port")
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: ") as ctor:
        z.PyModbusClient(path, 115200, 1)
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: ") as opened:
        await z.modbus_open(path, z.Baudrate.Baud115200, 1)
    error = str(ctor.value).removeprefix("Failed to open Modbus context: ")
    assert error and str(opened.value) == str(ctor.value)
    assert records(caplog, MODULE, logging.ERROR) == [f"Failed to open Modbus: {error}"] * 2


# --- against the fake hand ------------------------------------------------------------
# The tests marked REAL_ATTEMPTS are about the attempt limit itself (50 ms): time-outs,
# retries and late answers. A loaded machine can keep the fake hand's thread from answering
# within an attempt, so they assert nothing that a later answer changes: a read that must
# succeed may take its second or third attempt, and the requests and answers are counted from
# what the module logged, with the fake's part waited for (it may read a request after the
# call that sent it has ended). Where a run shows what the module's faults would show too (a
# read the fake answers at once failed, no wait for the late-reply bound), the fake hand's own
# clock judges (`again_on_noise`): if by that clock the fake may have come later than the
# scenario can take, the run shows nothing of the module and runs again with a new hand; if
# the fake surely came in time, the module failed. The judges are in hand_support.py.


@REAL_ATTEMPTS
async def test_silent_hand_times_out_after_three_attempts(fake_hand, fake_client, caplog):
    fake_hand.default = Silent()
    start = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        await fake_client.get_sku_type(1)
    end = time.monotonic()
    description = "read_holding_registers(address: 901, count: 1)"
    assert str(e.value) == f"Error getting sku type: {description} failed after 3 attempts"
    requests = fake_hand.wait_requests(3)
    assert [r.raw for r in requests] == reads((1, R, 901, 1)) * 3
    # 50 ms per attempt, no pause between: about 150 ms from the first request, never less.
    # (The fake's time stamps may come late by its thread's scheduling, so the floor is taken
    # from the call.) The ceiling tells 50 ms attempts from the session's 2 s ones, with room
    # for a loaded machine's late wake-ups: no clock of the fake's shows how late the module's
    # own deadlines ran, and under load one ran 200 ms late.
    assert 0.15 <= end - start < 3.0
    assert requests[2].at - start >= 0.1  # the third went out after two deadlines, not at once
    assert records(caplog, CTX, logging.WARNING) == [f"{description} timeout, retry {n}/3" for n in range(3)]
    assert records(caplog, CLIENT, logging.INFO) == [str(e.value)]


async def test_a_reply_that_takes_its_time_within_the_attempt_is_the_reply(fake_hand, fake_client, caplog):
    fake_hand.set_holding(901, [1])
    fake_hand.script(Late(0.2))  # well inside the session's attempt limit
    assert await fake_client.get_sku_type(1) == z.SkuType.MediumRight
    assert len(fake_hand.requests) == 1 and records(caplog, CTX, logging.WARNING) == []


# A read reply names no address, so a reply that misses its attempt's deadline could pass for
# a later read's. Here the late answers are held by the fake hand and go out when the test lets
# them, once the read they belong to has ended and before the next one starts: that read must
# drop them while it waits out the late-reply bound (450 ms from the timed-out attempt's
# sending), however late a loaded machine runs it. (Answers that arrive during the wait are
# the C++ tests' part, which step the wait themselves.)
SPEEDS, POSITIONS = [11, 12, 13, 14, 15, 16], [21, 22, 23, 24, 25, 26]
QUIET = "waited for slave 1 to fall quiet after an unanswered attempt, dropped {} bytes"
SIX_WORDS = len(rtu.read_reply(1, W, SPEEDS))


def positions_read_after(fake_hand, speeds_requests):
    """The requests were the speeds read's (`speeds_requests` of them), then the positions read's."""
    addresses = [r.address for r in fake_hand.requests]
    assert addresses[:speeds_requests] == [2006] * speeds_requests and addresses[speeds_requests:]
    assert set(addresses[speeds_requests:]) == {2000}


def first_wait(caplog, hand, first):
    """The record of the first wait for the late-reply bound, made by the read whose requests
    start at `hand.requests[first]` (the one before it timed out). A read that a loaded machine
    let start only once the bound (450 ms from the timed-out attempt's sending) had passed goes
    out at once, as it should, and shows nothing of the wait: noise, unless its request surely
    went out within the bound by the fake's clock."""
    waits = records(caplog, CTX, logging.DEBUG)
    if not waits:
        requests = hand.wait_requests(first + 1)
        last, request = requests[first - 1], requests[first]
        assert not within_bound(last, request), \
            f"no wait for the late-reply bound, though the read went out within it: {timeline(requests[:first + 1])}"
        raise Noise(f"the next read possibly started after the late-reply bound: {timeline(requests[:first + 1])}")
    return waits[0]


async def read_positions_after_late_answers(fake_hand, fake_client, late_answers, first):
    assert fake_hand.release() == late_answers
    return await answered(fake_hand, first, fake_client.get_finger_positions(1))


@REAL_ATTEMPTS
@again_on_noise
async def test_late_answers_of_a_failed_read_never_pass_for_a_later_read(fake_hand, fake_client, caplog):
    # Every attempt answered after the read has failed: the three answers would reach the
    # positions request, sent at once; the wait for the bound drops them first.
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    fake_hand.script(Held(), Held(), Held())
    with pytest.raises(RuntimeError, match="failed after 3 attempts$"):
        await fake_client.get_finger_speeds(1)
    fake_hand.wait_requests(3)  # the third answer is held before it is let go
    assert await read_positions_after_late_answers(fake_hand, fake_client, 3, 3) == POSITIONS
    positions_read_after(fake_hand, 3)
    assert first_wait(caplog, fake_hand, 3) == QUIET.format(3 * SIX_WORDS)


@REAL_ATTEMPTS
@again_on_noise
async def test_answers_late_by_time_never_pass_for_the_next_read(fake_hand, fake_client, caplog):
    # Every attempt of the speeds read is answered 270 ms after it went out: the read fails
    # about 150 ms after its first request, and the answers come 120, 170 and 220 ms after
    # that, while the positions read, called at once, waits out the bound; its own answer
    # takes 40 ms. A wait of two attempt limits let the positions request out before the first
    # late answer, which then came before its own and passed for it. (The fake times each
    # answer from when its thread read the request, so a loaded machine only makes them later;
    # should it make the 40 ms answer miss its attempt, the next attempt takes that answer or
    # its own, of the same words. Should it delay a late answer past the bound, no master
    # could tell that answer from the next reply: noise, when the fake's clock shows it may
    # have been so. Should it run an attempt's deadline later than its answer, the fake holds
    # that answer until the read has failed, then lets it go: no clock of the fake's shows how
    # late the module's deadline ran.)
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    fake_hand.script(Late(0.27), Late(0.27), Late(0.27), Late(0.04))
    fake_hand.hold_late = True
    with pytest.raises(RuntimeError, match="failed after 3 attempts$"):
        await fake_client.get_finger_speeds(1)
    fake_hand.hold_late = False
    fake_hand.release()
    positions = await answered(fake_hand, 3, fake_client.get_finger_positions(1))
    wait = first_wait(caplog, fake_hand, 3)
    if wait != QUIET.format(3 * SIX_WORDS):
        # The wait drops every answer that came during it: those written once the fake had read
        # the last speeds request (after the input was flushed for it) and before the bound, which
        # runs from that request's sending, after the fake's last look without it. (The fake
        # writes them 270 ms after it read each request: they are waited for.)
        speeds = fake_hand.requests[:3]
        for _ in range(500):
            if all(r.answered is not None for r in speeds):
                break
            await asyncio.sleep(0.01)
        surely = [r for r in speeds if speeds[2].after is not None and r.answered is not None
                  and speeds[2].at <= r.answered <= speeds[2].after + BOUND]
        assert wait in (QUIET.format(n * SIX_WORDS) for n in range(len(surely), 4)), \
            f"{wait}, though {len(surely)} answers came within the bound: {timeline(fake_hand.requests)}"
        raise Noise(f"late answers possibly came after the bound: {wait}: {timeline(fake_hand.requests)}")
    assert positions == POSITIONS
    positions_read_after(fake_hand, 3)


@REAL_ATTEMPTS
@again_on_noise
async def test_late_answer_of_a_retried_read_never_passes_for_a_later_read(fake_hand, fake_client, caplog):
    # The first attempt's answer comes with the second attempt, which takes it; the second's
    # own answer comes after the read, which succeeded, and the next read still drops it.
    # (Should a loaded machine delay the fake past the second attempt, the third gets the same
    # words, the first attempt's answer or its own, and the other may be one more to drop.)
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    fake_hand.script(Held(after=1), Held())
    assert await answered(fake_hand, 0, fake_client.get_finger_speeds(1)) == SPEEDS
    assert records(caplog, CTX, logging.WARNING)[0] == "read_input_registers(address: 2006, count: 6) timeout, retry 0/3"
    speeds_requests = sent_by(caplog, 1)
    fake_hand.wait_requests(speeds_requests)
    assert await read_positions_after_late_answers(fake_hand, fake_client, 1, speeds_requests) == POSITIONS
    positions_read_after(fake_hand, speeds_requests)
    dropped = {1} if speeds_requests == 2 else {1, 2}
    assert first_wait(caplog, fake_hand, speeds_requests) in (QUIET.format(n * SIX_WORDS) for n in dropped)


# A positions read whose first attempt times out and whose retry is answered succeeds. A late
# answer is still on its way: the first attempt's, or the retry's own when the retry took the
# first one's (as it came during the retry). The fake hand writes it just before its answer to
# any other request that reaches it less than 400 ms after its attempt went out (at the
# earliest), as a late answer that comes during that exchange. The speeds reads made right
# after the positions read go out only once the bound has passed since the retry's sending:
# none gets the positions. (A wait for 300 ms of quiet from the next read's start let that read
# out about 360 ms after the first attempt, and it took the late answer as its own.)
@REAL_ATTEMPTS
@pytest.mark.parametrize("late", ["first-attempt", "retry"])
@again_on_noise
async def test_a_late_answer_after_a_succeeded_retry_never_passes_for_the_next_reads(fake_hand, fake_client, caplog,
                                                                                     late):
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    start = time.monotonic()
    if late == "first-attempt":
        fake_hand.script(LateIntoNext(start + 0.4), Normal())
    else:  # the retry went out one attempt limit after the first attempt, at the earliest
        fake_hand.script(Held(after=1), LateIntoNext(start + 0.05 + 0.4))
    assert await answered(fake_hand, 0, fake_client.get_finger_positions(1)) == POSITIONS
    speeds = []
    for n in range(5):
        first = sent_by(caplog, 1 + n)
        fake_hand.wait_requests(first)
        speeds.append(await answered(fake_hand, first, fake_client.get_finger_speeds(1)))
    assert speeds == [SPEEDS] * 5


@REAL_ATTEMPTS
@again_on_noise
async def test_a_read_made_a_second_after_a_time_out_goes_out_at_once(fake_hand, fake_client, caplog):
    # The bound runs from the timed-out attempts' sending: a second later nothing is left to
    # wait for, and the read neither waits nor drops anything.
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.script(Silent(), Silent(), Silent())
    with pytest.raises(RuntimeError, match="failed after 3 attempts$"):
        await fake_client.get_finger_speeds(1)
    await asyncio.sleep(1)
    assert await answered(fake_hand, 3, fake_client.get_finger_positions(1)) == POSITIONS
    assert records(caplog, CTX, logging.DEBUG) == []


@REAL_ATTEMPTS
@again_on_noise
async def test_late_answer_of_a_cancelled_read(fake_hand, fake_client, caplog):
    # Every attempt of the speeds read is held: the cancel lands during one of them (the
    # first, unless a loaded machine keeps the loop from it for longer, and noise if for longer
    # than all three), which runs to its deadline; the read then flushes the input and lets go
    # of the client (at once; a tenth of a second is far more than that takes). The held
    # answers come after, within the late-reply bound, and the next read drops them. (Should a
    # loaded machine flush them instead, nothing is left to drop.)
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    fake_hand.script(Held(), Held(), Held())
    called = time.monotonic()
    speeds = fake_client.get_finger_speeds(1)
    await wait_requests(fake_hand, 1)
    cancelling = time.monotonic()
    if not speeds.cancel():
        # Three attempt limits run from the first request's sending, which came after the call
        # and after the fake's last look at the line without it: a read that ended before the
        # loop could cancel it, though the loop came sooner than that, ended early.
        first = fake_hand.requests[0]
        sent_after = max(called, first.after if first.after is not None else called)
        assert cancelling - sent_after > 3 * LIMIT, \
            f"the read ended {(cancelling - sent_after) * 1000:.1f} ms after its first request at the latest"
        raise Noise("the read possibly failed, after three attempts, before the loop could cancel it")
    await eventually(lambda: records(caplog, CTX, logging.WARNING))
    await asyncio.sleep(0.1)
    speeds_requests = sent_by(caplog, 0)
    assert speeds_requests in (1, 2, 3) and fake_hand.wait_requests(speeds_requests)
    assert await read_positions_after_late_answers(fake_hand, fake_client, speeds_requests,
                                                   speeds_requests) == POSITIONS
    positions_read_after(fake_hand, speeds_requests)
    assert first_wait(caplog, fake_hand, speeds_requests) in (QUIET.format(speeds_requests * SIX_WORDS), QUIET.format(0))
    with pytest.raises(asyncio.CancelledError):
        await speeds


@REAL_ATTEMPTS
@again_on_noise
async def test_hand_that_is_always_late(fake_hand, fake_client, caplog):
    """Each read's first attempt is answered only with its second, which takes that answer;
    the second attempt's own answer comes after the read, and must not reach the next one.
    (Where a loaded machine delays the fake past the second attempt, the third takes the first
    attempt's answer or its own, and the next read has one more to drop.)"""
    fake_hand.set_holding(901, [3])
    fake_hand.set_input(2000, POSITIONS)
    fake_hand.set_input(2006, SPEEDS)
    fake_hand.set_input(2012, [31, 32, 33, 34, 35, 36])
    fake_hand.set_input(2024, [44])
    reads = [(fake_client.get_finger_positions, POSITIONS), (fake_client.get_finger_speeds, SPEEDS),
             (fake_client.get_voltage, 44), (fake_client.get_finger_currents, [31, 32, 33, 34, 35, 36]),
             (fake_client.get_sku_type, z.SkuType.SmallRight)] * 2
    firsts = []  # where each read's requests start
    for done, (read, expected) in enumerate(reads):
        # Every request sent so far has been served, so the faults below are this read's.
        firsts.append(sent_by(caplog, done))
        fake_hand.wait_requests(firsts[-1])
        fake_hand.release()  # the previous read's second answer, late
        fake_hand.script(Held(after=1), Held())
        assert await answered(fake_hand, firsts[-1], read(1)) == expected
    # Every read after the first waited out the bound and dropped that answer: none went out
    # within the bound, by the fake's clock. (A read that a loaded machine let start only once
    # the bound, 450 ms from the timed-out attempt's sending, had passed went out at once, as it
    # should, and showed nothing of the wait.)
    waits = records(caplog, CTX, logging.DEBUG)
    requests = fake_hand.wait_requests(sent_by(caplog, len(reads)))
    early = [requests[first].address for first in firsts[1:] if within_bound(requests[first - 1], requests[first])]
    assert not early, f"reads of {early} went out within the late-reply bound: {timeline(requests)}"
    if len(waits) < len(reads) - 1:
        raise Noise(f"reads possibly started after the bound: {len(waits)} waits for {len(reads)} reads")
    assert len(waits) == len(reads) - 1
    assert not [r for r in waits if r.endswith(" 0 bytes")]


# Reads of blocks of one length that the hand answers a little late (30 to 40 ms, inside the
# 50 ms limit): each block's words are its own, so a read that took the reply of the read before
# it returns that read's words. Should a loaded machine make an answer miss its attempt, the
# retry takes it or its own, of the same words; should it delay an answer past its late-reply
# bound, or every answer of a read past its attempts, the fake's clock shows it (noise).
SIX_WORD_BLOCKS = [(2000, POSITIONS), (2006, SPEEDS), (2012, [31, 32, 33, 34, 35, 36]), (2018, [41, 42, 43, 44, 45, 46])]


def block_reads(fake_hand, client):
    for address, words in SIX_WORD_BLOCKS:
        fake_hand.set_input(address, words)
    reads = [client.get_finger_positions, client.get_finger_speeds, client.get_finger_currents,
             client.get_motor_state]
    return [(read, words) for read, (_, words) in zip(reads, SIX_WORD_BLOCKS)]


async def read_blocks(fake_hand, caplog, reads, first):
    """The words of `reads` made one after another, twice over, whose requests start at
    `fake_hand.requests[first]`; and the words expected."""
    got = []
    for done, (read, _) in enumerate(reads * 2):
        got.append(await answered(fake_hand, first + sent_by(caplog, done), read(1)))
    return got, [words for _, words in reads * 2]


@REAL_ATTEMPTS
@again_on_noise
async def test_a_late_reboot_echo_never_shifts_the_reads_after_it(fake_hand, fake_client, caplog):
    # The reboot goes out once and waits 1000 ms for its echo, which the fake holds until the
    # reboot has failed (a loaded machine that ran the deadline late could take an echo late by
    # time for the reply): the reboot keeps the hand quiet for its own limit and 400 ms more,
    # not for a read's 450 ms, and the first read, called at once, goes out only then, the echo
    # dropped meanwhile. The fake's clock shows it: that read came 1400 ms after the fake's last
    # look without the reboot at the earliest, however late a loaded machine let the fake read
    # it. A read sent sooner could take the echo, or the reads after it shift.
    reads = block_reads(fake_hand, fake_client)
    fake_hand.script(Held())
    fake_hand.default = Late(0.04)
    with pytest.raises(RuntimeError, match="got no reply within 1000 ms$"):
        await fake_client.reboot(1)
    fake_hand.wait_requests(1)
    assert fake_hand.release() == 1
    got, expected = await read_blocks(fake_hand, caplog, reads, 1)
    reboot, first = fake_hand.wait_requests(2)[:2]
    early = within_bound(reboot, first, UNRETRIED_BOUND)
    assert not early, f"the first read went out within the reboot's late-reply bound: {timeline([reboot, first])}"
    words_judged(fake_hand, got, expected)


@REAL_ATTEMPTS
@again_on_noise
async def test_an_attempt_failed_by_a_stray_frame_keeps_the_hand_quiet(fake_hand, fake_client, caplog):
    # A write's echo reaches the first read at once, its own answer 30 ms later. The attempt
    # fails on the echo while its answer is on the way; the retry takes that answer (the same
    # words), and its own comes after the read, during the next exchange if one starts within
    # 400 ms: the next read waits it out. Else each read returned the read before it's words,
    # for as long as the reads kept their pace. (The first attempt times out instead only
    # where a loaded machine kept the fake from writing the echo within its limit: noise, by
    # the fake's clock.)
    reads = block_reads(fake_hand, fake_client)
    echo = rtu.with_crc(bytes([1, 6, 0x03, 0xE9, 0, 3]))
    echoed = []  # when the fake had written the echo
    fake_hand.on_write = lambda request, data, ends: echoed.append(time.monotonic()) if data == echo else None
    fake_hand.script(Stray(echo, Late(0.03)), LateIntoNext(time.monotonic() + 0.4))
    fake_hand.default = Late(0.03)
    got, expected = await read_blocks(fake_hand, caplog, reads, 0)
    failed = records(caplog, CTX, logging.WARNING)[0]
    if "unexpected function code 6 in reply" not in failed:
        request = fake_hand.requests[0]
        assert not (request.after is not None and echoed and echoed[0] <= request.after + LIMIT), \
            f"{failed}, though the echo came within the attempt's limit by the fake's clock: " \
            f"echoed {(echoed[0] - request.after) * 1000:.1f} ms after the fake's last look without the request"
        raise Noise(f"the echo possibly came after the first attempt's limit: {failed}: {timeline([request])}")
    words_judged(fake_hand, got, expected)


@REAL_ATTEMPTS
@again_on_noise
async def test_a_silent_slave_keeps_only_itself_quiet(fake_hand, fake_client, caplog):
    # Slave 2 of the line is gone: its reads time out, and slave 1's reads right after them go
    # out at once, each at its own pace; only a read of slave 2 again waits for slave 2's late
    # answers. (A wait for slave 1 is noise only where a loaded machine may have kept the fake
    # from answering one of slave 1's requests within its limit, and no wait at all only where
    # every read of slave 2 may have gone out after the bound, by the fake's clock.)
    fake_hand.default = lambda request: Silent() if request.slave == 2 else Normal()
    fake_hand.set_input(2000, POSITIONS)
    for n in range(4):
        with pytest.raises(RuntimeError, match="failed after 3 attempts$"):
            await fake_client.get_finger_positions(2)
        if n < 3:
            assert await answered(fake_hand, sent_by(caplog, n), fake_client.get_finger_positions(1)) == POSITIONS
    requests = fake_hand.wait_requests(sent_by(caplog, 3))
    ones = [r for r in requests if r.slave == 1]
    twos = [r for r in requests if r.slave == 2]  # three for each read
    waits = [r for r in records(caplog, CTX, logging.DEBUG) if r.startswith("waited for ")]
    if not all(r.startswith("waited for slave 2 ") for r in waits):
        late = [r for r in ones if not answer_in_time(fake_hand, r)]
        assert late, f"{waits}, though slave 1 answered every request within its limit: {timeline(ones)}"
        raise Noise(f"{waits}, slave 1's answers possibly late: {timeline(late)}")
    early = [n for n in range(3, len(twos), 3) if within_bound(twos[n - 1], twos[n])]
    assert len(waits) >= len(early), \
        f"{waits}, though {len(early)} reads of slave 2 went out within the late-reply bound: {timeline(twos)}"
    if not waits:
        raise Noise(f"every read of slave 2 possibly went out after the bound: {timeline(twos)}")


async def test_stale_input_is_not_taken_for_a_reply(fake_hand, fake_client):
    fake_hand.set_input(2000, [1, 2, 3, 4, 5, 6])
    fake_hand.inject(rtu.read_reply(1, W, [9, 9, 9, 9, 9, 9]))
    await asyncio.sleep(0.02)
    assert await fake_client.get_finger_positions(1) == [1, 2, 3, 4, 5, 6]


async def test_short_and_long_replies(fake_hand, fake_client, caplog):
    fake_hand.set_input(2000, list(range(1, 30)))
    fake_hand.script(Words(4), Words(8), Words(23))
    assert await fake_client.get_finger_positions(1) == [1, 2, 3, 4]
    assert await fake_client.get_finger_positions(1) == [1, 2, 3, 4, 5, 6, 7, 8]
    with pytest.raises(RuntimeError) as e:
        await fake_client.get_motor_status(1)
    assert str(e.value) == "Error getting finger status: get_motor_status: invalid values length, 23"
    assert [r.raw for r in fake_hand.requests] == reads((1, W, 2000, 6), (1, W, 2000, 6), (1, W, 2000, 24))
    assert records(caplog, CLIENT, logging.INFO) == [str(e.value)]


async def test_wrong_crc(fake_hand, fake_client, caplog):
    fake_hand.default = WrongCrc()
    with pytest.raises(RuntimeError, match=r"^Error getting voltage level: read_input_registers\(address: 2024, "
                                           r"count: 1\) failed after 3 attempts$"):
        await fake_client.get_voltage(1)
    warnings = records(caplog, CTX, logging.WARNING)
    assert [w.startswith("read_input_registers(address: 2024, count: 1) failed: ") for w in warnings] == [True] * 3
    assert [w.endswith(f", retry {n}/3") for n, w in enumerate(warnings)] == [True] * 3
    assert len(fake_hand.requests) == 3


@pytest.mark.parametrize(
    "code, name", [(1, "IllegalFunction"), (6, "ServerDeviceBusy"), (11, "GatewayTargetDevice"), (7, "Custom(7)"),
                   (0x42, "Custom(66)"), (255, "Custom(255)")],
)
async def test_exception_codes(fake_hand, fake_client, caplog, code, name):
    fake_hand.default = ExceptionReply(code)
    with pytest.raises(RuntimeError, match=r"failed after 3 attempts$"):
        await fake_client.get_finger_speeds(1)
    assert records(caplog, CTX, logging.WARNING) == [
        f"read_input_registers(address: 2006, count: 6) failed with exception: {name}, retry {n}/3" for n in range(3)]


async def test_reboot_answered_by_an_exception_is_sent_once(fake_hand, fake_client):
    fake_hand.default = ExceptionReply(4)
    assert await fake_client.reboot(2) == ()
    assert [r.raw for r in fake_hand.requests] == [rtu.write_single_request(2, 1009, 1)]


async def test_slave_0_is_the_broadcast_address(fake_hand, fake_client, caplog, tmp_path):
    """Every hand takes a write to slave 0 and none answers it: a command goes out once and
    succeeds at once; a call that needs an answer is refused at the call, sending nothing."""
    assert await fake_client.set_finger_position(0, z.FingerId.Index, 50) == ()
    assert await fake_client.set_finger_positions(0, [1, 2, 3, 4, 5, 6]) == ()
    assert await fake_client.reboot(0) == ()
    assert [r.raw for r in fake_hand.wait_requests(3)] == [
        rtu.write_single_request(0, 1012, 50), rtu.write_multiple_request(0, 1010, [1, 2, 3, 4, 5, 6]),
        rtu.write_single_request(0, 1009, 1)]
    assert records(caplog, CTX, logging.WARNING) == []

    image = tmp_path / "image.bin"
    image.write_bytes(bytes(100))
    refused = {
        "get_finger_positions": ("it can be sent commands, not read", (0,)),
        "get_device_info": ("it can be sent commands, not read", (0,)),
        "get_finger_max_speed": ("it can be sent commands, not read", (0, z.FingerId.Index)),
        "start_dfu": ("it cannot be updated", (0, str(image), 0, None, None)),
    }
    for method, (why, args) in refused.items():
        with pytest.raises(RuntimeError) as e:
            getattr(fake_client, method)(*args)  # raised at the call: no future is made
        assert str(e.value) == f"slave 0 is the broadcast address, which no hand answers: {why}"
    await asyncio.sleep(0.05)
    assert len(fake_hand.requests) == 3


@pytest.mark.parametrize(
    "method, register, word, enum",
    [("get_button_event", (W, 2025), 3, "PressState"), ("get_sku_type", (R, 901), 5, "SkuType"),
     ("get_serialport_cfg", (R, 1001), 0x0104, "Baudrate")],
)
async def test_undefined_enum_number_crashes_the_job(fake_hand, fake_client, caplog, method, register, word, enum):
    (fake_hand.set_input if register[0] == W else fake_hand.set_holding)(register[1], [word])
    with pytest.raises(m.AsyncJobCrashed) as e:
        await getattr(fake_client, method)(1)
    assert str(e.value).endswith(f"Invalid value for enum {enum}")
    assert records(caplog, CLIENT) == []
    # The client stays usable.
    fake_hand.set_holding(901, [0x0102])
    assert await fake_client.get_sku_type(1) == z.SkuType.MediumLeft


async def test_firmware_checks(fake_hand, fake_client, firmware):
    fake_hand.set_input(2024, [330])
    firmware(z.ZorelFirmwareType.V2Standard)
    with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus_v1\(\)$"):
        await fake_client.get_voltage(1)
    assert fake_hand.requests == []
    assert await fake_client.get_finger_positions(1) == [0] * 6
    firmware(z.ZorelFirmwareType.RS485Protobuf)
    for method in ("get_finger_positions", "get_device_info", "reboot"):
        with pytest.raises(m.AsyncJobCrashed, match=r"assertion failed: Self::is_modbus\(\)$"):
            await getattr(fake_client, method)(1)
    assert len(fake_hand.requests) == 1
    firmware(z.ZorelFirmwareType.V1Standard)
    assert await fake_client.get_voltage(1) == 330


@pytest.mark.parametrize(
    "sn, fw, text, count",
    [("", "1.0", "Error getting device info: SN is empty", 2),
     ("SN1", "", "Error getting device info: Firmware version is empty", 3)],
)
async def test_device_info_needs_both_texts(fake_hand, fake_client, sn, fw, text, count):
    fake_hand.set_holding(901, [1])
    fake_hand.set_input(3010, text_words(sn))
    fake_hand.set_input(3000, text_words(fw))
    with pytest.raises(RuntimeError) as e:
        await fake_client.get_device_info(1)
    assert str(e.value) == text and len(fake_hand.requests) == count
    assert await fake_client.get_device_sn(1) == sn  # the single reads return empty texts as they are


async def eventually(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.005)


async def wait_requests(hand, count):
    for _ in range(500):
        if len(hand.requests) >= count:
            return
        await asyncio.sleep(0.002)
    raise TimeoutError(f"{len(hand.requests)} requests, {count} expected")


async def test_operations_of_one_client_do_not_overlap(fake_hand, fake_client):
    fake_hand.script(Late(0.02), Late(0.02))
    await asyncio.gather(fake_client.get_finger_positions(1), fake_client.get_finger_speeds(1))
    requests = fake_hand.requests
    addresses = [r.address for r in requests]
    n = addresses.count(addresses[0])  # more than one only if a loaded machine forced a retry
    assert addresses[:n] == [addresses[0]] * n and len(set(addresses[n:])) == 1 != addresses[0]
    assert requests[n].at - requests[0].at >= 0.015  # the second went out after the first's late reply


async def test_cancelling_the_running_operation_starts_the_next(fake_hand, fake_client):
    fake_hand.set_input(2000, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])
    fake_hand.script(Late(0.04))
    running = fake_client.get_finger_positions(1)
    await wait_requests(fake_hand, 1)
    queued = fake_client.get_finger_speeds(1)
    running.cancel()
    assert await queued == [7, 8, 9, 10, 11, 12]  # its own reply, not the abandoned one's
    with pytest.raises(asyncio.CancelledError):
        await running
    assert [r.address for r in fake_hand.requests] == [2000, 2006]


async def test_cancelling_a_queued_operation_sends_nothing(fake_hand, fake_client):
    fake_hand.set_input(2000, [1, 2, 3, 4, 5, 6])
    fake_hand.script(Held())  # the running read has its answer when the test lets it go
    running = fake_client.get_finger_positions(1)
    await wait_requests(fake_hand, 1)
    queued = fake_client.get_finger_speeds(1)
    after = fake_client.get_finger_currents(1)
    queued.cancel()
    # The future's done-callback, which hands the cancel to the queued job, runs in this step
    # of the loop; the running read's end reaches that job after it.
    await asyncio.sleep(0)
    assert fake_hand.release() == 1
    assert await running == [1, 2, 3, 4, 5, 6]
    assert await after == [0] * 6
    with pytest.raises(asyncio.CancelledError):
        await queued
    assert [r.address for r in fake_hand.requests] == [2000, 2012]


# --- clients that share a line ---------------------------------------------------------

# Six-word blocks at different addresses: replies of one length, told apart only by their words.
BLOCKS = ([lambda c, s: c.factory_get_stall_durations(s)]
          + [lambda c, s, lv=lv: c.factory_get_stall_currents(s, lv) for lv in (z.ForceLevel.Small, z.ForceLevel.Normal, z.ForceLevel.Full)]
          + [lambda c, s, lv=lv: c.factory_get_finger_pwms(s, lv) for lv in (z.ForceLevel.Small, z.ForceLevel.Normal, z.ForceLevel.Full)])


@pytest.mark.parametrize("slaves", [(1, 1, 1, 1), (1, 2, 1, 2)], ids=["one-slave", "two-slaves"])
async def test_clients_on_one_line_get_their_own_replies(tmp_path, slaves):
    # Every holding register holds its address (slave 2's: 20000 more), so each block's words
    # say which block and which slave they came from.
    with PymodbusHand(slave_id=1, holding={0: list(range(5000))},
                      others={2: {"holding": {0: [20000 + a for a in range(5000)]}}}) as hand:
        alone = z.PyModbusClient(hand.path, 115200, 1)
        expected = {(s, i): await read(alone, s) for s in set(slaves) for i, read in enumerate(BLOCKS)}
        assert len(set(map(tuple, expected.values()))) == len(expected)
        del alone
        # Four clients, two of them through another name of the same device.
        (tmp_path / "hand").symlink_to(hand.path)
        paths = [hand.path, str(tmp_path / "hand")]
        clients = [z.PyModbusClient(paths[k % 2], 115200, slaves[k]) for k in range(4)]

        wrong, failed = [], []

        async def task(k):
            client, slave = clients[k % 4], slaves[k % 4]
            for n in range(25):
                i = (k + n) % len(BLOCKS)
                try:
                    words = await BLOCKS[i](client, slave)
                except RuntimeError as e:
                    failed.append(str(e))
                    continue
                if words != expected[(slave, i)]:
                    wrong.append((slave, i, words))

        await asyncio.wait_for(asyncio.gather(*(task(k) for k in range(12))), 25)
        assert wrong == [] and failed == []


# Two to four clients of one line (line_stress.py): random reads, writes, cancels, closes and
# update starts (some of one client made together in one step), while the hand falls silent
# or answers late at random, by up to 400 ms from the request, within the late-reply bound. The
# update starts hold the line until the hand's silence bound, shortened here. DVR_STRESS_SEED
# repeats a run.
@pytest.mark.timeout(120)
@pytest.mark.limits(DO_VEREVA_RIV_TEST_DFU_SILENCE_MS=300, **OWN_ATTEMPT_LIMIT)
async def test_stress_of_clients_that_share_a_line():
    seed = int(os.environ.get("DVR_STRESS_SEED", random.randrange(1 << 30)))
    tally = await line_stress.stress(seed, reads=80)
    counts = dict(tally.counts)
    assert (tally.wrong, tally.hung, tally.crashed) == ([], [], []), f"seed {seed}: {counts}"
    assert counts.get("final read answered") == 8 and "final read failed" not in counts, f"seed {seed}: {counts}"


# A short seeded scenario fuzz of the line (line_fuzz.py, which runs long ones on its own): one
# to four slaves on each of two lines, some dead; answers in time, late within and beyond the
# late-reply bound, in pieces, after stray frames and garbage, or none; reads, writes, reboots,
# cancels and closes of several clients. No call may return another request's words (but an
# answer the fake wrote later than the bound, to a later call to its slave), every call ends,
# the requests are the calls' own in call order, and each line serves reads afterwards.
# DVR_LINE_FUZZ_SEED repeats a run.
@pytest.mark.timeout(240)
@pytest.mark.limits(**OWN_ATTEMPT_LIMIT)
async def test_line_fuzz():
    seed = int(os.environ.get("DVR_LINE_FUZZ_SEED", random.randrange(1 << 30)))
    options = {"lines": 2, "calls": 200, "seconds": 5.0}
    start = time.monotonic()
    run = await line_fuzz.fuzz(seed, **options)
    report = run.report(time.monotonic() - start)
    replay = line_fuzz.replay_line(seed, " --lines 2 --calls 200 --seconds 5")
    assert run.faults == [], f"{report}\nreplay: DVR_LINE_FUZZ_SEED={seed} ./scripts/test --python " \
                             f"tests/python/test_zorel_client.py -k line_fuzz, or {replay}"
    assert run.counts["read answered"] > 0, report


async def test_modbus_close_waits_for_the_running_operation(fake_hand, fake_client):
    fake_hand.set_holding(901, [3])
    fake_hand.script(Late(0.02))
    running = fake_client.get_sku_type(1)
    await wait_requests(fake_hand, 1)
    assert await z.modbus_close(fake_client) == ()
    assert running.done() and running.result() == z.SkuType.SmallRight
    sent_before = len(fake_hand.requests)
    with pytest.raises(RuntimeError, match="failed after 3 attempts$"):
        await fake_client.get_sku_type(1)
    await asyncio.sleep(0.02)
    assert len(fake_hand.requests) == sent_before  # nothing more went out on the closed port


async def test_dropping_the_client_lets_its_operation_finish(fake_hand):
    fake_hand.set_holding(901, [4])
    fake_hand.script(Late(0.03))
    client = z.PyModbusClient(fake_hand.path, 115200, 1)
    pending = client.get_sku_type(1)
    del client
    assert await pending == z.SkuType.SmallLeft


def test_future_of_a_closed_loop(fake_hand, fake_client):
    fake_hand.set_holding(901, [2])
    fake_hand.script(Late(0.03))
    loop = asyncio.new_event_loop()

    async def start():
        return fake_client.get_sku_type(1)

    orphan = loop.run_until_complete(start())
    loop.close()
    fake_hand.wait_requests(1)
    time.sleep(0.1)  # the job ends and finds its loop closed
    assert not orphan.done()

    async def again():
        return await fake_client.get_sku_type(1)

    assert asyncio.run(again()) == z.SkuType.MediumLeft


def test_no_running_loop(fake_hand, fake_client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        fake_client.get_sku_type(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        z.modbus_close(fake_client)
    time.sleep(0.05)
    assert fake_hand.requests == []


def test_constructor_takes_any_bit_rate(fake_hand, caplog):
    z.PyModbusClient(fake_hand.path, 9600, 1)
    assert f"open serial port: {fake_hand.path}, baudrate: 9600" in records(caplog, CTX, logging.INFO)
