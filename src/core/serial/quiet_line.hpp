// Reading a line until it falls quiet, or until a given time: what a port still delivers after
// a conversation ended (late replies, answers that nobody will read) is taken off it before the
// next user reads.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dvr::serial {

// Reads `port` and hands each piece to `take`, until the line has been quiet for `window`,
// `take` returns true (it has had what it waited for), a read fails, or `limit` has passed
// (a line that never falls quiet holds its caller no longer than that). Returns the number of
// bytes read.
template <class Take>
asio::awaitable<std::size_t> read_until_quiet(asio::posix::stream_descriptor& port,
                                              std::chrono::steady_clock::duration window,
                                              std::chrono::steady_clock::duration limit, Take take) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = co_await asio::this_coro::executor;
  const auto end = Clock::now() + limit;
  std::size_t read = 0;
  std::array<uint8_t, 256> block{};
  for (auto now = Clock::now(); port.is_open() && now < end; now = Clock::now()) {
    asio::steady_timer quiet(executor, std::min<Clock::duration>(window, end - now));
    auto first = co_await (port.async_read_some(asio::buffer(block), use_tuple) || quiet.async_wait(use_tuple));
    if (first.index() == 1) break;  // quiet for the whole window
    auto [ec, n] = std::get<0>(first);
    if (ec) break;  // a failing port has nothing more to give
    read += n;
    if (take(std::span<const uint8_t>(block.data(), n))) break;
  }
  co_return read;
}

// Reads `port` and drops what comes until `until` (or a read fails); returns the number of
// bytes dropped.
inline asio::awaitable<std::size_t> drop_input_until(asio::posix::stream_descriptor& port,
                                                     std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return 0;
  // A window as long as the whole wait is never seen quiet: the read ends at `until` only.
  co_return co_await read_until_quiet(port, left, left, [](std::span<const uint8_t>) { return false; });
}

}  // namespace dvr::serial
