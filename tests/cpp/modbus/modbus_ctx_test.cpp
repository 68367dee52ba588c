// The RTU master against a scripted slave on a pseudo-terminal: bytes, retries, warnings,
// deadlines, exceptions, close, cancellation, the late-reply bound that keeps late replies
// from passing for the next request's, and the calls' turns of the line.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "support/log_messages.hpp"
#include "support/pty_peer.hpp"
#include "support/quiet_line.hpp"
#include "support/run_task.hpp"

namespace dvr::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PtyPeer;

constexpr const char* kTarget = "do_vereva_riv::modbus::modbus_ctx";

// Answers every read with `words` and every write with its echo, from the addressed slave.
PtyPeer::Action echo_or(const Bytes& req, std::vector<uint16_t> words) {
  if (req[1] == 3 || req[1] == 4) return {testing::read_reply(req[0], req[1], words)};
  return {testing::with_crc(Bytes(req.begin(), req.begin() + 6))};
}

// A read as an operation makes it: at the call's places, the client's mutex, then the line's
// turn (none on a closed port), then the request under that turn.
Task<std::vector<uint16_t>> placed_read(CallPlaces call, uint16_t address, uint16_t count = 1, uint8_t slave = 1) {
  utils::AsyncMutex::Guard client = co_await call.claim_client();
  if (!client.owns_lock()) co_return fail(kCancelledText);
  std::optional<serial::LineTurn> turn = co_await call.claim_line();
  if (!turn) co_return fail(kCancelledText);
  CallCtx ctx(call.ctx(), std::move(*turn));
  co_return co_await ctx.read_holding_registers_for_slave(slave, address, count);
}

class ModbusCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVR_REQUIRE_LOG_CAPTURE(logs);
    auto opened = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
    ASSERT_TRUE(opened) << opened.error().full();
    testing::await_quiet(*opened->line());
    ctx.emplace(std::move(*opened));
  }
  // For tests whose peer answers: a loaded machine must not turn its replies into time-outs.
  void patient() { ctx->set_attempt_timeout(1s); }
  // `c` as a call holds it: with its line's turn, taken now (none on a closed port). The
  // requests of a test go through it.
  CallCtx on_line(ModbusCtx& c) {
    serial::LineTurn turn;
    if (c.connected()) turn = run(serial::take_turn(c.line()));
    io.restart();  // (the run stopped it) for the tests that run `io` themselves
    return CallCtx(c, std::move(turn));
  }
  CallCtx on_line() { return on_line(*ctx); }
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    return testing::run_task(io, std::move(task), limit);
  }
  // Starts `task` on `io` without running it; its result lands in `into` once it ends.
  template <class T>
  void spawn(asio::awaitable<Result<T>> task, std::optional<Result<T>>& into) {
    asio::co_spawn(io, std::move(task), [&into](std::exception_ptr e, Result<T> r) {
      ASSERT_FALSE(e);
      into = std::move(r);
    });
  }
  std::vector<std::string> warnings() const { return testing::messages(logs, kTarget, log::Level::Warn); }
  std::vector<std::string> debug_lines() const { return testing::messages(logs, kTarget, log::Level::Debug); }

  testing::LogCapture logs;
  asio::io_context io;
  PtyPeer peer;
  std::optional<ModbusCtx> ctx;
};

TEST_F(ModbusCtxTest, OpenLogsAndFailsWithTheSystemText) {
  EXPECT_EQ(testing::messages(logs, kTarget, log::Level::Info),
            (std::vector<std::string>{"open serial port: " + peer.path() + ", baudrate: 115200",
                                      "serial port opened: " + peer.path()}));
  EXPECT_EQ(ctx->port_name(), peer.path());
  EXPECT_EQ(ctx->slave_id(), 1);
  auto missing = open_modbus_ctx(io.get_executor(), "/dev/does-not-exist-dvr", 115200, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

TEST_F(ModbusCtxTest, RequestsOnTheWireAndTheirResults) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return echo_or(req, {0x4142, 0x0002}); });
  auto words = run(on_line().read_holding_registers_for_slave(1, 958, 2));
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<uint16_t>{0x4142, 2}));
  auto input = run(on_line().read_input_registers_for_slave(1, 2000, 24));
  ASSERT_TRUE(input);  // fewer words than asked pass through
  EXPECT_EQ(input->size(), 2u);
  ASSERT_TRUE(run(on_line().write_single_register_for_slave(1, 1001, 3)));
  const uint16_t data[] = {5, 500, 1000};
  ASSERT_TRUE(run(on_line().write_multiple_registers(1, 1052, data)));
  ASSERT_TRUE(run(on_line().write_single_bool_for_slave(1, 1030, true)));
  EXPECT_EQ(*run(on_line().read_holding_register_for_slave(1, 901)), 0x4142);
  EXPECT_TRUE(*run(on_line().read_holding_bool_for_slave(1, 1030)));
  EXPECT_EQ(*run(on_line().read_input_register_for_slave(1, 2025)), 0x4142);

  // Bytes worked out by hand: addresses 958 = 0x03BE, 2000 = 0x07D0, 1001 = 0x03E9,
  // 1052 = 0x041C, 1030 = 0x0406, 901 = 0x0385, 2025 = 0x07E9.
  const std::vector<Bytes> expected = {
      testing::with_crc({1, 3, 0x03, 0xBE, 0, 2}),
      testing::with_crc({1, 4, 0x07, 0xD0, 0, 24}),
      testing::with_crc({1, 6, 0x03, 0xE9, 0, 3}),
      testing::with_crc({1, 16, 0x04, 0x1C, 0, 3, 6, 0, 5, 0x01, 0xF4, 0x03, 0xE8}),
      testing::with_crc({1, 6, 0x04, 0x06, 0, 1}),
      testing::with_crc({1, 3, 0x03, 0x85, 0, 1}),
      testing::with_crc({1, 3, 0x04, 0x06, 0, 1}),
      testing::with_crc({1, 4, 0x07, 0xE9, 0, 1}),
  };
  EXPECT_EQ(peer.request_bytes(), expected);
  EXPECT_TRUE(warnings().empty());
  // The request descriptions are traced once per request, the cores' quoted.
  auto traces = testing::messages(logs, kTarget, log::Level::Trace);
  ASSERT_GE(traces.size(), 4u);
  EXPECT_EQ(traces[0], "\"read_holding_registers(address: 958, count: 2)\"");
  EXPECT_EQ(traces[2], "\"write_single_register(address: 1001, value: 3)\"");
  EXPECT_EQ(traces[3], "write_multiple_registers(address: 1052, data: [5, 500, 1000])");
}

