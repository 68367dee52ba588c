"""Hand clients on a serial line with a bit rate, through the real module: every read of the
client at the rates a hand is set to, against a hand whose bytes take their time on the wire;
late answers kept from a client opened after the port's node changed; a hand that sends its
previous answer again before each new one; writes to every hand at once (slave 0).

These tests run with the hand's own 50 ms attempt limit. A loaded machine can keep a fake
hand's thread from answering in time; where a run shows what a fault of the module would show
too, the fake's own clock judges: it looks at its line every 5 ms (a request went out after
its last look without it) and records when each answer's last byte left. A failure whose
answer surely left within the attempt's limit, or a wrong value that surely came within its
bound, is the module's; otherwise the run is noise and made again with a new fake, three times
at most."""

import asyncio
import gc
import logging
import os
import time

import pytest
import serial

import do_vereva_riv as m
from fakes import rtu
from fakes.fake_hand import Late, Normal, Stray
from fakes.paced_hand import PacedHand, attempt_limit, longest_reply, request_size, wire_time
from hand_support import CTX, records, text_words, z

pytestmark = pytest.mark.timeout(120)

REAL_ATTEMPTS = pytest.mark.limits(DO_VEREVA_RIV_TEST_ATTEMPT_MS=None)
FW = z.ZorelFirmwareType
F = z.FingerId
R, I = rtu.READ_HOLDING, rtu.READ_INPUT
LIMIT = 0.05  # the hand's attempt limit on a fast line
MARGIN = 0.4  # the late-reply bound is an attempt's limit and this much more
LOOK = 0.005  # how often the fakes look at their line


class Noise(Exception):
    """By the fake hand's clock, a loaded machine may have kept the fake from its part in time:
    the run shows nothing of the module."""


async def again_on_noise(scenario, *args):
    """Runs `scenario` again while it ends in Noise, three times at most."""
    for _ in range(3):
        try:
            return await scenario(*args)
        except Noise as e:
            noise = e
    pytest.fail(f"every run was noise, the last: {noise}")


def looking(hand):
    hand.look_every = LOOK
    return hand


async def caught_up(hand):
    """Waits until the hand has read every request written so far."""
    now = time.monotonic()
    for _ in range(1000):
        if hand.caught_up(now):
            return
        await asyncio.sleep(0.005)


def request_of(description, slave=1):
    """The request a failed exchange's description names: "read_input_registers(address: 4300,
    count: 94)", or the write a read makes first, "write_single_register(address: 1098, value:
    1034)"."""
    name, _, rest = description.partition("(")
    fields = dict(part.split(": ") for part in rest.rstrip(")").split(", "))
    if name == "write_single_register":
        return rtu.write_single_request(slave, int(fields["address"]), int(fields["value"]))
    function = {"read_holding_registers": R, "read_input_registers": I}[name]
    return rtu.read_request(slave, function, int(fields["address"]), int(fields["count"]))


def answered_within(hand, request, limit):
    """Whether an answer good for `request` surely left whole within its attempt's `limit`, by
    the paced hand's clock: its own or an earlier identical request's (a retry takes the answer
    of the attempt before it), begun once the hand had read `request` (after the client's input
    was discarded for it) and ended no later than the limit after the hand's last look without
    it (the request went out after that look)."""
    if request.after is None:
        return False
    return any(w.ends and w.request is not None and w.request.raw == request.raw
               and request.at <= w.began and w.ended <= request.after + limit for w in hand.writes)


def left_late(hand, request, limit):
    """Whether the hand's answer to `request` may have left later than its attempt's `limit`
    after the request went out, by the paced hand's clock (or never left whole)."""
    if request.after is None:
        return True
    ends = [w.ended for w in hand.writes if w.ends and w.request is request]
    return not ends or max(ends) > request.after + limit


