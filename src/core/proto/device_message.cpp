// Debug texts and JSON forms of the parsed messages.
#include "proto/device_message.hpp"

#include <array>

#include "messages/debug_text.hpp"

namespace dvr::proto {

namespace {

// Renders parsed messages as debug text and as JSON. Both forms take the direction's name from the
// variant index and reach the payload through a descriptor and an untyped pointer, which the
// messages engine walks together. The name tables must therefore keep the order of the variants'
// alternatives: index 1 here is Dongle2App. DeviceMessage adds one outer layer that names the
// family.
constexpr std::array<std::string_view, 6> kUloDirections = {"App2Dongle", "Dongle2App", "App2Sensor",
                                                            "Sensor2App", "AppToCtrlBox", "CtrlBoxToApp"};
constexpr std::array<std::string_view, 8> kZorelDirections = {"App2Mtr", "App2McuStd", "App2McuPrem", "Mtr2App",
                                                              "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr", "Mtr2Mcu"};

// "Name(inner)"; the alternate form: "Name(\n    inner,\n)".
template <class Fn>
std::string wrap(std::string_view name, bool pretty, int indent, Fn&& inner) {
  // The inner callback appends to this same string and gets the indent one level deeper, so nested
  // wraps line up without knowing their depth.
  std::string out(name);
  out += '(';
  if (pretty) messages::append_newline_indent(out, indent + 1);
  inner(out, indent + 1);
  if (pretty) {
    out += ',';
    messages::append_newline_indent(out, indent);
  }
  out += ')';
  return out;
}

template <class M>
std::string direction_text(const M& m, bool pretty, int indent) {
  return wrap(m.direction_name(), pretty, indent, [&](std::string& out, int in) {
    messages::append_debug_text(out, m.descriptor(), m.message(), pretty, in);
  });
}

template <class M>
std::expected<void, messages::JsonError> append_direction(std::string& out, const M& m) {
  out += "{\"";
  out += m.direction_name();
  out += "\":";
  // On failure the text stays half written in out; the callers return the error and discard the
  // string.
  if (auto r = messages::append_json(out, m.descriptor(), m.message()); !r) return r;
  out += '}';
  return {};
}

}  // namespace

std::string_view UloMessage::direction_name() const { return kUloDirections[value.index()]; }
std::string_view ZorelMessage::direction_name() const { return kZorelDirections[value.index()]; }

const messages::MessageDesc& UloMessage::descriptor() const {
  // The explicit return type matters: a lambda with a deduced type would return a copy, and the
  // reference handed out would dangle.
  return std::visit([](const auto& b) -> const messages::MessageDesc& { return b->descriptor(); }, value);
}
const void* UloMessage::message() const {
  // The alternatives hold different pointer types, and std::visit needs one common result, hence
  // const void*. The message still owns the object, and the pointer is meaningful only with the
  // descriptor() of the same message.
  return std::visit([](const auto& b) -> const void* { return b.get(); }, value);
}
const messages::MessageDesc& ZorelMessage::descriptor() const {
  return std::visit([](const auto& b) -> const messages::MessageDesc& { return b->descriptor(); }, value);
}
const void* ZorelMessage::message() const {
  return std::visit([](const auto& b) -> const void* { return b.get(); }, value);
}

std::string debug_text(const UloMessage& m, bool pretty, int indent) { return direction_text(m, pretty, indent); }
std::string debug_text(const ZorelMessage& m, bool pretty, int indent) { return direction_text(m, pretty, indent); }

std::string debug_text(const DeviceMessage& m, bool pretty, int indent) {
  return std::visit(
      [&](const auto& inner) {
        std::string_view family = m.is_ulo() ? "Ulo" : "Zorel";
        // The overload for the held type adds the direction layer, giving nesting such as
        // Ulo(Dongle2App(...)).
        return wrap(family, pretty, indent,
                    [&](std::string& out, int in) { out += debug_text(inner, pretty, in); });
      },
      m.value);
}

std::expected<std::string, messages::JsonError> ulo_message_to_json(const UloMessage& m) {
  std::string out;
  out.reserve(128);
  if (auto r = append_direction(out, m); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::string, messages::JsonError> device_message_to_json(const DeviceMessage& m) {
  std::string out;
  out.reserve(128);
  out += m.is_ulo() ? "{\"Ulo\":" : "{\"Zorel\":";
  // append_direction() writes and closes its own object, so only the family's brace is left to
  // close afterwards.
  auto r = std::visit([&](const auto& inner) { return append_direction(out, inner); }, m.value);
  if (!r) return std::unexpected(std::move(r.error()));
  out += '}';
  return out;
}

}  // namespace dvr::proto