TEST_F(ModbusCtxTest, SlaveIsSwitchedOnlyOnChange) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return echo_or(req, {7}); });
  for (uint8_t slave : {1, 1, 2, 2, 1}) ASSERT_TRUE(run(on_line().read_holding_register_for_slave(slave, 1000)));
  std::vector<uint8_t> addressed;
  for (auto& r : peer.request_bytes()) addressed.push_back(r[0]);
  EXPECT_EQ(addressed, (std::vector<uint8_t>{1, 1, 2, 2, 1}));
  EXPECT_EQ(ctx->slave_switches(), 2u);
  EXPECT_EQ(ctx->slave_id(), 1);
}

TEST_F(ModbusCtxTest, ExceptionRepliesAreRetriedByReadsAndEndMultipleWrites) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return PtyPeer::Action{testing::exception_reply(req[0], req[1], 2)}; });
  auto read = run(on_line().read_holding_register_for_slave(1, 1001));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "read_holding_registers(address: 1001, count: 1) failed after 3 attempts");
  const std::string d = "read_holding_registers(address: 1001, count: 1)";
  EXPECT_EQ(warnings(), (std::vector<std::string>{d + " failed with exception: IllegalDataAddress, retry 0/3",
                                                  d + " failed with exception: IllegalDataAddress, retry 1/3",
                                                  d + " failed with exception: IllegalDataAddress, retry 2/3"}));
  EXPECT_EQ(peer.requests().size(), 3u);

  const uint16_t data[] = {1, 2};
  auto write = run(on_line().write_multiple_registers(1, 938, data));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().full(), "Illegal data address");
  EXPECT_EQ(peer.requests().size(), 4u);  // no second attempt
  EXPECT_EQ(warnings().back(),
            "write_multiple_registers(address: 938, data: [1, 2]) failed with exception: IllegalDataAddress, retry 0/3");
}

TEST_F(ModbusCtxTest, CustomExceptionCodes) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return PtyPeer::Action{testing::exception_reply(req[0], req[1], 7)}; });
  const uint16_t data[] = {9};
  auto write = run(on_line().write_multiple_registers(1, 1098, data));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().full(), "Custom");
  EXPECT_EQ(warnings().back(), "write_multiple_registers(address: 1098, data: [9]) failed with exception: Custom(7), retry 0/3");
}

TEST_F(ModbusCtxTest, SilentHandTimesOutThreeTimes) {
  auto start = std::chrono::steady_clock::now();
  auto read = run(on_line().read_input_registers_for_slave(1, 2000, 6));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "read_input_registers(address: 2000, count: 6) failed after 3 attempts");
  const std::string d = "read_input_registers(address: 2000, count: 6)";
  EXPECT_EQ(warnings(), (std::vector<std::string>{d + " timeout, retry 0/3", d + " timeout, retry 1/3",
                                                  d + " timeout, retry 2/3"}));
  EXPECT_EQ(peer.requests(3).size(), 3u);
  // Three deadlines of 50 ms, and no pause between the attempts.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 750ms);
}

TEST_F(ModbusCtxTest, AReplyCutShortTimesOutItsAttempts) {
  // The header promises six words; the rest never comes, so each attempt ends at its deadline
  // while it waits for the missing bytes.
  peer.set_handler([](const Bytes& req, int) {
    Bytes reply = testing::read_reply(req[0], req[1], {1, 2, 3, 4, 5, 6});
    return PtyPeer::Action{Bytes(reply.begin(), reply.begin() + 7)};
  });
  auto read = run(on_line().read_input_registers_for_slave(1, 2000, 6));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "read_input_registers(address: 2000, count: 6) failed after 3 attempts");
  const std::string d = "read_input_registers(address: 2000, count: 6)";
  EXPECT_EQ(warnings(), (std::vector<std::string>{d + " timeout, retry 0/3", d + " timeout, retry 1/3",
                                                  d + " timeout, retry 2/3"}));
}

// A reply that has arrived when the deadline's handler runs is the attempt's, not a time-out:
// on a loaded machine that handler may run before the read's. The test steps the context: the
// deadline fires (cancelling the read), then the reply arrives, then the cancelled read ends.
TEST_F(ModbusCtxTest, AReplyWaitingWhenTheDeadlineFiresCounts) {
  std::optional<Result<uint16_t>> read;
  CallCtx call = on_line();
  spawn(call.read_holding_register_for_slave(1, 901), read);
  io.poll();  // the request is out; the read waits
  // Waited for without running the context, whose deadline must not fire before the step below.
  ASSERT_EQ(peer.requests(1, 5s).size(), 1u);
  std::this_thread::sleep_for(MODBUS_ATTEMPT_TIMEOUT + 50ms);
  io.restart();
  ASSERT_EQ(io.run_one(), 1u);  // the deadline's handler: the read is cancelled
  ASSERT_FALSE(read);
  const Bytes reply = testing::read_reply(1, 3, {7});
  peer.inject(reply);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (peer.waiting_for_master() < reply.size() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  io.restart();
  io.run_for(5s);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().full();
  EXPECT_EQ(**read, 7);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModbusCtxTest, AnAnsweredRequestLeavesNoTimerRunning) {
  // With a deadline far beyond the run's limit, a deadline left armed after the reply would
  // keep the context busy until that limit.
  ctx->set_attempt_timeout(1h);
  peer.set_handler([](const Bytes& req, int) { return echo_or(req, {7}); });
  ASSERT_TRUE(run(on_line().read_holding_register_for_slave(1, 901)));
  EXPECT_TRUE(io.stopped());  // the run ended for lack of work, not at its limit
}

TEST_F(ModbusCtxTest, BrokenRepliesAreTransportOrProtocolFailures) {
  patient();
  // Attempt 0: wrong CRC; attempt 1: only a reply of another slave, which is dropped whole
  // while the attempt waits on for its own until its deadline; attempt 2: a good one.
  peer.set_handler([](const Bytes& req, int index) {
    Bytes good = testing::read_reply(req[0], req[1], {42});
    if (index == 0) good.back() ^= 0x55;
    if (index == 1) good = testing::read_reply(9, req[1], {42});
    return PtyPeer::Action{good};
  });
  auto word = run(on_line().read_holding_register_for_slave(1, 901));
  ASSERT_TRUE(word) << word.error().full();
  EXPECT_EQ(*word, 42);
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].starts_with("read_holding_registers(address: 901, count: 1) failed: Protocol(\"invalid CRC:"))
      << w[0];
  EXPECT_TRUE(w[0].ends_with(", retry 0/3")) << w[0];
  EXPECT_EQ(w[1], "read_holding_registers(address: 901, count: 1) timeout, retry 1/3");
  EXPECT_EQ(debug_lines()[0], "dropped a frame of 7 bytes from slave 9 while waiting for slave 1");
}

