// The error of frame parsing and payload decoding.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "messages/decode_error.hpp"
#include "messages/json.hpp"
#include "proto/msg_type.hpp"
#include "utils/debug_format.hpp"

namespace dvr::proto {

struct UnknownProtoType {
  MsgType type;
  bool operator==(const UnknownProtoType&) const = default;
};
struct UnsupportedHeaderVersion {
  MsgType type;
  uint8_t version;
  bool operator==(const UnsupportedHeaderVersion&) const = default;
};
struct UnsupportedPayloadVersion {
  MsgType type;
  uint8_t version;
  bool operator==(const UnsupportedPayloadVersion&) const = default;
};
struct InvalidSourceModule {
  MsgType type;
  uint8_t module;
  bool operator==(const InvalidSourceModule&) const = default;
};
struct InvalidDestinationModule {
  MsgType type;
  uint8_t module;
  bool operator==(const InvalidDestinationModule&) const = default;
};
struct InvalidModule {
  MsgType type;
  uint8_t source;
  uint8_t destination;
  bool operator==(const InvalidModule&) const = default;
};
struct DecodingError {
  messages::DecodeError error;
  bool operator==(const DecodingError&) const = default;
};
struct JsonError {
  messages::JsonError error;
  bool operator==(const JsonError&) const = default;
};

// Variant order is fixed: UnknownProtoType = 0 .. JsonError = 7.
struct ParserError {
  std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion, InvalidSourceModule,
               InvalidDestinationModule, InvalidModule, DecodingError, JsonError>
      value;

  // "UnknownProtoType(Calverin)", "InvalidModule(Ulo, 2, 2)",
  // "DecodingError(DecodeError { description: \"…\", stack: [..] })"; the alternate form puts
  // each payload field on its own indented line.
  std::string debug_text(bool pretty = false) const;
  bool operator==(const ParserError&) const = default;
};

}  // namespace dvr::proto

// `{}` prints the debug text, `{:#}` its alternate form.
template <>
struct fmt::formatter<dvr::proto::ParserError> : dvr::utils::DebugTextFormatter {
  template <class Ctx>
  auto format(const dvr::proto::ParserError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.debug_text(pretty));
  }
};
