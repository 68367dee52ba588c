// MessageParser, MessageStream and the message-stream start.
#include "py_msg_parser.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "callback.hpp"
#include "enum_rules.hpp"
#include "glue/bridge.hpp"
#include "glue/enum_class.hpp"
#include "proto/device_message.hpp"
#include "proto/message_stream.hpp"
#include "ulo/data.hpp"

namespace dvr::py {
namespace {

PyMessageParser make_parser(std::string device_id, proto::MsgType msg_type) {
  proto::MessageParser parser(std::move(device_id), msg_type);
  auto subscription = std::make_shared<SubscriptionSlot>(parser.subscribe());
  return PyMessageParser{std::move(parser), std::move(subscription)};
}

void receive_data(Exclusive<PyMessageParser> self, Bytes data) { self->parser.receive_data(data.data); }

Ref start_stream_method(Shared<PyMessageParser> self) { return start_message_stream(self->parser); }

// Kit messages that are not buffered go to the message-response callback as JSON.
void deliver_kit_message(const std::string& device_id, const proto::UloMessage& message) {
  deliver_msg_resp(device_id, [&]() -> std::optional<std::string> {
    auto json = proto::ulo_message_to_json(message);
    if (!json) return std::nullopt;
    return std::move(*json);
  });
}

PyObject* stream_aiter(PyObject* self) {
  return guarded([&] {
    Receiver<Shared<PyMessageStream>>::take(self);
    return Ref::borrow(self);
  });
}

PyObject* stream_anext(PyObject* self) {
  return guarded([&] {
    auto stream = Receiver<Exclusive<PyMessageStream>>::take(self);
    auto job = [](std::shared_ptr<SubscriptionSlot> slot) -> asio::awaitable<proto::StreamStep> {
      co_return co_await proto::next_stream_step(slot->mutex, slot->subscription);
    };
    return spawn_future(job(stream->subscription), [](proto::StreamStep step) -> Ref {
      if (step.json)
        return Ref::steal(expect(PyBytes_FromStringAndSize(step.json->data(), static_cast<Py_ssize_t>(step.json->size()))));
      return Ref::steal(expect(PyObject_CallFunction(PyExc_RuntimeError, "s", step.error.c_str())));
    });
  });
}

}  // namespace

Ref start_message_stream(const proto::MessageParser& parser) {
  auto copy = std::make_shared<proto::MessageParser>(parser);
  return spawn_future([](std::shared_ptr<proto::MessageParser> copy) -> asio::awaitable<void> {
    // The subscription exists from the moment the job runs; the task then owns it and ends
    // when every sender of the channel is gone. The task runs on a strand beside this job's:
    // a start takes one turn of the workers' round robin, not two (with two, the dispatches
    // of parsers started one after another all landed on every second worker), and the
    // start's completion never waits behind the task's first callback.
    const auto job_executor = co_await asio::this_coro::executor;
    spawn_message_dispatch(copy->subscribe(), strand_beside(job_executor));
  }(std::move(copy)));
}

void spawn_message_dispatch(proto::MessageSubscription subscription, std::optional<asio::any_io_executor> executor) {
  auto task = ulo::message_dispatch_task(std::move(subscription), &deliver_kit_message);
  if (executor) {
    spawn_detached_on(*executor, std::move(task));
  } else {
    spawn_detached(std::move(task));
  }
}

void ClassSpec<PyMessageParser>::define(ClassBuilder<PyMessageParser>& b) {
  b.constructor<&make_parser, "(device_id, msg_type)">();
  b.method<&receive_data, "receive_data", "(data)">();
  b.method<&start_stream_method, "start_message_stream", "()">();
}

void ClassSpec<PyMessageStream>::define(ClassBuilder<PyMessageStream>& b) {
  b.slot(Py_am_aiter, reinterpret_cast<void*>(&stream_aiter));
  b.slot(Py_am_anext, reinterpret_cast<void*>(&stream_anext));
}

}  // namespace dvr::py