TEST_F(ModbusCtxTest, OneWordReadOfAnEmptyReplyFailsWithoutRetry) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return PtyPeer::Action{testing::read_reply(req[0], req[1], {})}; });
  auto word = run(on_line().read_input_register_for_slave(1, 2024));
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().full(), "read_input_registers(address: 2024, count: 1) returned no register");
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(ModbusCtxTest, RebootAndEnterOtaWritesAreSentOnceAndBounded) {
  peer.set_handler([](const Bytes& req, int) { return PtyPeer::Action{testing::exception_reply(req[0], req[1], 4)}; });
  EXPECT_TRUE(run(on_line().write_single_register_for_slave(1, 1009, 1)));
  EXPECT_TRUE(run(on_line().write_single_bool_for_slave(1, 900, true)));
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(warnings().empty());

  // A hand that never answers is given one second, not for ever.
  peer.set_handler(nullptr);
  auto start = std::chrono::steady_clock::now();
  auto silent = run(on_line().write_single_register_for_slave(1, 1009, 1));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().full(), "write_single_register(address: 1009, value: 1) got no reply within 1000 ms");
  EXPECT_EQ(peer.requests(3).size(), 3u);
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(ModbusCtxTest, RequestsAfterCloseFailAsDisconnected) {
  ASSERT_TRUE(run(ctx->close()));
  EXPECT_FALSE(ctx->connected());
  auto read = run(on_line().read_holding_register_for_slave(1, 1001));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "read_holding_registers(address: 1001, count: 1) failed after 3 attempts");
  EXPECT_EQ(warnings().front(),
            "read_holding_registers(address: 1001, count: 1) failed: Transport(\"disconnected\"), retry 0/3");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(run(ctx->close()));  // closing again does nothing
}

TEST_F(ModbusCtxTest, OverlongMultipleWriteIsRefusedBeforeSending) {
  std::vector<uint16_t> data(124, 1);
  auto write = run(on_line().write_multiple_registers(1, 1100, data));
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message.ends_with("refused: 124 registers exceed the 123 of one request"));
  EXPECT_TRUE(peer.requests().empty());
}

// A cancelled operation keeps the client until its exchange has ended, so the next holder
// reads its own reply, not the abandoned one.
TEST_F(ModbusCtxTest, CancellationWaitsForTheExchangeInFlight) {
  patient();
  auto cell = make_shared_modbus_ctx(std::move(*ctx));
  peer.set_handler([](const Bytes& req, int index) {
    // The first request is answered late (well within its deadline, and long after the
    // cancellation at 10 ms), the second at once.
    return PtyPeer::Action{testing::read_reply(req[0], req[1], {static_cast<uint16_t>(index == 0 ? 111 : 222)}),
                           index == 0 ? 250ms : 0ms};
  });

  asio::cancellation_signal cancel;
  std::optional<Result<std::vector<uint16_t>>> first, second;
  std::chrono::steady_clock::time_point first_done;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, placed_read(CallPlaces(cell), 1001),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<std::vector<uint16_t>> r) {
                   ASSERT_FALSE(e);
                   first = std::move(r);
                   first_done = std::chrono::steady_clock::now();
                 }));
  asio::co_spawn(io, placed_read(CallPlaces(cell), 1000), [&](std::exception_ptr e, Result<std::vector<uint16_t>> r) {
    ASSERT_FALSE(e);
    second = std::move(r);
  });
  asio::steady_timer at_10ms(io, 10ms);
  at_10ms.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(5s);

  ASSERT_TRUE(first && second);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, kCancelledText);
  ASSERT_TRUE(*second) << second->error().full();
  EXPECT_EQ(**second, std::vector<uint16_t>{222});
  EXPECT_EQ(peer.requests().size(), 2u);
  // The cancelled operation ended only with its exchange, 250 ms after its request.
  EXPECT_GE(first_done - start, 250ms);
  EXPECT_TRUE(warnings().empty());
}

// Cancelling while an attempt waits for a silent hand: the attempt runs to its deadline,
// and no further attempt is made. The deadline is widened far beyond the cancellation's 5 ms,
// so that a loaded machine cannot let the attempt end before the cancellation arrives.
TEST_F(ModbusCtxTest, CancellationStopsTheRetries) {
  ctx->set_attempt_timeout(300ms);
  peer.set_handler([](const Bytes& req, int index) {
    if (index == 0) return PtyPeer::Action{};
    return PtyPeer::Action{testing::read_reply(req[0], req[1], {222})};
  });
  asio::cancellation_signal cancel;
  std::optional<Result<uint16_t>> first;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point done;
  CallCtx call = on_line();
  asio::co_spawn(io, call.read_holding_register_for_slave(1, 1001),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<uint16_t> r) {
                   ASSERT_FALSE(e);
                   first = std::move(r);
                   done = std::chrono::steady_clock::now();
                 }));
  asio::steady_timer at_5ms(io, 5ms);
  at_5ms.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(5s);
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, kCancelledText);
  EXPECT_GE(done - start, 300ms);
  EXPECT_EQ(peer.requests(1).size(), 1u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"read_holding_registers(address: 1001, count: 1) timeout, retry 0/3"}));

  // (After the late-reply bound of the timed-out attempt: its 300 ms limit and 400 ms more.)
  auto next = run(call.read_holding_register_for_slave(1, 1000), 10s);
  ASSERT_TRUE(next) << next.error().full();
  EXPECT_EQ(*next, 222);
}

