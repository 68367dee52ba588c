// Encoding of protocol messages into Protocol Buffers bytes.
//
// Fields go out in ascending number order; scalars at their default (0, false, empty, a float
// equal to 0.0, so -0.0 too) are left out; a present message is written even when empty;
// repeated numbers are packed; negative int32 and enum values take ten-byte varints. The
// exact length is computed first and the output is allocated once at that size.
#pragma once

#include <cstdint>
#include <vector>

#include "messages/schema.hpp"

namespace dvr::messages {

size_t encoded_len(const MessageDesc& desc, const void* msg);
// Writes exactly encoded_len(desc, msg) bytes at `out` and returns the end.
uint8_t* encode_to(const MessageDesc& desc, const void* msg, uint8_t* out);

template <ProtoMessage T>
size_t encoded_len(const T& msg) {
  return encoded_len(T::descriptor(), &msg);
}

template <ProtoMessage T>
std::vector<uint8_t> encode(const T& msg) {
  std::vector<uint8_t> out(encoded_len(T::descriptor(), &msg));
  encode_to(T::descriptor(), &msg, out.data());
  return out;
}

}  // namespace dvr::messages
