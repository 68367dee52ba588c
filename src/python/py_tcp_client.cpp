// PyTcpClient and PyTcpStream.
#include "py_tcp_client.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glue/bridge.hpp"
#include "py_msg_parser.hpp"
#include "py_serial.hpp"
#include "utils/log.hpp"

namespace dvr::py {
namespace {

constexpr const char* kPyTcpTarget = "do_vereva_riv::python::py_tcp_client";
constexpr const char* kStreamEnded = "Stream ended unexpectedly";

PyTcpClient make_tcp_client(Path addr, uint16_t port) {
  auto client = tcp::TcpClient::create(bridge_runtime().executor(), addr.text, port);
  // Only address literals are taken; anything else is a caller's broken promise.
  if (!client) panic(client.error().text());
  return PyTcpClient{std::move(*client)};
}

// The link's operation is made at the call, which takes its place in the client's line there:
// the client's operations run in the order of the calls. (Made outside the job's own
// coroutine, it also keeps clear of GCC 12's mishandling of a lambda made inside a suspending
// full-expression; see py_serial.cpp.)
asio::awaitable<void> start_job(asio::awaitable<Result<void>> start, proto::MessageSubscription subscription) {
  auto started = co_await std::move(start);
  if (!started) throw JobFailure{PyExc_RuntimeError, started.error().text()};
  spawn_message_dispatch(std::move(subscription));
}

Ref start_data_stream(Shared<PyTcpClient> self, Exclusive<PyMessageParser> py_parser) {
  // The link's own parser copy; the dispatch task's subscription exists before the link can
  // deliver a byte and gets its task only once the link is up, so a failed start leaves
  // nothing behind.
  auto reader = std::make_shared<proto::MessageParser>(py_parser->parser);
  proto::MessageSubscription subscription = reader->subscribe();
  auto start = tcp::start_data_stream(self->client, parser_sink(std::move(reader)));
  return spawn_future(start_job(std::move(start), std::move(subscription)));
}

asio::awaitable<uint32_t> send_job(asio::awaitable<Result<uint32_t>> send) {
  auto sent = co_await std::move(send);
  if (!sent) throw JobFailure{PyExc_RuntimeError, sent.error().text()};
  co_return *sent;
}

Ref send_command(Shared<PyTcpClient> self, uint32_t msg_id, Bytes data) {
  auto send = tcp::send_command(self->client, msg_id, std::vector<uint8_t>(data.data.begin(), data.data.end()));
  return spawn_future(send_job(std::move(send)));
}

PyObject* stream_aiter(PyObject* self) {
  return guarded([&] {
    Receiver<Shared<PyTcpStream>>::take(self);
    return Ref::borrow(self);
  });
}

// A chunk, or nothing for a lag or the end alike.
asio::awaitable<std::optional<std::vector<uint8_t>>> next_chunk(std::shared_ptr<ChunkReceiverSlot> slot) {
  auto guard = co_await slot->mutex.async_scoped_lock();
  auto item = co_await slot->receiver.async_recv(asio::use_awaitable);
  if (!item) co_return std::nullopt;
  DVR_DEBUG(kPyTcpTarget, "Received data: {}", *item);
  co_return std::move(*item);
}

PyObject* stream_anext(PyObject* self) {
  return guarded([&] {
    auto stream = Receiver<Exclusive<PyTcpStream>>::take(self);
    return spawn_future(next_chunk(stream->slot), [](std::optional<std::vector<uint8_t>> chunk) -> Ref {
      if (chunk) return to_py(*chunk);
      // Returned as the step's value, not raised: the iteration never ends.
      return Ref::steal(expect(PyObject_CallFunction(PyExc_RuntimeError, "s", kStreamEnded)));
    });
  });
}

}  // namespace

void ClassSpec<PyTcpClient>::define(ClassBuilder<PyTcpClient>& b) {
  b.constructor<&make_tcp_client, "(addr, port)">();
  b.method<&start_data_stream, "start_data_stream", "(py_parser)">();
  b.method<&send_command, "send_command", "(msg_id, data)">();
}

void ClassSpec<PyTcpStream>::define(ClassBuilder<PyTcpStream>& b) {
  b.slot(Py_am_aiter, reinterpret_cast<void*>(&stream_aiter));
  b.slot(Py_am_anext, reinterpret_cast<void*>(&stream_anext));
}

}  // namespace dvr::py