// Late replies to the three attempts of a failed read reach the line after that read has
// failed: one before the next read starts, two while it waits out the late-reply bound.
// Without the bound that read would go out at once and take a late word for its own. The test
// sends the late replies itself, once the failed read has ended: their lateness takes no
// timing.
TEST_F(ModbusCtxTest, LateRepliesOfATimedOutRequestNeverPassForTheNextOnes) {
  peer.set_handler([](const Bytes& req, int index) {
    if (index < 3) return PtyPeer::Action{};  // the failed read's attempts: answered late, below
    return PtyPeer::Action{testing::read_reply(req[0], req[1], {222}), 40ms};
  });
  const auto start = std::chrono::steady_clock::now();
  auto speeds = run(on_line().read_input_registers_for_slave(1, 2006, 1));
  ASSERT_FALSE(speeds);
  const Bytes late = testing::read_reply(1, 4, {111});
  peer.inject(late);

  // The next read's own reply comes 40 ms late: in time, and on a loaded machine too.
  patient();
  std::optional<Result<std::vector<uint16_t>>> positions;
  CallCtx call = on_line();
  spawn(call.read_input_registers_for_slave(1, 2000, 1), positions);
  io.restart();
  io.poll();  // the read has taken the first late reply and waits out the bound
  ASSERT_FALSE(positions);
  peer.inject(late);
  peer.inject(late);
  io.run_for(5s);
  ASSERT_TRUE(positions);
  ASSERT_TRUE(*positions) << positions->error().full();
  EXPECT_EQ(**positions, std::vector<uint16_t>{222});
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"waited for slave 1 to fall quiet after an unanswered attempt, dropped 21 bytes"});
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Not before the bound from the last attempt, which went out two attempt limits after the
  // first, at the earliest.
  EXPECT_GE(seen[3].at - start, MODBUS_LATE_REPLY_BOUND + 2 * MODBUS_ATTEMPT_TIMEOUT);
}

// A read whose first attempt timed out and whose retry was answered succeeds; the first
// attempt's answer may still come until the bound has passed since that attempt went out, or,
// when the retry took it for its own, the retry's answer until the bound has passed since the
// retry went out. The next reads, of another block of the same length, never get it: the peer
// writes the late answer just before its reply to any request that reaches it before the
// answer is due, as a hand's late answer that comes during that exchange. The attempt limit
// is widened (and the bound with it), so that a loaded machine cannot time out the retry.
TEST_F(ModbusCtxTest, ALateAnswerAfterASucceededRetryNeverPassesForTheNextReads) {
  constexpr auto limit = 100ms;
  const std::vector<uint16_t> positions{21, 22, 23, 24, 25, 26}, speeds{11, 12, 13, 14, 15, 16};
  const Bytes late = testing::read_reply(1, 4, positions);
  struct Case {
    const char* name;
    std::chrono::milliseconds sent;  // when the attempt whose answer comes late went out, at the earliest
  };
  for (const Case c : {Case{"the first attempt's answer", 0ms}, Case{"the retry's own answer", limit}}) {
    SCOPED_TRACE(c.name);
    PtyPeer hand;
    auto opened = open_modbus_ctx(io.get_executor(), hand.path(), 115200, 1);
    ASSERT_TRUE(opened) << opened.error().full();
    testing::await_quiet(*opened->line());
    opened->set_attempt_timeout(limit);
    const auto bound = late_reply_bound(limit);
    const auto start = std::chrono::steady_clock::now();
    const auto due = start + c.sent + bound - 50ms;
    std::atomic<bool> first_sent{false};
    hand.set_handler([&](const Bytes& req, int) -> PtyPeer::Action {
      if (req[3] == (2000 & 0xFF)) {
        if (!first_sent.exchange(true)) return {};  // the first attempt: its answer comes late
        return {late};  // the retry's answer (or the first attempt's, late, taken by the retry)
      }
      Bytes reply = testing::read_reply(1, 4, speeds);
      if (std::chrono::steady_clock::now() < due) reply.insert(reply.begin(), late.begin(), late.end());
      return {reply};
    });
    auto read = run(on_line(*opened).read_input_registers_for_slave(1, 2000, 6));
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, positions);
    for (int n = 0; n < 3; ++n) {
      auto next = run(on_line(*opened).read_input_registers_for_slave(1, 2006, 6), 10s);
      ASSERT_TRUE(next) << next.error().full();
      EXPECT_EQ(*next, speeds) << n;
    }
    auto seen = hand.requests();
    ASSERT_EQ(seen.end()[-3].bytes[3], 2006 & 0xFF);
    // The first of them went out once the bound had passed since the retry was sent.
    EXPECT_GE(seen.end()[-3].at - start, limit + bound);
    hand.stop();
  }
}

// A request made once the bound has passed since a timed-out attempt goes out at once: it does
// not wait for the line to fall quiet.
TEST_F(ModbusCtxTest, ARequestMadeAfterTheBoundGoesOutAtOnce) {
  peer.set_handler([](const Bytes& req, int index) {
    if (index < 3) return PtyPeer::Action{};
    return PtyPeer::Action{testing::read_reply(req[0], req[1], {7})};
  });
  ASSERT_FALSE(run(on_line().read_holding_registers_for_slave(1, 1000, 1)));
  std::this_thread::sleep_for(1s);
  patient();
  auto read = run(on_line().read_holding_registers_for_slave(1, 1001, 1));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, std::vector<uint16_t>{7});
  EXPECT_TRUE(debug_lines().empty());
  EXPECT_EQ(peer.requests().size(), 4u);
}

