// Fair asynchronous mutex: arrival order, cancelled waits, permits that are never lost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/async_mutex.hpp"

namespace dvr::utils {
namespace {

using namespace std::chrono_literals;

bool run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    ctx.run_for(10ms);
  }
  return true;
}

// A coroutine that queues for the mutex, records its id once it holds it and unlocks.
void spawn_locker(asio::io_context& ctx, AsyncMutex& m, int id, std::vector<int>& order,
                  asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      ctx,
      [&m, &order, id]() -> asio::awaitable<void> {
        try {
          auto guard = co_await m.async_scoped_lock();
          order.push_back(id);
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code(), asio::error::operation_aborted);
          order.push_back(-id);
        }
      },
      asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::vector<int> order;
  for (int id = 1; id <= 5; ++id) {
    spawn_locker(ctx, m, id, order);
    ctx.run_for(1ms);  // let it queue before the next one arrives
  }
  ASSERT_TRUE(run_until(ctx, [&] { return m.waiting() == 5; }));
  EXPECT_FALSE(m.try_lock());
  m.unlock();  // the permit goes to waiter 1, never back to the free state in between
  EXPECT_TRUE(m.locked());
  EXPECT_FALSE(m.try_lock());
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexTest, CancelledWaitLeavesTheQueue) {
  asio::io_context ctx;
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  std::vector<int> order;
  asio::cancellation_signal second, third;
  spawn_locker(ctx, m, 1, order);
  ctx.run_for(1ms);
  spawn_locker(ctx, m, 2, order, second.slot());
  ctx.run_for(1ms);
  spawn_locker(ctx, m, 3, order, third.slot());
  ASSERT_TRUE(run_until(ctx, [&] { return m.waiting() == 3; }));
  second.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 1; }));
  EXPECT_EQ(order, (std::vector<int>{-2}));
  EXPECT_EQ(m.waiting(), 2u);
  m.unlock();
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
  third.emit(asio::cancellation_type::terminal);  // after the grant: nothing happens
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutexTest, GrantNeverRunIsReturned) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  {
    asio::io_context doomed;
    std::vector<int> order;
    spawn_locker(doomed, m, 1, order);
    doomed.poll();  // the waiter queues: no time involved
    ASSERT_EQ(m.waiting(), 1u);
    m.unlock();  // grants to a waiter whose context is destroyed before it runs
  }
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

// A coroutine that claims `place`, records its id once it holds the permit (or -id when the
// claim came to nothing) and unlocks.
asio::awaitable<void> claim(AsyncMutex::Place place, int id, std::vector<int>* order, std::mutex* order_mutex) {
  auto guard = co_await place.async_claim();
  std::lock_guard lock(*order_mutex);
  order->push_back(guard.owns_lock() ? id : -id);
}

void spawn_claimer(const asio::any_io_executor& ex, AsyncMutex::Place place, int id, std::vector<int>& order,
                   std::mutex& order_mutex, asio::cancellation_slot slot = {}) {
  asio::co_spawn(ex, claim(std::move(place), id, &order, &order_mutex),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(AsyncMutexTest, PlacesAreServedInTheOrderTakenWhateverTheOrderOfClaims) {
  // Places taken on this thread, claimed in reverse order by coroutines spread over a pool:
  // the permit still goes round in the order the places were taken, a plain locker queued
  // between them included, and a place given up unclaimed holds nobody up.
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<AsyncMutex::Place> places;
  for (int id = 1; id <= 8; ++id) places.push_back(m.take_place());  // the first one holds the permit
  EXPECT_TRUE(m.locked());
  EXPECT_FALSE(m.try_lock());
  asio::io_context plain;
  std::vector<int> plain_order;
  spawn_locker(plain, m, 9, plain_order);
  plain.poll();  // queued behind the eight places
  places.push_back(m.take_place());
  std::thread plain_thread([&] { ASSERT_TRUE(run_until(plain, [&] { return plain_order.size() == 1; })); });
  places[2] = AsyncMutex::Place();  // given up while in line
  for (int id = 9; id >= 1; --id) {
    if (id == 3) continue;
    spawn_claimer(pool.get_executor(), std::move(places[id - 1]), id == 9 ? 10 : id, order, order_mutex);
  }
  plain_thread.join();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(order_mutex);
      if (order.size() == 8 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  pool.join();
  // 9 is the plain locker, 10 the place taken after it: the plain one ran before 10 claimed.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(plain_order, (std::vector<int>{9}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutexTest, APlaceGivenUpPassesThePermitOn) {
  asio::io_context ctx;
  AsyncMutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  {
    AsyncMutex::Place holding = m.take_place();  // the permit reached it at once
    EXPECT_TRUE(m.locked());
  }
  EXPECT_FALSE(m.locked());

  // A claim cancelled while it waits gives its place up: the place behind it is served.
  AsyncMutex::Place first = m.take_place();
  asio::cancellation_signal cancel_second;
  spawn_claimer(ctx.get_executor(), m.take_place(), 2, order, order_mutex, cancel_second.slot());
  spawn_claimer(ctx.get_executor(), m.take_place(), 3, order, order_mutex);
  ctx.poll();
  EXPECT_EQ(m.waiting(), 2u);
  cancel_second.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 1; }));
  EXPECT_EQ(m.waiting(), 1u);
  first = AsyncMutex::Place();  // given up holding the permit, never claimed
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{-2, 3}));
  EXPECT_FALSE(m.locked());

  // A place whose mutex goes away first claims nothing.
  auto doomed = std::make_unique<AsyncMutex>();
  ASSERT_TRUE(doomed->try_lock());
  spawn_claimer(ctx.get_executor(), doomed->take_place(), 4, order, order_mutex);
  ctx.poll();
  doomed.reset();
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), -4);
}

TEST(AsyncMutexTest, ExclusiveAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  int inside = 0, max_inside = 0;
  long counter = 0;
  std::atomic<int> done{0};
  constexpr int kTasks = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            auto guard = co_await m.async_scoped_lock();
            max_inside = std::max(max_inside, ++inside);
            const long seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // hop threads
            counter = seen + 1;
            --inside;
          }
          ++done;
        },
        asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.join();
  ASSERT_EQ(done.load(), kTasks);
  EXPECT_EQ(counter, kTasks * 20);
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace dvr::utils