def surely_in_time(hand, attempts, limit):
    """The attempts of one call that surely had their answers whole within `limit`, by the paced
    hand's clock. A retry goes out at once: an earlier attempt's answer still leaving then (one
    late by the fake's clock) can tear into the retry's, so from a late answer on, the attempts
    show nothing of the module."""
    return [n for n, r in enumerate(attempts) if answered_within(hand, r, limit)
            and not any(left_late(hand, earlier, limit) for earlier in attempts[:n])]


# --- the paced hand itself --------------------------------------------------------------------


@pytest.mark.parametrize("rate", [19200, 460800])
def test_the_paced_hand_sends_at_the_rate_it_reads_from_the_line(rate):
    words = list(range(94))
    with PacedHand() as hand:
        hand.set_input(4300, words)
        with serial.Serial(hand.path, rate, timeout=0.01) as port:
            port.write(rtu.read_request(1, I, 4300, 94))
            reply, deadline = b"", time.monotonic() + 5
            while len(reply) < 193 and time.monotonic() < deadline:
                reply += port.read(256)
        assert reply == rtu.read_reply(1, I, words)
        assert hand.drain()
        request, written = hand.requests[0], hand.writes[-1]
        assert (request.rate, request.trailing) == (rate, 0)
        assert written.request is request and written.ends and written.rates == {rate}
        # No faster than the wire: 193 bytes of 10 bits after the hand read the request.
        assert written.ended - request.at >= wire_time(193, rate)


# --- every read at every rate ---------------------------------------------------------------

# Every read of PyModbusClient: the method, its arguments after the slave id, the firmware type
# it runs under (the V2 limits under V2Standard; the rest, V1-only and touch reads included,
# under V1Touch).
READS = [
    ("get_device_info", ()), ("get_device_sn", ()), ("get_device_fw_version", ()), ("get_sku_type", ()),
    ("get_serialport_cfg", ()), ("get_serialport_baudrate", ()), ("get_force_level", ()), ("get_voltage", ()),
    ("get_auto_calibration_enabled", ()), ("get_turbo_mode_enabled", ()), ("get_turbo_config", ()),
    ("get_led_info", ()), ("get_button_event", ()), ("get_motor_state", ()), ("get_finger_positions", ()),
    ("get_finger_speeds", ()), ("get_finger_currents", ()), ("get_motor_status", ()),
    ("get_action_sequence", (z.ActionSequenceId.CustomGesture1,)),
    ("get_touch_sensor_enabled", ()), ("get_touch_sensor_status", ()), ("get_touch_sensor_raw_data", ()),
    ("get_touch_sensor_fw_versions", ()),
    ("factory_get_stall_durations", ()), ("factory_get_stall_currents", (z.ForceLevel.Full,)),
    ("factory_get_finger_pwms", (z.ForceLevel.Small,)),
]
V2_READS = [
    ("get_finger_min_position", (F.Pinky,)), ("get_finger_max_position", (F.Thumb,)),
    ("get_finger_max_speed", (F.Index,)), ("get_finger_max_current", (F.Ring,)),
    ("get_finger_protect_current", (F.ThumbAux,)), ("get_thumb_aux_lock_current", ()),
    ("get_finger_unit_mode", ()),
]
RATES = [19200, 57600, 115200, 460800]

# Registers whose zero is no answer a read takes (an enum without 0, empty texts), and the
# touch blocks in full.
HOLDING = {901: [1], 1002: [3], 1022: [0x0307], 1031: [500, 3000], 1099: [2], 1100: list(range(20))}
INPUTS = {2000: [10 * k for k in range(24)] + [12000, 1], 3000: text_words("V1.2"), 3010: text_words("SN-1"),
          4000: list(range(100, 169)), 4300: [w for k in range(47) for w in (k, 1)],
          4200: text_words("T1") * 5}


def test_every_read_of_the_client_is_in_the_table():
    offered = {name for name in dir(z.PyModbusClient) if name.startswith(("get_", "factory_get_"))}
    assert {name for name, _ in READS + V2_READS} == offered