// Every kind of attempt that ends without its own reply after its request went out keeps its
// slave quiet for the bound: a frame that is not its reply fails the attempt at once, while
// its own reply is still on the way. The retry goes out at once (it may take that reply: the
// same words); the next request to that slave waits out the bound from the retry's sending,
// as the retry's own reply comes later. A request to another slave goes out at once.
TEST_F(ModbusCtxTest, AnAttemptEndedByAFrameThatIsNotItsReplyKeepsItsSlaveQuiet) {
  patient();
  struct Case {
    const char* name;
    Bytes frame;  // what slave 1 seems to answer the first attempt with
  };
  const Case cases[] = {
      {"an echo of another request", testing::with_crc({1, 6, 0x03, 0xE9, 0, 3})},
      {"an exception to another function", testing::exception_reply(1, 6, 2)},
      {"a broken CRC", [] {
         Bytes b = testing::read_reply(1, 3, {5});
         b.back() ^= 0xFF;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPeer hand;
    auto opened = open_modbus_ctx(io.get_executor(), hand.path(), 115200, 1);
    ASSERT_TRUE(opened) << opened.error().full();
    testing::await_quiet(*opened->line());
    opened->set_attempt_timeout(1s);
    hand.set_handler([&](const Bytes& req, int index) -> PtyPeer::Action {
      if (index == 0) return {c.frame};
      return {testing::read_reply(req[0], req[1], {static_cast<uint16_t>(req[3])})};
    });
    logs.clear();
    const auto start = std::chrono::steady_clock::now();
    auto first = run(on_line(*opened).read_holding_registers_for_slave(1, 7, 1));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(*first, std::vector<uint16_t>{7});
    EXPECT_EQ(warnings().size(), 1u);
    auto other = run(on_line(*opened).read_holding_registers_for_slave(2, 8, 1));
    ASSERT_TRUE(other) << other.error().full();
    EXPECT_TRUE(debug_lines().empty());  // slave 2 was not kept waiting
    auto next = run(on_line(*opened).read_holding_registers_for_slave(1, 9, 1), 10s);
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(*next, std::vector<uint16_t>{9});
    auto seen = hand.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].bytes[0], 1);
    // The retry went out no earlier than the start; its bound is its 1 s limit and 400 ms more.
    EXPECT_GE(seen[3].at - start, late_reply_bound(1s));
    EXPECT_EQ(debug_lines(), std::vector<std::string>{
                                 "waited for slave 1 to fall quiet after an unanswered attempt, dropped 0 bytes"});
    hand.stop();
  }
}

// A slave that does not answer keeps only itself quiet: the other slaves of its line are asked
// at once, at their own pace, and a late reply of the silent one that comes during their
// exchanges is dropped whole, never taken for theirs.
TEST_F(ModbusCtxTest, ASilentSlaveKeepsOnlyItselfQuiet) {
  peer.set_handler([](const Bytes& req, int) -> PtyPeer::Action {
    if (req[0] == 1) return {};  // slave 1 is gone
    return {testing::read_reply(req[0], req[1], {222}), 5ms};
  });
  ASSERT_FALSE(run(on_line().read_holding_registers_for_slave(1, 1000, 1)));
  patient();
  // Slave 1's late reply comes before slave 2's own, during slave 2's exchange. The handler
  // keeps its own copy: the peer's thread may still be in it when this test's frame is gone.
  const Bytes late = testing::read_reply(1, 3, {111});
  peer.set_handler([late](const Bytes& req, int) -> PtyPeer::Action {
    if (req[0] == 1) return {};
    Bytes reply = late;
    const Bytes own = testing::read_reply(req[0], req[1], {222});
    reply.insert(reply.end(), own.begin(), own.end());
    return {reply, 5ms};
  });
  auto other = run(on_line().read_holding_registers_for_slave(2, 1000, 1));
  ASSERT_TRUE(other) << other.error().full();
  EXPECT_EQ(*other, std::vector<uint16_t>{222});
  EXPECT_EQ(debug_lines(),
            std::vector<std::string>{"dropped a frame of 7 bytes from slave 1 while waiting for slave 2"});
  EXPECT_EQ(warnings().size(), 3u);  // the silent slave's three time-outs only
}

// The writes that go out once (reboot, enter update) wait 1000 ms for their answer, and keep
// their slave quiet for that and 400 ms more: a hand that echoes the reboot just after its
// 1000 ms must not have that echo taken for the next read's reply, nor each later read take
// the reply of the read before.
TEST_F(ModbusCtxTest, AnUnretriedWriteKeepsItsSlaveQuietFromItsOwnLimit) {
  peer.set_handler([](const Bytes& req, int index) -> PtyPeer::Action {
    if (index == 0) return {};  // the reboot: echoed late, below
    return {testing::read_reply(req[0], req[1], {static_cast<uint16_t>(req[3])})};
  });
  const auto start = std::chrono::steady_clock::now();
  auto reboot = run(on_line().write_single_register_for_slave(1, kRebootAddress, 1));
  ASSERT_FALSE(reboot);
  EXPECT_EQ(reboot.error().message, "write_single_register(address: 1009, value: 1) got no reply within 1000 ms");
  peer.inject(testing::with_crc({1, 6, 0x03, 0xF1, 0, 1}));
  patient();
  for (uint16_t address : {10, 11, 12}) {
    auto read = run(on_line().read_holding_registers_for_slave(1, address, 1), 10s);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, std::vector<uint16_t>{address});
  }
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[1].at - start, late_reply_bound(kUnretriedWriteTimeout));
}

// The bound is the device's, not the client's: a client opened on the line right after the
// last one closed (as a program reopens a hand whose reads failed) still waits it out, and the
// late reply of the closed client's attempt never passes for its first read's.
TEST_F(ModbusCtxTest, AClientOpenedAfterTheLastClosedKeepsItsBounds) {
  peer.set_handler([](const Bytes& req, int index) -> PtyPeer::Action {
    if (index < 3) return {};  // answered late, below
    return {testing::read_reply(req[0], req[1], {222}), 5ms};
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(run(on_line().read_holding_registers_for_slave(1, 1000, 1)));
  ctx.reset();
  auto reopened = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
  ASSERT_TRUE(reopened) << reopened.error().full();
  reopened->set_attempt_timeout(1s);
  peer.inject(testing::read_reply(1, 3, {111}));
  auto read = run(on_line(*reopened).read_holding_registers_for_slave(1, 1000, 1));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, std::vector<uint16_t>{222});
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[3].at - start, MODBUS_LATE_REPLY_BOUND + 2 * MODBUS_ATTEMPT_TIMEOUT);
}

