// What the frame parser publishes: a kit or hand message by its direction, each message in a
// heap allocation of its own that a copy duplicates.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "messages/json.hpp"
#include "messages/schema.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"
#include "utils/debug_format.hpp"

namespace dvr::proto {

// An owning pointer with value semantics: copying copies the pointee. Never null (moved-from
// boxes are empty; only assignment or destruction may follow).
template <class T>
class Box {
 public:
  Box() { v_.emplace(); }
  explicit Box(T value) : v_(std::move(value)) {}

  T& operator*() { return *v_; }
  const T& operator*() const { return *v_; }
  T* operator->() { return v_.get(); }
  const T* operator->() const { return v_.get(); }
  T* get() { return v_.get(); }
  const T* get() const { return v_.get(); }
  bool operator==(const Box& o) const { return *v_ == *o.v_; }

 private:
  messages::HeapOptional<T> v_;
};

// A kit message by direction; the variant order is fixed (App2Dongle = 0 .. CtrlBoxToApp = 5).
struct UloMessage {
  enum class Direction : uint8_t { App2Dongle, Dongle2App, App2Sensor, Sensor2App, AppToCtrlBox, CtrlBoxToApp };
  std::variant<Box<ulo_proto::AppDongle>, Box<ulo_proto::DongleApp>, Box<ulo_proto::AppSensor>,
               Box<ulo_proto::SensorApp>, Box<ulo_proto::AppToControlBox>, Box<ulo_proto::ControlBoxToApp>>
      value;

  Direction direction() const { return static_cast<Direction>(value.index()); }
  std::string_view direction_name() const;
  const messages::MessageDesc& descriptor() const;
  const void* message() const;
  // The held message if it is of type T, else nullptr.
  template <class T>
  const T* get() const {
    auto* b = std::get_if<Box<T>>(&value);
    return b ? b->get() : nullptr;
  }
  bool operator==(const UloMessage&) const = default;
};

// A hand message by direction (App2Mtr = 0 .. Mtr2Mcu = 7). The decoder never produces the
// two premium directions.
struct ZorelMessage {
  enum class Direction : uint8_t { App2Mtr, App2McuStd, App2McuPrem, Mtr2App, Mcu2AppStd, Mcu2AppPrem, Mcu2Mtr, Mtr2Mcu };
  std::variant<Box<zorel_proto::UAppToMtr>, Box<zorel_proto::UAppToMainStd>, Box<zorel_proto::UAppToMainPrem>,
               Box<zorel_proto::UMtrToApp>, Box<zorel_proto::UMainToAppStd>, Box<zorel_proto::UMainToAppPrem>,
               Box<zorel_proto::UMainToMtr>, Box<zorel_proto::UMtrToMain>>
      value;

  Direction direction() const { return static_cast<Direction>(value.index()); }
  std::string_view direction_name() const;
  const messages::MessageDesc& descriptor() const;
  const void* message() const;
  template <class T>
  const T* get() const {
    auto* b = std::get_if<Box<T>>(&value);
    return b ? b->get() : nullptr;
  }
  bool operator==(const ZorelMessage&) const = default;
};

// Variant order: Ulo = 0, Zorel = 1.
struct DeviceMessage {
  std::variant<UloMessage, ZorelMessage> value;

  bool is_ulo() const { return value.index() == 0; }
  const UloMessage* ulo() const { return std::get_if<UloMessage>(&value); }
  const ZorelMessage* zorel() const { return std::get_if<ZorelMessage>(&value); }
  bool operator==(const DeviceMessage&) const = default;
};

// Debug texts: `Zorel(Mtr2App(UMtrToApp { .. }))`; the alternate (pretty) form puts each held
// value on its own line, indented by four spaces and followed by ",".
std::string debug_text(const UloMessage& m, bool pretty = false, int indent = 0);
std::string debug_text(const ZorelMessage& m, bool pretty = false, int indent = 0);
std::string debug_text(const DeviceMessage& m, bool pretty = false, int indent = 0);

// JSON: {"Dongle2App":{...}} for a kit direction, {"Ulo":{"Dongle2App":{...}}} or
// {"Zorel":{"Mcu2Mtr":{...}}} for a parsed message. Fails with the message's JSON error.
std::expected<std::string, messages::JsonError> ulo_message_to_json(const UloMessage& m);
std::expected<std::string, messages::JsonError> device_message_to_json(const DeviceMessage& m);

}  // namespace dvr::proto

// `{}` prints the debug text of a parsed message, `{:#}` its alternate form.
template <class M>
  requires(std::is_same_v<M, dvr::proto::DeviceMessage> || std::is_same_v<M, dvr::proto::UloMessage> ||
           std::is_same_v<M, dvr::proto::ZorelMessage>)
struct fmt::formatter<M> : dvr::utils::DebugTextFormatter {
  template <class Ctx>
  auto format(const M& m, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", dvr::proto::debug_text(m, pretty));
  }
};