async def read_in_time(hand, client, rate, name, args):
    """The read's value. A read that failed after 3 attempts is the module's fault where, by the
    fake's clock, one of its attempts surely had its answer within the limit the client gives
    it at `rate`; otherwise it is made again (the failed attempts' bound waited out first)."""
    for _ in range(3):
        await caught_up(hand)
        mark = len(hand.requests)
        try:
            return await asyncio.wait_for(getattr(client, name)(1, *args), 30)
        except RuntimeError as e:
            if not str(e).endswith("failed after 3 attempts"):
                raise
            description = str(e).split(": ", 1)[1].rsplit(" failed after", 1)[0]
            raw = request_of(description)
            limit = attempt_limit(raw[1], int.from_bytes(raw[4:6], "big"), rate)
            await caught_up(hand)
            assert hand.drain()
            attempts = [r for r in hand.requests[mark:] if r.raw == raw][-3:]
            surely = surely_in_time(hand, attempts, limit)
            assert not surely, (f"{name} at {rate} bit/s: {e}, though attempts {surely} had their answers within "
                                f"{limit * 1000:.0f} ms by the fake's clock")
            await asyncio.sleep(limit + MARGIN)
    pytest.fail(f"{name} at {rate} bit/s failed three times, its answers possibly late by the fake's clock")


@REAL_ATTEMPTS
@pytest.mark.parametrize("rate", RATES)
async def test_every_read_at_the_lines_rate(rate, capsys, caplog):
    """Each read succeeds against a hand that answers at once and paces its bytes at the line's
    rate, each request having met the line at the client's rate. At 19200 bit/s the touch
    sensors' replies (105, 143 and 193 bytes) take 55 to 100.5 ms on the wire: an attempt's
    50 ms could not hold them. Prints each request's limit, and the attempts that failed (on a
    loaded machine, the fake may answer late)."""
    table, failures = {}, {}
    try:
        with looking(PacedHand()) as hand:
            for address, words in HOLDING.items():
                hand.set_holding(address, words)
            for address, words in INPUTS.items():
                hand.set_input(address, words)
            client = z.PyModbusClient(hand.path, rate, 1)
            for firmware, reads in ((FW.V1Touch, READS), (FW.V2Standard, V2_READS)):
                z.init_config(firmware)
                for name, args in reads:
                    await caught_up(hand)
                    mark, records_before = len(hand.requests), len(caplog.records)
                    value = await read_in_time(hand, client, rate, name, args)
                    assert value is not None
                    await caught_up(hand)
                    failed = len([r for r in caplog.records[records_before:] if r.name == CTX
                                  and r.levelno == logging.WARNING])
                    failures[name] = failed
                    for request in hand.requests[mark:]:
                        f, n = request.function, request.quantity
                        what = f"{request.address}/{n}" if f in (R, I) else f"{request.address}={n}"
                        table[(name, f, what)] = (request_size(f, n) + longest_reply(f, n), attempt_limit(f, n, rate))
            assert [r.rate for r in hand.requests] == [rate] * len(hand.requests)
            await z.modbus_close(client)
    finally:
        z.init_config(FW.V1Touch)
    with capsys.disabled():
        print(f"\nattempt limits at {rate} bit/s: request (function, address/count or =value), its and its "
              f"longest reply's bytes, the limit, the read's failed attempts")
        for (name, function, what), (on_wire, limit) in table.items():
            print(f"  {name:<30} {function:>2} {what:<10} {on_wire:>4} B {limit * 1000:>5.0f} ms  {failures[name]}")


# --- late answers and a node whose metadata changed -----------------------------------------