// A request cancelled while it waits for its slave's bound has sent nothing: it ends at once,
// and the call queued behind it (here to another slave) goes out without waiting the bound out.
TEST_F(ModbusCtxTest, ARequestCancelledWhileItWaitsForTheBoundLetsTheLineGo) {
  patient();
  peer.set_handler([](const Bytes& req, int index) -> PtyPeer::Action {
    if (index == 0) return {testing::with_crc({1, 6, 0x03, 0xE9, 0, 3})};  // not its reply: a bound
    return {testing::read_reply(req[0], req[1], {static_cast<uint16_t>(req[3])})};
  });
  const SharedModbusCtx cell = make_shared_modbus_ctx(std::move(*ctx));
  ASSERT_TRUE(run(placed_read(CallPlaces(cell), 7)));
  const auto until = cell->ctx.line()->quiet->until(1);
  ASSERT_GT(until, std::chrono::steady_clock::now() + 1s);  // the retry's 1 s limit and 400 ms

  asio::cancellation_signal cancel;
  std::optional<Result<std::vector<uint16_t>>> cancelled, other;
  asio::co_spawn(io, placed_read(CallPlaces(cell), 8),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::vector<uint16_t>> r) {
                   cancelled = std::move(r);
                 }));
  asio::co_spawn(io, placed_read(CallPlaces(cell), 9, 1, 2),
                 [&](std::exception_ptr, Result<std::vector<uint16_t>> r) { other = std::move(r); });
  asio::steady_timer at_20ms(io, 20ms);
  at_20ms.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.restart();
  ASSERT_TRUE(testing::run_until(io, [&] { return cancelled && other; }));
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message, kCancelledText);
  ASSERT_TRUE(*other) << other->error().full();
  EXPECT_EQ(**other, std::vector<uint16_t>{9});
  auto seen = peer.requests(3);
  ASSERT_EQ(seen.size(), 3u);  // the first read's two attempts, then slave 2's read only
  EXPECT_EQ(seen[2].bytes[0], 2);
  EXPECT_LT(seen[2].at, until);
}

// A line that never falls quiet holds the next request no longer than the bound: it is not
// waiting for quiet, only for the bound to pass.
TEST_F(ModbusCtxTest, ABabblingLineDelaysTheNextRequestOnlyUntilTheBound) {
  peer.set_handler([](const Bytes& req, int index) {
    if (index < 3) return PtyPeer::Action{};
    return PtyPeer::Action{testing::read_reply(req[0], req[1], {9})};
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(run(on_line().read_holding_registers_for_slave(1, 1000, 1)));
  std::atomic<bool> babbling{true};
  std::thread babbler([&] {
    while (babbling) {
      peer.inject({0x00});
      std::this_thread::sleep_for(5ms);
    }
  });
  (void)run(on_line().read_holding_registers_for_slave(1, 1001, 1));
  babbling = false;
  babbler.join();
  auto seen = peer.requests(4);  // (a loaded machine may keep the peer from the last one a while)
  ASSERT_GE(seen.size(), 4u);
  EXPECT_GE(seen[3].at - start, MODBUS_LATE_REPLY_BOUND + 2 * MODBUS_ATTEMPT_TIMEOUT);
  const auto debug = debug_lines();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0], "waited for slave 1 to fall quiet after an unanswered attempt, dropped 0 bytes");
}

