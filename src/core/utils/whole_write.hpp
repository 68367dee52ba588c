// Writing one frame whole to a byte link (a TCP socket, a serial port), or finding that it
// cannot be: the rule every writer of frames follows.
//
// Once a frame's first byte has gone out, the frame goes out whole: cancellation then no
// longer reaches the write, which only a failure or a stall ends. A stall is a write that
// makes no progress for a bounded time: the peer has stopped reading (its buffers and ours
// are full) and the rest of the frame cannot go out. The writer then gives the link up, so
// the peer never reads the torn frame followed by another one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dvr::utils {

// How long a frame's write may make no progress before its link is given up. Long enough
// for any peer that still reads (a device empties its buffers within milliseconds), short
// enough that a caller learns of a dead peer.
inline constexpr std::chrono::milliseconds WRITE_STALL_LIMIT{10000};
// WRITE_STALL_LIMIT, or the tests' shorter one (utils/test_knob.hpp), so tests need not wait
// 10 s.
std::chrono::milliseconds write_stall_limit();
// "no byte could be written for 10.0 s"
std::string write_stall_text(std::chrono::milliseconds limit);

struct WriteOutcome {
  enum class End : uint8_t {
    Whole,      // every byte went out
    Withdrawn,  // cancelled before its first byte went out: nothing was written
    Stalled,    // no progress for the stall limit; `written` bytes went out
    Failed,     // the link reported `error`; `written` bytes went out
  };
  End end = End::Whole;
  std::size_t written = 0;
  std::error_code error;

  // Part of the frame went out and the rest never will: the peer holds a torn frame.
  bool torn() const { return end != End::Whole && written > 0; }
};

// A direct call on a descriptor in its non-blocking mode found nothing to do: no room for a
// byte, or no byte there yet (or a signal came first); the caller then waits through the
// reactor. An end of file is no such thing: asio reports it as asio::error::eof.
inline bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

namespace whole_write_detail {

// Neither records a cancellation nor passes it on.
struct Ignore {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const noexcept {
    return asio::cancellation_type::none;
  }
};

template <class Stream>
asio::awaitable<WriteOutcome> write_loop(Stream& stream, std::span<const uint8_t> data,
                                         std::chrono::milliseconds stall_limit) {
  using namespace asio::experimental::awaitable_operators;
  using End = WriteOutcome::End;
  constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::error_code ec;
  if (!stream.non_blocking()) stream.non_blocking(true, ec);
  if (ec) co_return WriteOutcome{End::Failed, 0, ec};

  asio::steady_timer stall(co_await asio::this_coro::executor);
  std::size_t written = 0;
  bool committed = false;  // a byte is out: the frame must finish
  while (written < data.size()) {
    // A cancellation that came before the first byte (also one that came before an operation
    // started, which that operation never sees) withdraws the frame.
    if (!committed) {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        co_return WriteOutcome{End::Withdrawn, 0, asio::error::operation_aborted};
    }
    const std::size_t n = stream.write_some(asio::buffer(data.data() + written, data.size() - written), ec);
    if (ec && !would_block(ec)) co_return WriteOutcome{End::Failed, written, ec};
    written += n;
    if (n > 0 && !committed) {
      committed = true;
      co_await asio::this_coro::reset_cancellation_state(Ignore{});
    }
    if (n > 0) continue;
    // No room for a byte: wait until there is, at most the stall limit.
    stall.expires_after(stall_limit);
    auto first = co_await (stream.async_wait(Stream::wait_write, use_tuple) || stall.async_wait(use_tuple));
    auto [wait_ec] = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (wait_ec == asio::error::operation_aborted && !committed) co_return WriteOutcome{End::Withdrawn, 0, wait_ec};
    if (wait_ec) co_return WriteOutcome{End::Failed, written, wait_ec};
    if (first.index() == 1) co_return WriteOutcome{End::Stalled, written, asio::error::timed_out};
  }
  co_return WriteOutcome{End::Whole, written, {}};
}

}  // namespace whole_write_detail

// Writes all of `data` to `stream` (anything with non-blocking write_some and async_wait:
// a socket or a descriptor), without waiting while the link takes bytes. Cancellation ends
// it only before its first byte (as Withdrawn, never by an exception); one that comes later
// is dropped, so run a write that may be cancelled as a task of its own (finish_on): its
// caller's wait ends at once, the write goes on to its end. Once a byte has gone out, the
// coroutine's cancellation state is left as a fresh default one.
template <class Stream>
asio::awaitable<WriteOutcome> write_whole(Stream& stream, std::span<const uint8_t> data,
                                          std::chrono::milliseconds stall_limit) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  WriteOutcome outcome = co_await whole_write_detail::write_loop(stream, data, stall_limit);
  if (outcome.written > 0) co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return outcome;
}

}  // namespace dvr::utils
