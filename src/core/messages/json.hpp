// The JSON form of protocol messages: compact, members in declaration order under their
// lowerCamelCase names, default values and absent messages left out, enums by their schema
// value names, bytes as padded base64, 64-bit integers as strings, non-finite floats as null.
// An enum number its enum does not define fails the whole text with "Invalid variant N".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "messages/schema.hpp"

namespace dvr::messages {

// The JSON writer's error. For the writers here line and column are always 0.
struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  static JsonError invalid_variant(int32_t number);

  const std::string& text() const { return message; }
  // "Error(\"<message>\", line: 0, column: 0)"
  std::string debug_text() const;
  bool operator==(const JsonError&) const = default;
};

// Appends the message's JSON object to `out`. On error, `out` holds a partial text that the
// caller must discard.
std::expected<void, JsonError> append_json(std::string& out, const MessageDesc& desc, const void* msg);

template <ProtoMessage T>
std::expected<std::string, JsonError> to_json(const T& msg) {
  std::string out;
  out.reserve(128);
  if (auto r = append_json(out, T::descriptor(), &msg); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace dvr::messages