// Contexts on one device, however its path is written, take turns on the line: every reply
// reaches the context that asked for it, also when the replies of both look alike.
TEST_F(ModbusCtxTest, ContextsOnOneDeviceTakeTurnsOnTheLine) {
  patient();
  const auto dir = std::filesystem::temp_directory_path() / ("dvr-line-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / "hand");
  std::filesystem::create_symlink(peer.path(), dir / "hand");
  auto other = open_modbus_ctx(io.get_executor(), (dir / "hand").string(), 115200, 1);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(other) << other.error().full();
  other->set_attempt_timeout(1s);
  EXPECT_EQ(other->line(), ctx->line());
  PtyPeer elsewhere;
  auto apart = open_modbus_ctx(io.get_executor(), elsewhere.path(), 115200, 1);
  ASSERT_TRUE(apart) << apart.error().full();
  EXPECT_NE(apart->line(), ctx->line());

  // Each block read answers words made from its address, a little late: without turns the
  // two contexts' requests overlap and either may read the other's reply.
  peer.set_handler([](const Bytes& req, int) {
    const auto address = static_cast<uint16_t>((req[2] << 8) | req[3]);
    const std::vector<uint16_t> words{address, static_cast<uint16_t>(address + 1), static_cast<uint16_t>(address + 2)};
    return PtyPeer::Action{testing::read_reply(req[0], req[1], words), 2ms};
  });
  const SharedModbusCtx cells[] = {make_shared_modbus_ctx(std::move(*ctx)), make_shared_modbus_ctx(std::move(*other))};
  int wrong = 0, finished = 0;
  auto reads = [&](SharedModbusCtx cell, uint16_t base) -> asio::awaitable<void> {
    for (uint16_t i = 0; i < 40; ++i) {
      const auto address = static_cast<uint16_t>(base + i);
      auto words = co_await placed_read(CallPlaces(cell), address, 3);
      const std::vector<uint16_t> expected{address, static_cast<uint16_t>(address + 1),
                                           static_cast<uint16_t>(address + 2)};
      if (!words || *words != expected) ++wrong;
    }
    ++finished;
  };
  asio::co_spawn(io, reads(cells[0], 1000), asio::detached);
  asio::co_spawn(io, reads(cells[1], 2000), asio::detached);
  ASSERT_TRUE(testing::run_until(io, [&] { return finished == 2; }));
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(peer.requests().size(), 80u);
  EXPECT_TRUE(warnings().empty());
}

// A context opened on a line while another context's exchange is in flight there (another
// client made on another thread, or while the first one's worker is busy) must leave that
// exchange its reply: the device has one input queue, and the open is no call of the line.
// The test steps the context: the reply has reached the line, unread, when the second context
// opens. Flushing the device's input at the open threw it away: the attempt timed out, was
// made again, and left its slave quiet for the late-reply bound. The peer answers only once the
// step has ended, so that the step cannot read the reply itself (a loaded machine can hold the
// stepping thread until the peer has answered).
TEST_F(ModbusCtxTest, OpeningAnotherContextLeavesAnExchangeInFlightItsReply) {
  patient();
  auto stepped = std::make_shared<std::atomic<bool>>(false);
  peer.set_handler([stepped](const Bytes& req, int) {
    while (!*stepped) std::this_thread::sleep_for(1ms);
    return echo_or(req, {7});
  });
  std::optional<Result<uint16_t>> read;
  CallCtx call = on_line();
  spawn(call.read_holding_register_for_slave(1, 901), read);
  io.poll();  // the request is out; the read waits
  *stepped = true;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (peer.waiting_for_master() < 7 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(peer.waiting_for_master(), 7u);
  auto other = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 2);
  ASSERT_TRUE(other) << other.error().full();
  io.restart();
  ASSERT_TRUE(testing::run_until(io, [&] { return read.has_value(); }));
  ASSERT_TRUE(*read) << read->error().full();
  EXPECT_EQ(**read, 7);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

// A call that holds its line sends under its turn while the calls of the others wait at their
// places; a cancelled wait sends nothing, and a waiting call goes out once the turn is given
// back.
TEST_F(ModbusCtxTest, AHeldLineKeepsTheOtherContextsWaiting) {
  patient();
  auto other = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
  ASSERT_TRUE(other) << other.error().full();
  other->set_attempt_timeout(1s);
  const SharedModbusCtx cell = make_shared_modbus_ctx(std::move(*other));
  peer.set_handler([](const Bytes& req, int) { return echo_or(req, {7}); });
  std::optional<CallCtx> held;
  held.emplace(on_line());
  ASSERT_TRUE(run(held->write_single_register_for_slave(1, 1000, 5)));

  asio::cancellation_signal cancel;
  std::optional<Result<std::vector<uint16_t>>> cancelled, later;
  asio::co_spawn(io, placed_read(CallPlaces(cell), 1001),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::vector<uint16_t>> r) {
                   cancelled = std::move(r);
                 }));
  asio::co_spawn(io, placed_read(CallPlaces(cell), 1002),
                 [&](std::exception_ptr, Result<std::vector<uint16_t>> r) { later = std::move(r); });
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(cancelled || later);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::run_until(io, [&] { return cancelled.has_value(); }));
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message, kCancelledText);
  EXPECT_EQ(peer.requests().size(), 1u);

  held.reset();
  ASSERT_TRUE(testing::run_until(io, [&] { return later.has_value(); }));
  ASSERT_TRUE(*later) << later->error().full();
  EXPECT_EQ(**later, std::vector<uint16_t>{7});
  EXPECT_EQ(peer.requests().size(), 2u);
}

// A call on a closed port sends nothing: it gives its place on the line up and fails through
// its attempts at once, without waiting for a line that another holder keeps (a firmware
// update of the same client, for instance, holds it to its end).
TEST_F(ModbusCtxTest, ACallOnAClosedPortDoesNotWaitForTheLine) {
  auto other = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
  ASSERT_TRUE(other) << other.error().full();
  CallCtx hold = on_line(*other);
  const SharedModbusCtx cell = make_shared_modbus_ctx(std::move(*ctx));
  ASSERT_TRUE(run(cell->ctx.close()));
  auto read = run(placed_read(CallPlaces(cell), 1000));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read_holding_registers(address: 1000, count: 1) failed after 3 attempts");
  EXPECT_EQ(warnings().size(), 3u);
  EXPECT_TRUE(peer.requests().empty());
}

// Requests go out under their call's turn of the line only: a request on an open port without
// it is a broken invariant, whether the call never had the turn or has handed it over.
TEST_F(ModbusCtxTest, ARequestWithoutItsLinesTurnIsABrokenInvariant) {
  patient();
  peer.set_handler([](const Bytes& req, int) { return echo_or(req, {7}); });
  EXPECT_THROW((void)CallCtx(*ctx, serial::LineTurn()), Panic);
  CallCtx call = on_line();
  ASSERT_TRUE(run(call.read_holding_register_for_slave(1, 1000)));
  serial::LineTurn handed = call.release_turn();
  EXPECT_TRUE(handed.holds(*ctx->line()));
  EXPECT_THROW(run(call.read_holding_register_for_slave(1, 1000)), Panic);
  EXPECT_EQ(peer.requests().size(), 1u);
}

// A read takes only a reply of the length it asked for: the asked slave's answer to another
// request (a copy of its previous answer, say) is passed over while the read's own may still
// come, until the deadline, and keeps the slave quiet as any frame that is not the reply does.
// Where no reply of the asked length comes, what came is handed on, as a plain master would.
TEST_F(ModbusCtxTest, AReplyOfAnotherLengthIsPassedOverForOneOfTheAskedLength) {
  patient();
  struct Case {
    uint8_t slave;   // one each: a case's bound keeps no other case waiting
    uint16_t count;  // registers asked for
    uint16_t other;  // registers in the answer to another request, sent first
  };
  for (const Case c : {Case{1, 1, 6}, Case{2, 6, 24}, Case{3, 24, 1}, Case{4, 6, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.count, c.other}));
    logs.clear();
    std::vector<uint16_t> own(c.count), other(c.other);
    for (uint16_t i = 0; i < c.count; ++i) own[i] = static_cast<uint16_t>(100 + i);
    for (uint16_t i = 0; i < c.other; ++i) other[i] = static_cast<uint16_t>(900 + i);
    peer.set_handler([own, other](const Bytes& req, int) {
      Bytes reply = testing::read_reply(req[0], req[1], other);
      const Bytes right = testing::read_reply(req[0], req[1], own);
      reply.insert(reply.end(), right.begin(), right.end());
      return PtyPeer::Action{reply};
    });
    const auto before = std::chrono::steady_clock::now();
    auto read = run(on_line().read_input_registers_for_slave(c.slave, 2000, c.count));
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, own);
    EXPECT_TRUE(warnings().empty());
    EXPECT_GT(ctx->line()->quiet->until(c.slave), before);  // the slave is kept quiet
  }

  // Only the answer to another request comes: handed on at the deadline, as it stands.
  peer.set_handler([](const Bytes& req, int) { return PtyPeer::Action{testing::read_reply(req[0], req[1], {7, 8})}; });
  auto word = run(on_line().read_input_register_for_slave(5, 2024));
  ASSERT_TRUE(word) << word.error().full();
  EXPECT_EQ(*word, 7);
  EXPECT_EQ(peer.requests().size(), 5u);  // one request a read: no retry
}