# Reads of the six-word holding blocks, one function and one length: a late answer to one
# passes for the reply to any other, and the words tell which block's request they answer. The
# first read's answers come late; the eight after it go round the other six blocks.
def factory_read(address):
    if address == 936:
        return lambda c: c.factory_get_stall_durations(1)
    level = [z.ForceLevel.Small, z.ForceLevel.Normal, z.ForceLevel.Full][(address - 942) // 6 % 3]
    if address < 960:
        return lambda c: c.factory_get_finger_pwms(1, level)
    return lambda c: c.factory_get_stall_currents(1, level)


LATE_BLOCK = 972
BLOCKS = [936, 942, 948, 954, 960, 966] * 2


def change_metadata(path, how):
    """Changes the node's metadata, not the device: its mode away and back, or its times."""
    if how == "chmod":
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, 0o600 if mode != 0o600 else 0o620)
        os.chmod(path, mode)
    else:
        os.utime(path)


async def late_answers_then_a_new_client(how):
    late = {"by": 0.25}
    hand = looking(PacedHand())
    # Each answer comes on its own clock from its request; none later than this after the hand
    # read it, however late a loaded machine runs the hand's thread.
    hand.late_limit = 0.35
    hand.answer_words = lambda request: [1000 + request.index] * 6
    hand.default = lambda request: Late(late["by"])
    with hand:
        first = z.PyModbusClient(hand.path, 115200, 1)
        try:
            await factory_read(LATE_BLOCK)(first)
            raise Noise("the read whose answers come 250 ms late got one within its attempts")
        except RuntimeError as e:
            assert str(e).endswith("failed after 3 attempts")
        await z.modbus_close(first)
        del first
        gc.collect()
        change_metadata(hand.path, how)
        # The slave's bound (450 ms from the last attempt's sending) is the device's: the new
        # client waits it out and drops the three late answers; each of its reads is then
        # answered 25 ms after its request, within the attempt.
        late["by"] = 0.025
        second = z.PyModbusClient(hand.path, 115200, 1)
        wrong = []
        for address in BLOCKS[:8]:
            await caught_up(hand)
            before = len(hand.requests)  # the requests sent before this read
            try:
                words = await asyncio.wait_for(factory_read(address)(second), 10)
            except RuntimeError:
                continue
            assert 0 <= words[0] - 1000 < len(hand.requests), f"words the hand never sent: {words}"
            answer = hand.requests[words[0] - 1000]
            if answer.address != address or answer.index < before:
                # Another read's answer: surely within its bound (from its request's sending, which
                # came after the hand's last look without it) is the module's fault.
                hand.drain()
                surely = answer.after is not None and answer.answered <= answer.after + LIMIT + MARGIN
                if not surely:
                    raise Noise(f"the answer to {answer.address} possibly came after its bound")
                wrong.append((address, answer.address, round((answer.answered - answer.after) * 1000)))
        await z.modbus_close(second)
        assert wrong == [], f"reads given another read's words (read, answer's read, ms after its sending): {wrong}"


@REAL_ATTEMPTS
@pytest.mark.parametrize("how", ["chmod", "touch"])
async def test_late_answers_never_reach_a_client_opened_after_the_node_changed(how):
    """A read whose answers come 250 ms late fails; its client closes; the node's mode changes
    away and back (or its times); a new client reads eight blocks at once: none gets another
    read's words. The late-reply bounds are the device's, whatever its node's metadata: had the
    new client's reads gone out at once, the first late answer would pass for one of them, and
    each read's own answer, 25 ms late, for the next one's."""
    await again_on_noise(late_answers_then_a_new_client, how)


# --- a hand that repeats its previous answer -------------------------------------------------

SLAVES = (1, 2, 3, 4)


