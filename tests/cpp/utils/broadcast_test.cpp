// Broadcast channel: delivery order, lag reports, the end, and asynchronous receives with
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/broadcast.hpp"

namespace dvr::utils {
namespace {

using namespace std::chrono_literals;
using Kind = RecvError::Kind;

// Runs `ctx` until `done` or 5 s pass.
bool run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  // The limit is set once, so the 5 s cover the whole wait and not each slice of it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that ran out of work stays stopped, and a later run would return at once
    // without handling anything. Restarting before each slice lets it pick up handlers that
    // another thread posts in the meantime.
    ctx.restart();
    // Short slices bring control back to `done` even when no handler runs.
    ctx.run_for(10ms);
  }
  return true;
}

TEST(BroadcastTest, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  auto [tx, rx] = make_broadcast<int>(8);
  EXPECT_TRUE(tx.send(1));
  // Subscribed between the first and second send, so its position starts after 1 and its first
  // value is 2.
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  // Comparing the result with a plain value also fails when the receive returned an error.
  for (int v : {1, 2, 3}) EXPECT_EQ(rx.try_recv(), v);
  for (int v : {2, 3}) EXPECT_EQ(late.try_recv(), v);
  EXPECT_EQ(rx.try_recv().error(), RecvError{Kind::Empty});
  EXPECT_EQ(late.pending(), 0u);
}

TEST(BroadcastTest, LaggingReceiverLosesTheOldestAndIsToldHowMany) {
  struct Case {
    int sent;
    uint64_t lost;
  };
  // With room for 4 values, 4 sends lose nothing, 5 overwrite value 0, and 10 overwrite 0 to 5,
  // leaving 6 to 9.
  for (const Case c : {Case{4, 0}, Case{5, 1}, Case{10, 6}}) {
    SCOPED_TRACE(c.sent);
    auto [tx, rx] = make_broadcast<int>(4);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    if (c.lost) {
      auto r = rx.try_recv();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (RecvError{Kind::Lagged, c.lost}));
      EXPECT_EQ(r.error().text(), "Lagged(" + std::to_string(c.lost) + ")");
    }
    // Then the oldest value still held, and the rest in order.
    for (int v = static_cast<int>(c.lost); v < c.sent; ++v) EXPECT_EQ(rx.try_recv(), v);
    // The loss is reported once: after the held values are drained the receiver is merely empty,
    // not lagged again.
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
  }
}

TEST(BroadcastTest, BatchReceiveTakesWhatIsHeldInOrderAfterALagReport) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 3).error().kind, Kind::Empty);
  // Seven sends into four places overwrite 0, 1 and 2; 3 to 6 remain.
  for (int i = 0; i < 7; ++i) tx.send(i);
  // The lag first, as a single receive reports it; then the four values held, in batches of
  // at most three, appended after what `out` holds.
  EXPECT_EQ(rx.try_recv_many(out, 3).error(), (RecvError{Kind::Lagged, 3}));
  // A marker put in after the lag report: the final comparison shows both that the report added
  // nothing to `out` and that the batches append instead of clearing it.
  out.push_back(-1);
  EXPECT_EQ(rx.try_recv_many(out, 3), 3u);
  // One value is left of the four, so the batch comes back short instead of waiting to fill up.
  EXPECT_EQ(rx.try_recv_many(out, 3), 1u);
  EXPECT_EQ(out, (std::vector<int>{-1, 3, 4, 5, 6}));
  EXPECT_EQ(rx.try_recv_many(out, 3).error().kind, Kind::Empty);
  { auto gone = std::move(tx); }
  // The same drained receiver now reports the end, where it reported Empty while the sender lived.
  EXPECT_EQ(rx.try_recv_many(out, 3).error().kind, Kind::Closed);
}

TEST(BroadcastTest, SendFailsOnlyWithoutReceivers) {
  auto [tx, rx] = make_broadcast<int>(2);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(1));
  // The channel outlives its last receiver, and a new one can be attached through the sender. The
  // refused 1 is not kept for it: its first value is 2.
  auto rx2 = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx2.try_recv(), 2);
}

TEST(BroadcastTest, EndsOnceEverySenderIsGone) {
  auto [tx, rx] = make_broadcast<int>(4);
  // Held in an optional so that the last sender can be ended at a chosen point by `reset`.
  std::optional<BroadcastSender<int>> copy(tx);
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);  // the copy still sends
  copy->send(2);
  copy.reset();
  EXPECT_EQ(rx.try_recv(), 2);  // what was sent before the end is still delivered
  // Asked twice because the end is a lasting state, not a report used up by the first receive.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
  // Closed rather than Empty shows that the end was returned and not a time-out.
  EXPECT_EQ(rx.recv_blocking(1s).error().kind, Kind::Closed);
}

