// PySerialStream and the serial start and write jobs.
#include "py_serial.hpp"

#include <asio/awaitable.hpp>

#include "glue/bridge.hpp"
#include "py_msg_parser.hpp"

namespace dvr::py {
namespace {

PySerialStream make_serial_stream(Path port_name, uint32_t baudrate) {
  return PySerialStream{serial::SerialStreamState::create(std::move(port_name.text), baudrate)};
}

Ref start_data_stream(Shared<PySerialStream> self, Exclusive<PyMessageParser> py_parser) {
  return start_serial_data_stream(self->state, py_parser->parser);
}

// Before a stream has opened the port the write fails, naming the port, as a failed write
// does: bytes that went nowhere must not pass for sent.
Ref write_data(Shared<PySerialStream> self, std::vector<uint8_t> data) {
  return py::serial_write_data(self->state, std::move(data));
}

// The port's operation is made at the call, which takes its place in the slot's line there:
// the port's writes and starts run in the order of the calls. (Made outside the job's own
// coroutine, with its sink ready made, it also keeps clear of GCC 12's mishandling of a lambda
// made inside a suspending full-expression: the parser copy such a sink held was freed while
// the read loop still fed it.)
asio::awaitable<void> open_and_listen(asio::awaitable<Result<void>> attach, proto::MessageSubscription subscription) {
  auto attached = co_await std::move(attach);
  if (!attached) throw JobFailure{PyExc_RuntimeError, attached.error().text()};
  spawn_message_dispatch(std::move(subscription));
}

asio::awaitable<void> write_job(asio::awaitable<Result<void>> write) {
  auto written = co_await std::move(write);
  if (!written) throw JobFailure{PyExc_RuntimeError, written.error().text()};
}

}  // namespace

serial::ChunkSink parser_sink(std::shared_ptr<proto::MessageParser> parser) {
  return [parser = std::move(parser)](std::span<const uint8_t> chunk) { parser->receive_data(chunk); };
}

Ref start_serial_data_stream(const serial::SerialStreamState& state, const proto::MessageParser& parser) {
  // The read loop's own copy parses apart from Python's receive_data calls and publishes into
  // the same channel. The dispatch task's subscription exists before any byte can be parsed;
  // it gets its task only once the port is open, so a failed start leaves nothing behind.
  auto reader = std::make_shared<proto::MessageParser>(parser);
  proto::MessageSubscription subscription = reader->subscribe();
  auto attach = serial::attach_serial_stream(state, bridge_runtime().executor(), parser_sink(std::move(reader)));
  return spawn_future(open_and_listen(std::move(attach), std::move(subscription)));
}

Ref serial_write_data(const serial::SerialStreamState& state, std::vector<uint8_t> data) {
  auto write = serial::serial_write_data(state, std::move(data));
  return spawn_future(write_job(std::move(write)));
}

void ClassSpec<PySerialStream>::define(ClassBuilder<PySerialStream>& b) {
  b.constructor<&make_serial_stream, "(port_name, baudrate)">();
  b.method<&start_data_stream, "start_data_stream", "(py_parser)">();
  b.method<&write_data, "write_data", "(data)">();
}

}  // namespace dvr::py