async def repeated_answers():
    hand = looking(PacedHand(slave_ids=SLAVES))
    previous = {}
    # A read's words: 1000 + the request's number, then the number in other words.
    hand.answer_words = lambda request: [1000 + request.index] + [2000 + request.index] * 5

    def repeat_then_answer(request):
        again = previous.get(request.slave)
        words = [1000 + request.index] + [2000 + request.index] * 5
        previous[request.slave] = rtu.read_reply(request.slave, request.function, words[:request.quantity])
        return Stray(again, Normal()) if again else Normal()

    hand.default = repeat_then_answer
    with hand:
        client = z.PyModbusClient(hand.path, 115200, 1)
        wrong = []
        # Each slave alternates a six-word and a one-word read: the answer repeated before each
        # is of the other length, which no reply to the read has. (A read that met one keeps its
        # slave quiet for its bound, 450 ms: the four slaves are read in turn meanwhile.)
        for n in range(6):
            for slave in SLAVES:
                six = (n + slave) % 2 == 0
                raw = rtu.read_request(slave, I, 2000 if six else 2024, 6 if six else 1)
                await caught_up(hand)
                before = len(hand.requests)  # the requests sent before this read
                try:
                    value = await asyncio.wait_for(
                        client.get_finger_positions(slave) if six else client.get_voltage(slave), 10)
                except RuntimeError as e:
                    if not str(e).endswith("failed after 3 attempts"):
                        raise
                    await caught_up(hand)
                    hand.drain()
                    attempts = [r for r in hand.requests[before:] if r.raw == raw][-3:]
                    surely = surely_in_time(hand, attempts, LIMIT)
                    assert not surely, f"slave {slave}: {e}, though attempts {surely} had their answers in time"
                    raise Noise(f"slave {slave}'s answers possibly came after their attempts' limit") from None
                words = value if six else [value]
                assert 0 <= words[0] - 1000 < len(hand.requests), f"words the hand never sent: {words}"
                answer = hand.requests[words[0] - 1000]
                if answer.raw == raw and answer.index >= before and len(words) == (6 if six else 1):
                    continue
                await caught_up(hand)
                hand.drain()
                own = [r for r in hand.requests[before:] if r.raw == raw]
                if not any(answered_within(hand, r, LIMIT) for r in own):
                    raise Noise(f"slave {slave}'s answer possibly came after its attempt's limit")
                wrong.append((slave, "positions" if six else "voltage", words))
        await z.modbus_close(client)
        assert wrong == [], f"reads given the repeated answer of another read: {wrong}"


@REAL_ATTEMPTS
async def test_a_hand_that_repeats_its_previous_answer_before_each_new_one():
    """Four hands, each sending its previous answer again just before each new one, read in
    turn with get_finger_positions and get_voltage: every read returns its own words, never
    the repeated answer of the other length."""
    await again_on_noise(repeated_answers)


# --- slave 0, the broadcast address ----------------------------------------------------------


async def test_broadcast_writes_go_out_once_and_every_hand_applies_them(caplog):
    """Two hands on one line apply a write to slave 0 and neither answers: the call succeeds
    once its request has left, without an attempt waiting for an answer, and sets no bound (a
    read of a hand right after goes out at once)."""
    with looking(PacedHand(slave_ids=(1, 2), applies_broadcasts=True)) as hand:
        hand.set_input(2000, [1, 2, 3, 4, 5, 6])
        client = z.PyModbusClient(hand.path, 115200, 1)
        for call, (address, value) in ((lambda: client.set_finger_position(0, F.Index, 50), (1012, 50)),
                                       (lambda: client.reboot(0), (1009, 1))):
            mark = len(hand.requests)
            assert await asyncio.wait_for(call(), 10) == ()
            assert await asyncio.wait_for(client.get_finger_positions(1), 10) == [1, 2, 3, 4, 5, 6]
            sent = [r.raw for r in hand.wait_requests(mark + 2)[mark:]]
            assert sent == [rtu.write_single_request(0, address, value), rtu.read_request(1, I, 2000, 6)]
            assert (hand.holding(address, slave=1), hand.holding(address, slave=2)) == (value, value)
        assert records(caplog, CTX, logging.WARNING) == []
        assert [t for t in records(caplog, CTX, logging.DEBUG) if "fall quiet" in t] == []
        await z.modbus_close(client)