TEST(BroadcastTest, BlockingReceiveAcrossThreads) {
  auto [tx, rx] = make_broadcast<int>(4096);  // room for everything: no lag here
  EXPECT_EQ(rx.recv_blocking(20ms).error().kind, Kind::Empty);  // times out
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&tx = tx, s] {
      BroadcastSender<int> mine(tx);
      // The value encodes its sender: 1203 is sender 2 (1203 / 500) at step 203. The 2000 values
      // in total fit into the 4096 places.
      for (int i = 0; i < kEach; ++i) mine.send(s * kEach + i);
    });
  std::vector<int> last(kSenders, -1);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto r = rx.recv_blocking(5s);
    // Leaves the loop instead of the test, because destroying threads that were not joined would
    // terminate the process.
    if (!r) {
      ADD_FAILURE() << r.error().text();
      break;
    }
    const int s = *r / kEach;
    EXPECT_GT(*r, last[s]);  // each sender's values arrive in its send order
    last[s] = *r;
  }
  for (auto& t : threads) t.join();
}

TEST(BroadcastTest, AsyncReceiveWakesOnSendAndOnEnd) {
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<std::string>(4);
  // Moving `tx` leaves this as the only sender, so the producer's `reset` is what ends the
  // channel.
  std::optional<BroadcastSender<std::string>> sender(std::move(tx));
  std::vector<std::string> got;
  bool finished = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // Lag and end arrive inside the result; only an error code, such as that of a
          // cancellation, would be thrown here.
          auto r = co_await rx.async_recv(asio::use_awaitable);
          if (!r) {
            got.push_back(r.error().text());
            if (r.error().kind == Kind::Closed) break;
            continue;
          }
          got.push_back(*r);
        }
        finished = true;
      },
      asio::detached);
  ctx.run_for(10ms);  // the receive is now pending
  std::thread producer([&] {
    sender->send("a");
    sender->send("b");
    sender.reset();
  });
  ASSERT_TRUE(run_until(ctx, [&] { return finished; }));
  producer.join();
  // Depending on timing the coroutine may have taken "a" before "b" was sent or both at once;
  // either way it sees both, then the end.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "Closed"}));
}

TEST(BroadcastTest, CancelledAsyncReceiveKeepsThePosition) {
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(4);
  asio::cancellation_signal signal;
  std::error_code first_ec;
  bool first_done = false;
  // The handler gets two arguments because a cancelled wait is told by the error code, separately
  // from the channel's own errors in the result.
  rx.async_recv(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec, RecvResult<int>) {
                                               first_ec = ec;
                                               first_done = true;
                                             })));
  ctx.run_for(5ms);
  EXPECT_FALSE(first_done);
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(first_done);  // the completion is posted, never run inside emit
  ASSERT_TRUE(run_until(ctx, [&] { return first_done; }));
  EXPECT_EQ(first_ec, asio::error::operation_aborted);

  signal.emit(asio::cancellation_type::terminal);  // a late signal does nothing
  tx.send(7);
  std::optional<RecvResult<int>> second;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { second = co_await rx.async_recv(asio::use_awaitable); }, asio::detached);
  // Had the cancelled receive stayed registered or moved the position, 7 would not arrive here.
  ASSERT_TRUE(run_until(ctx, [&] { return second.has_value(); }));
  EXPECT_EQ(*second, 7);
}

TEST(BroadcastTest, PendingReceiveFollowsAMovedReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(4);
  std::optional<RecvResult<int>> got;
  rx.async_recv(asio::bind_executor(ctx, [&](std::error_code ec, RecvResult<int> r) {
    EXPECT_FALSE(ec);
    got = std::move(r);
  }));
  // Moved while its receive is pending, so the wait cannot depend on the address of `rx`.
  std::optional<BroadcastReceiver<int>> moved(std::move(rx));
  tx.send(3);
  ASSERT_TRUE(run_until(ctx, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(moved->try_recv().error().kind, Kind::Empty);  // the moved receiver advanced
  tx.send(4);
  EXPECT_EQ(moved->try_recv(), 4);
}

TEST(BroadcastTest, CancellationFromAnAwaitingCoroutine) {
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(4);
  asio::cancellation_signal signal;
  std::optional<std::error_code> outcome;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await rx.async_recv(asio::use_awaitable);
          // Records a receive that completed normally, so the comparison below fails instead of
          // the wait timing out.
          outcome = std::error_code{};
        } catch (const std::system_error& e) {
          outcome = e.code();
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.run_for(5ms);
  // The slot is bound to the whole coroutine; asio passes the signal on to the operation it
  // currently awaits, which then throws.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ctx, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  tx.send(1);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(BroadcastTest, ReceiveRacingATimer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(4);
  std::vector<std::string> outcomes;
  bool finished = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
          // The operator cancels the loser and resumes once both have finished. In round 0 nothing
          // was sent, so the timer wins and the receive is cancelled; in round 1 the 5 is already
          // there and index 0 wins.
          auto winner = co_await (rx.async_recv(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          outcomes.push_back(winner.index() == 0 ? "value " + std::to_string(*std::get<0>(winner)) : "timeout");
          if (round == 0) tx.send(5);  // sent after the cancelled receive: must not be lost
        }
        finished = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until(ctx, [&] { return finished; }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"timeout", "value 5"}));
}

}  // namespace
}  // namespace dvr::utils
