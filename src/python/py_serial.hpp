// PySerialStream: a serial port feeding a MessageParser, and the start and write jobs that
// the kit device shares.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "glue/class.hpp"
#include "proto/message_parser.hpp"
#include "serial/serial_stream.hpp"

namespace dvr::py {

struct PySerialStream {
  serial::SerialStreamState state;
};

template <>
struct ClassSpec<PySerialStream> {
  static constexpr const char* name = "PySerialStream";
  static constexpr bool process_bound = true;
  static void define(ClassBuilder<PySerialStream>& b);
};

// A chunk sink that feeds `parser` (a link's own copy).
serial::ChunkSink parser_sink(std::shared_ptr<proto::MessageParser> parser);

// Opens the state's port (or reuses it while its read loop runs), feeds a copy of `parser`
// with what arrives and starts a message dispatch task on the parser's channel. Returns the
// asyncio future; a port that cannot be opened fails it with RuntimeError "Failed to open
// serial port: ..." and leaves nothing running. Raises at once when no loop runs here.
Ref start_serial_data_stream(const serial::SerialStreamState& state, const proto::MessageParser& parser);

// Writes `data` to the state's port whole; the future resolves to () or fails with
// RuntimeError "Failed to write to serial port: ...", also when no stream has opened the port.
Ref serial_write_data(const serial::SerialStreamState& state, std::vector<uint8_t> data);

}  // namespace dvr::py
