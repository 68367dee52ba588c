// Python's MessageParser and MessageStream, and the message-stream start that every link
// start runs on its copy of a parser.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "glue/class.hpp"
#include "proto/message_parser.hpp"
#include "utils/async_mutex.hpp"

namespace dvr::py {

// A subscription on a parser's channel behind a fair asynchronous mutex, shared by handle.
struct SubscriptionSlot {
  explicit SubscriptionSlot(proto::MessageSubscription s) : subscription(std::move(s)) {}
  utils::AsyncMutex mutex;
  proto::MessageSubscription subscription;
};

struct PyMessageParser {
  proto::MessageParser parser;
  std::shared_ptr<SubscriptionSlot> subscription;  // read only by a MessageStream
};

struct PyMessageStream {
  std::shared_ptr<SubscriptionSlot> subscription;
};

template <>
struct ClassSpec<PyMessageParser> {
  static constexpr const char* name = "MessageParser";
  static void define(ClassBuilder<PyMessageParser>& b);
};

template <>
struct ClassSpec<PyMessageStream> {
  static constexpr const char* name = "MessageStream";
  static void define(ClassBuilder<PyMessageStream>& b);
};

// Starts a message dispatch task on a copy of `parser` (subscribing when the job runs) and
// returns the job's asyncio future; raises asyncio's RuntimeError when no loop runs here.
Ref start_message_stream(const proto::MessageParser& parser);

// Spawns a message dispatch task that owns `subscription` (link starts subscribe before they
// connect and spawn the task only once the link is up, so a failed start leaves nothing), on
// `executor`, or else on a new strand of the bridge runtime. A link's own strand is never
// given: a callback held in Python would hold the link's reads behind it.
void spawn_message_dispatch(proto::MessageSubscription subscription,
                            std::optional<asio::any_io_executor> executor = std::nullopt);

}  // namespace dvr::py
