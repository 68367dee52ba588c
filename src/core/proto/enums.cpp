// The payload decode step: module numbers choose the message, the engine decodes it.
#include "proto/enums.hpp"

#include <string>

#include "messages/decode.hpp"
#include "utils/log.hpp"

namespace dvr::proto {

namespace {

// Chooses a message type from a frame's type and module numbers and decodes the payload into it.
// decode_payload() hands the frame to the kit or hand function, which maps the source and
// destination pair to a type and calls decode_boxed(); the result is then wrapped by direction and
// by family. Errors pass outward unchanged through these layers. Kit frames to or from module 3
// also depend on the process-wide control-box flag, read anew for each such frame.
constexpr std::string_view kTarget = "do_vereva_riv::proto::enums";

// "do_vereva_riv::generated::ulo_proto::SensorApp"
std::string type_path(const messages::MessageDesc& desc) {
  std::string out = "do_vereva_riv::generated::";
  for (char c : desc.full_name) {
    if (c == '.') out += "::";
    else out += c;
  }
  return out;
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // std::to_string promotes the byte to int, so it prints as a decimal number and not as a
    // character. An empty payload gives "[]".
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

// Decodes the payload as T into its own heap allocation, logging a failure with the payload.
template <class T>
std::expected<Box<T>, ParserError> decode_boxed(std::span<const uint8_t> payload) {
  // A default Box already holds a T, so box.get() gives the decoder a real object to fill. The
  // descriptor must be that of the same T, since the pointer carries no type.
  Box<T> box;
  auto r = messages::decode_into(T::descriptor(), box.get(), payload);
  if (!r) {
    DVR_LOG_AT(log::Level::Error, kTarget, "src/proto/enums", 145, "{}",
               decoding_error_log_text(T::descriptor(), payload));
    // The box is dropped here, so a partly decoded message never reaches the caller.
    return std::unexpected(ParserError{DecodingError{std::move(r.error())}});
  }
  return box;
}

}  // namespace

std::string decoding_error_log_text(const messages::MessageDesc& desc, std::span<const uint8_t> payload) {
  return "Decoding error for type " + type_path(desc) + ": " + byte_list(payload);
}

namespace {

ParserError invalid_module(MsgType type, uint8_t source, uint8_t destination) {
  return ParserError{InvalidModule{type, source, destination}};
}

}  // namespace

std::expected<UloMessage, ParserError> decode_ulo_message(uint8_t source, uint8_t destination,
                                                          std::span<const uint8_t> payload) {
  using namespace ulo_proto;
  // Module numbers outside 1..3 name no kit module; answer them like any refused pair.
  if (source < 1 || source > 3 || destination < 1 || destination > 3)
    return std::unexpected(invalid_module(MsgType::Ulo, source, destination));
  auto wrap = [](auto r) -> std::expected<UloMessage, ParserError> {
    if (!r) return std::unexpected(std::move(r.error()));
    // The Box type alone selects the variant alternative, and with it the direction, so choosing
    // the T to decode is what sets the direction.
    return UloMessage{std::move(*r)};
  };
  if (source == 1) {
    // Application to itself has an error of its own, which names only the destination; other
    // refused pairs give InvalidModule with both numbers.
    if (destination == 1) return std::unexpected(ParserError{InvalidDestinationModule{MsgType::Ulo, 1}});
    if (destination == 2) return wrap(decode_boxed<AppDongle>(payload));
    // Only destination 3 is left here. The payload does not say which device is attached, so the
    // flag decides between the two types.
    if (use_control_box()) return wrap(decode_boxed<AppToControlBox>(payload));
    return wrap(decode_boxed<AppSensor>(payload));
  }
  // The dongle and the device talk only to the application: 2 to 3 is refused, as is 3 to 3.
  if (destination != 1) return std::unexpected(invalid_module(MsgType::Ulo, source, destination));
  if (source == 2) return wrap(decode_boxed<DongleApp>(payload));
  if (use_control_box()) return wrap(decode_boxed<ControlBoxToApp>(payload));
  return wrap(decode_boxed<SensorApp>(payload));
}

std::expected<ZorelMessage, ParserError> decode_zorel_message(uint8_t source, uint8_t destination,
                                                              std::span<const uint8_t> payload) {
  using namespace zorel_proto;
  enum Kind { Main, Motor, App, Refused };
  auto as_source = [](uint8_t b) {
    if (b == 1) return Main;
    // Bus ids count as a motor board only as a source. From 10 to 3 decodes as UMtrToApp, while
    // from 3 to 10 is refused because as_destination() knows just 1, 2 and 3.
    if (b == 2 || (b >= 10 && b <= 253)) return Motor;
    if (b == 3) return App;
    return Refused;
  };
  auto as_destination = [](uint8_t b) { return b == 1 ? Main : b == 2 ? Motor : b == 3 ? App : Refused; };
  auto wrap = [](auto r) -> std::expected<ZorelMessage, ParserError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return ZorelMessage{std::move(*r)};
  };
  Kind s = as_source(source), d = as_destination(destination);
  if (s == Main && d == Motor) return wrap(decode_boxed<UMainToMtr>(payload));
  if (s == Main && d == App) return wrap(decode_boxed<UMainToAppStd>(payload));
  if (s == Motor && d == Main) return wrap(decode_boxed<UMtrToMain>(payload));
  if (s == Motor && d == App) return wrap(decode_boxed<UMtrToApp>(payload));
  if (s == App && d == Main) return wrap(decode_boxed<UAppToMainStd>(payload));
  if (s == App && d == Motor) return wrap(decode_boxed<UAppToMtr>(payload));
  // Reached by unknown numbers and by a board addressing its own kind, such as 1 to 1 or 10 to 2.
  // The error carries the raw numbers, so a bus id stays visible in it.
  return std::unexpected(invalid_module(MsgType::Zorel, source, destination));
}

std::expected<DeviceMessage, ParserError> decode_payload(MsgType type, uint8_t source, uint8_t destination,
                                                         std::span<const uint8_t> payload) {
  if (type == MsgType::Ulo) {
    auto r = decode_ulo_message(source, destination, payload);
    if (!r) return std::unexpected(std::move(r.error()));
    return DeviceMessage{std::move(*r)};
  }
  if (type == MsgType::Zorel) {
    auto r = decode_zorel_message(source, destination, payload);
    if (!r) return std::unexpected(std::move(r.error()));
    return DeviceMessage{std::move(*r)};
  }
  // Other types are refused without looking at the module numbers or the payload.
  return std::unexpected(ParserError{UnknownProtoType{type}});
}

}  // namespace dvr::proto
