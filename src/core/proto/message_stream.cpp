// Message stream steps.
#include "proto/message_stream.hpp"

#include <asio/use_awaitable.hpp>

#include "proto/device_message.hpp"
#include "utils/error.hpp"

namespace dvr::proto {

asio::awaitable<StreamStep> next_stream_step(utils::AsyncMutex& mutex, MessageSubscription& subscription) {
  // The guard lives until the coroutine returns, so it also covers the wait below: a second step
  // cannot receive until this one has its item.
  auto guard = co_await mutex.async_scoped_lock();
  auto item = co_await subscription.async_recv(asio::use_awaitable);
  if (!item) {
    // On either failure json stays empty, which is how a caller tells an error from a message.
    if (item.error().kind == utils::RecvError::Kind::Closed) co_return StreamStep{std::nullopt, "Stream ended unexpectedly"};
    co_return StreamStep{std::nullopt, item.error().text()};
  }
  auto json = device_message_to_json((*item)->second);
  if (!json) panic(json.error().text());
  co_return StreamStep{std::move(*json), {}};
}

}  // namespace dvr::proto
