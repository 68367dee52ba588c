// Fuzzes the RTU reply reader with arbitrary replies delivered in arbitrary chunks: it must
// never ask for more than a reply can hold, nor read past what it asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus/rtu_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  using dvr::modbus::Function;
  static constexpr Function kFunctions[] = {Function::ReadHoldingRegisters, Function::ReadInputRegisters,
                                            Function::WriteSingleRegister, Function::WriteMultipleRegisters};
  // The first byte picks the request, the second the chunk size; the rest is the reply.
  const dvr::modbus::Request request{1, kFunctions[data[0] % 4], 901, 1, {1}};
  const std::size_t chunk = 1 + data[1] % 16;
  dvr::modbus::ReplyReader reader(request);
  std::size_t at = 2, fed = 0;
  while (std::size_t want = reader.missing()) {
    // Slave, function, byte count, 255 data bytes and the CRC: the longest reply.
    if (fed + want > 260) std::abort();
    if (at >= size) return 0;
    const std::size_t n = std::min({want, chunk, size - at});
    reader.feed(std::span(data + at, n));
    at += n;
    fed += n;
  }
  auto result = reader.finish();
  if (auto* reply = std::get_if<dvr::modbus::Reply>(&result))
    if (auto* words = std::get_if<dvr::modbus::Words>(reply))
      if (words->words.size() > 127) std::abort();
  return 0;
}
