// The error of Protocol Buffers decoding: a description and the (message, field) pairs the
// failure passed through, innermost first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvr::messages {

struct DecodeError {
  std::string description;  // e.g. "buffer underflow", "delimited length exceeded"
  std::vector<std::pair<std::string_view, std::string_view>> stack;  // (message, field)

  DecodeError() = default;
  explicit DecodeError(std::string desc) : description(std::move(desc)) {}

  // Adds the pair of the enclosing field as the failure unwinds outwards.
  DecodeError& push(std::string_view message, std::string_view field) {
    stack.emplace_back(message, field);
    return *this;
  }

  // `DecodeError { description: "…", stack: [("AfeData", "seq_num"), ("SensorApp", "afe_data")] }`;
  // the alternate form puts every field and pair on its own indented line.
  std::string debug_text(bool pretty = false, int indent = 0) const;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace dvr::messages
