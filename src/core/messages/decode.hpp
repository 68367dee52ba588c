// Decoding of protocol messages from their Protocol Buffers bytes.
//
// Rules: keys are checked in the order key value, wire type value, tag; a declared field must
// come with its kind's wire type (packed or single elements for repeated numbers); fields of
// undeclared numbers are skipped and dropped; repeated occurrences of a message merge; the
// top-level fields get a depth budget of 100. A failure carries its description and the
// (message, field) pairs it passed through, innermost first; the record is then unusable.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "messages/decode_error.hpp"
#include "messages/schema.hpp"

namespace dvr::messages {

// Merges the payload's fields into `msg`, a record described by `desc`.
std::expected<void, DecodeError> decode_into(const MessageDesc& desc, void* msg, std::span<const uint8_t> bytes);

template <ProtoMessage T>
std::expected<T, DecodeError> decode(std::span<const uint8_t> bytes) {
  T msg;
  if (auto r = decode_into(T::descriptor(), &msg, bytes); !r) return std::unexpected(std::move(r.error()));
  return msg;
}

std::string_view wire_type_name(WireType wt);

}  // namespace dvr::messages