// Each attempt's limit covers the request's and its longest reply's time on the wire at the
// client's rate (10 bits a byte) and 25 ms for the hand: 50 ms wherever that fits.
TEST(ModbusLimitsTest, AnAttemptCoversItsBytesOnTheWire) {
  auto read = [](uint16_t count) { return Request{1, Function::ReadInputRegisters, 2000, count, {}}; };
  struct Case {
    Request request;
    uint32_t baud;
    std::chrono::milliseconds limit;  // worked out by hand: (8 + 5 + 2 * count) bytes
  };
  const Case cases[] = {
      {read(1), 19200, 50ms},     // 15 bytes: 7.8 ms
      {read(24), 19200, 57ms},    // 61 bytes: 31.8 ms
      {read(69), 19200, 104ms},   // 151 bytes: 78.6 ms
      {read(94), 19200, 130ms},   // 201 bytes: 104.7 ms
      {read(94), 57600, 60ms},    // 34.9 ms
      {read(69), 57600, 52ms},    // 26.2 ms
      {read(24), 57600, 50ms},    // 10.6 ms
      {read(94), 115200, 50ms},   // 17.4 ms
      {read(94), 460800, 50ms},   // 4.4 ms
      {Request{1, Function::WriteSingleRegister, 1009, 1, {}}, 19200, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.request.quantity, c.baud}));
    EXPECT_EQ(attempt_limit(c.request, c.baud, MODBUS_ATTEMPT_TIMEOUT), c.limit);
  }
  EXPECT_EQ(attempt_limit(read(94), 19200, kUnretriedWriteTimeout), kUnretriedWriteTimeout);
  EXPECT_EQ(wire_time(12, 115200), std::chrono::microseconds(1042));  // 120 bits, rounded up
}

// On a slow line a long read waits its whole limit for an answer: a hand that never answers
// fails it only after three of them.
TEST(ModbusLimitsTest, ALongReadAtALowRateWaitsForItsBytes) {
  asio::io_context io;
  PtyPeer peer;
  auto opened = open_modbus_ctx(io.get_executor(), peer.path(), 19200, 1);
  ASSERT_TRUE(opened) << opened.error().full();
  testing::await_quiet(*opened->line());
  const auto start = std::chrono::steady_clock::now();
  serial::LineTurn turn = testing::run_task(io, serial::take_turn(opened->line()), 5s);
  io.restart();
  auto read = testing::run_task(io, CallCtx(*opened, std::move(turn)).read_input_registers_for_slave(1, 2000, 94), 5s);
  ASSERT_FALSE(read);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 130ms);
  EXPECT_GE(opened->line()->quiet->until(1) - peer.requests(3).back().at, 130ms);
}

// Slave 0 is the broadcast address: a write goes out once, awaits no answer and succeeds (the
// once-only writes too), keeping no slave quiet; a read is refused before anything is sent.
TEST_F(ModbusCtxTest, SlaveZeroTakesWritesOnceAndIsNeverRead) {
  peer.set_handler([](const Bytes&, int) { return PtyPeer::Action{}; });  // nobody answers
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(on_line().write_single_register_for_slave(0, 1013, 50)));
  const uint16_t data[] = {5, 500, 1000};
  ASSERT_TRUE(run(on_line().write_multiple_registers(0, 1052, data)));
  ASSERT_TRUE(run(on_line().write_single_register_for_slave(0, kRebootAddress, 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kUnretriedWriteTimeout);
  EXPECT_EQ(peer.requests(3).size(), 3u);
  EXPECT_EQ(ctx->line()->quiet->until(0), serial::QuietBounds::Clock::time_point{});
  EXPECT_TRUE(warnings().empty());

  auto read = run(on_line().read_holding_registers_for_slave(0, 1000, 6));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(),
            "read_holding_registers(address: 1000, count: 6) refused: slave 0 is the broadcast address, which no "
            "hand answers");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.requests().size(), 3u);
}

// A device's bounds are its own, whatever happens to its node: udev applying a rule again
// (chmod, chown, touch) makes no new device of it, and a client opened after such a change
// still waits the bound out.
TEST_F(ModbusCtxTest, ADevicesBoundsSurviveItsNodesMetadata) {
  peer.set_handler([](const Bytes& req, int index) -> PtyPeer::Action {
    if (index < 3) return {};
    return {testing::read_reply(req[0], req[1], {222}), 5ms};
  });
  ASSERT_FALSE(run(on_line().read_holding_registers_for_slave(1, 1000, 1)));
  const auto last_sent = peer.requests(3).back().at;
  ctx.reset();
  struct stat st{};
  ASSERT_EQ(::stat(peer.path().c_str(), &st), 0);
  ASSERT_EQ(::chmod(peer.path().c_str(), (st.st_mode & 07777) ^ 0004), 0);
  auto reopened = open_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
  ASSERT_EQ(::chmod(peer.path().c_str(), st.st_mode & 07777), 0);
  ASSERT_TRUE(reopened) << reopened.error().full();
  reopened->set_attempt_timeout(1s);
  auto read = run(on_line(*reopened).read_holding_registers_for_slave(1, 1000, 1));
  ASSERT_TRUE(read) << read.error().full();
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[3].at - last_sent, MODBUS_LATE_REPLY_BOUND - 5ms);
}

}  // namespace
}  // namespace dvr::modbus
