// One step of a message stream: the next message of a subscription as JSON, or the text of
// a lag or of the channel's end.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/message_parser.hpp"
#include "utils/async_mutex.hpp"

namespace dvr::proto {

struct StreamStep {
  std::optional<std::string> json;  // the message, as {"Ulo":{...}} or {"Zorel":{...}}
  std::string error;                // "Lagged(n)" or "Stream ended unexpectedly"
};

// Takes the next item under `mutex` (concurrent steps are served in the order they lock).
// A message that cannot be rendered is a broken invariant (a Panic carrying the JSON error).
asio::awaitable<StreamStep> next_stream_step(utils::AsyncMutex& mutex, MessageSubscription& subscription);

}  // namespace dvr::proto
