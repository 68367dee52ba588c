// Touch-sensor operations of V1Touch hands: reset, calibrate and enable by finger mask, and the
// reads of the enable mask, status records, raw samples and sensor firmware versions. On any
// other firmware type each answers empty with a warning and sends nothing.
#include <fmt/ranges.h>

#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"
#include "zorel/text.hpp"

namespace dvr::zorel {
namespace {

constexpr uint16_t kResetBlock = addr(RegisterAddressV1::SetThumbReset);
constexpr uint16_t kCalibrationBlock = addr(RegisterAddressV1::SetThumbCalibration);
constexpr uint16_t kEnabledBlock = addr(RegisterAddressV1::SetTouchEnabledThumb);
constexpr uint16_t kStatusBlock = addr(RegisterAddressV1::GetThumbNormalForce1);
constexpr uint16_t kFwVersions = addr(RegisterAddressV1::GetTouchFwVersion);
constexpr uint16_t kRawData = addr(RegisterAddressV1::GetTouchRawDataThumb);
constexpr uint16_t kSensors = 5;           // thumb, index, middle, ring, pinky
constexpr uint8_t kAllSensors = 0x1F;      // the mask that takes the one multiple write
constexpr uint16_t kStatusWords = 69;      // 4000 .. 4068
constexpr uint16_t kRawWords = 94;         // 47 values of two words
constexpr uint16_t kFwVersionWords = 50;   // five texts of ten words
constexpr uint16_t kFwVersionText = 10;

// Only get_touch_sensor_enabled asserts a register firmware before its touch test.
constexpr Operation kReset{"Error resetting touch sensor: ", Firmware::Any};
constexpr Operation kCalibrate{"Error calibrating touch sensor: ", Firmware::Any};
constexpr Operation kSetup{"Error setup touch sensor: ", Firmware::Any};
constexpr Operation kGetEnabled{"Error getting touch sensor enabled: ", Firmware::Modbus};
constexpr Operation kGetStatus{"Error getting touch sensor status: ", Firmware::Any};
constexpr Operation kGetRawData{"Error getting touch sensor raw data: ", Firmware::Any};
constexpr Operation kGetFwVersions{"Error getting touch sensor fw versions: ", Firmware::Any};

// The touch rule: true (after the warning) when the firmware has no touch sensors.
bool deprecated(std::string_view text) {
  if (is_touch_firmware()) return false;
  DVR_WARN(kApiTarget, "{}", text);
  return true;
}

// Reset and calibrate: all five sensors in one multiple write for exactly 0x1F; otherwise one
// single write per set bit, thumb first (bits 5..7 ignored, 0 sends nothing).
Task<void> command_body(CallCtx& ctx, uint8_t slave, uint8_t bits, uint16_t block, std::string_view what,
                        std::string_view deprecation) {
  if (deprecated(deprecation)) co_return Result<void>{};
  DVR_DEBUG(kApiTarget, "send touch sensor {} command, bits: {}", what, bits);
  if (bits == kAllSensors) {
    const std::vector<uint16_t> ones(kSensors, 1);
    co_return co_await ctx.write_multiple_registers(slave, block, ones);
  }
  for (uint16_t i = 0; i < kSensors; ++i) {
    if (!(bits >> i & 1)) continue;
    DVR_TRY(written, ctx.write_single_register_for_slave(slave, static_cast<uint16_t>(block + i), 1));
  }
  co_return Result<void>{};
}

Task<void> setup_body(CallCtx& ctx, uint8_t slave, uint8_t bits) {
  if (deprecated("touch_sensor_setup: deprecated for current firmware")) co_return Result<void>{};
  DVR_DEBUG(kApiTarget, "send touch_sensor_setup command, bits: {}", bits);
  std::vector<uint16_t> words;
  for (uint16_t i = 0; i < kSensors; ++i) words.push_back(bits >> i & 1);
  DVR_INFO(kApiTarget, "touch_sensor_setup values: [{}]", fmt::join(words, ", "));
  co_return co_await ctx.write_multiple_registers(slave, kEnabledBlock, words);
}

Task<uint16_t> enabled_body(CallCtx& ctx, uint8_t slave) {
  if (deprecated("get_touch_sensor_enabled: deprecated for current firmware, return 0")) co_return 0;
  DVR_TRY(words, ctx.read_holding_registers_for_slave(slave, kEnabledBlock, kSensors));
  DVR_DEBUG(kApiTarget, "get_touch_sensor_enabled: [{}]", fmt::join(*words, ", "));
  // Folded in reply order, so the thumb's register lands in the highest bit: the reverse of
  // the order touch_sensor_setup writes.
  uint16_t mask = 0;
  for (uint16_t w : *words) mask = static_cast<uint16_t>(mask << 1 | w);
  co_return mask;
}

// The status records by register address (offsets from 4000); a field a finger lacks is 0.
struct StatusLayout {
  int normal[3], tangential[3], direction[3];
  int self1, self2, mutual;  // first word of a 32-bit pair, high half first
  int status;
};
constexpr int kNone = -1;
constexpr StatusLayout kStatusLayout[kSensors] = {
    {{0, 3, kNone}, {1, 4, kNone}, {2, 5, kNone}, 6, kNone, kNone, 8},
    {{9, 12, 15}, {10, 13, 16}, {11, 14, 17}, 18, 20, 22, 24},
    {{25, 28, 31}, {26, 29, 32}, {27, 30, 33}, 34, 36, 38, 40},
    {{41, 44, 47}, {42, 45, 48}, {43, 46, 49}, 50, 52, 54, 56},
    // The pinky's mutual proximity (4065:4066) is not reported.
    {{57, 60, kNone}, {58, 61, kNone}, {59, 62, kNone}, 63, kNone, kNone, 67},
};

TouchSensorStatus status_of(const std::vector<uint16_t>& w, const StatusLayout& l) {
  auto one = [&](int at) -> uint16_t { return at == kNone ? 0 : w[at]; };
  auto pair = [&](int at) -> uint32_t { return at == kNone ? 0 : uint32_t{w[at]} << 16 | w[at + 1]; };
  TouchSensorStatus s;
  s.normal_force1 = one(l.normal[0]);
  s.normal_force2 = one(l.normal[1]);
  s.normal_force3 = one(l.normal[2]);
  s.tangential_force1 = one(l.tangential[0]);
  s.tangential_force2 = one(l.tangential[1]);
  s.tangential_force3 = one(l.tangential[2]);
  s.tangential_direction1 = one(l.direction[0]);
  s.tangential_direction2 = one(l.direction[1]);
  s.tangential_direction3 = one(l.direction[2]);
  s.self_proximity1 = pair(l.self1);
  s.self_proximity2 = pair(l.self2);
  s.mutual_proximity = pair(l.mutual);
  s.status = one(l.status);
  return s;
}

Task<std::vector<TouchSensorStatus>> status_body(CallCtx& ctx, uint8_t slave) {
  if (deprecated("get_touch_sensor_status: deprecated for current firmware, return empty"))
    co_return std::vector<TouchSensorStatus>{};
  DVR_TRY(words, ctx.read_input_registers_for_slave(slave, kStatusBlock, kStatusWords));
  if (words->size() < kStatusWords) co_return fail("get_touch_sensor_status: invalid values length");
  std::vector<TouchSensorStatus> out;
  for (const auto& layout : kStatusLayout) out.push_back(status_of(*words, layout));
  co_return out;
}

Task<TouchRawData> raw_data_body(CallCtx& ctx, uint8_t slave) {
  if (deprecated("zorel_get_touch_sensor_raw_data: deprecated for current firmware, return empty"))
    co_return TouchRawData{};
  DVR_TRY(words, ctx.read_input_registers_for_slave(slave, kRawData, kRawWords));
  if (words->size() < kRawWords) {
    DVR_WARN(kApiTarget, "zorel_get_touch_sensor_raw_data: invalid values length, {}", words->size());
    co_return fail("invalid values length");
  }
  // Value k: the first word is bits 0..15, the low byte of the second bits 16..23.
  auto value = [&](std::size_t k) { return uint32_t{(*words)[2 * k]} | uint32_t{(*words)[2 * k + 1] & 0xFFu} << 16; };
  // The fingers take 7, 11, 11, 11 and 7 values, one after the other without gaps.
  TouchRawData data;
  std::vector<uint32_t>* fingers[] = {&data.thumb, &data.index, &data.middle, &data.ring, &data.pinky};
  constexpr std::size_t kCounts[] = {7, 11, 11, 11, 7};
  std::size_t k = 0;
  for (std::size_t f = 0; f < kSensors; ++f)
    for (std::size_t i = 0; i < kCounts[f]; ++i) fingers[f]->push_back(value(k++));
  co_return data;
}

Task<std::vector<std::string>> fw_versions_body(CallCtx& ctx, uint8_t slave) {
  if (deprecated("get_touch_sensor_fw_versions: deprecated for current firmware, return empty"))
    co_return std::vector<std::string>{};
  DVR_TRY(words, ctx.read_input_registers_for_slave(slave, kFwVersions, kFwVersionWords));
  // Groups of ten words; a reply whose length is no multiple of ten ends in a shorter group.
  std::vector<std::string> texts;
  std::vector<std::string> quoted;
  const std::span<const uint16_t> all(*words);
  for (std::size_t at = 0; at < all.size(); at += kFwVersionText) {
    texts.push_back(registers_to_string(all.subspan(at, std::min<std::size_t>(kFwVersionText, all.size() - at))));
    quoted.push_back(debug_quoted(texts.back()));
  }
  DVR_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: [{}]", fmt::join(quoted, ", "));
  co_return texts;
}

}  // namespace

Task<void> touch_sensor_reset(CallPlaces call, uint8_t slave, uint8_t bits) {
  return run_operation<void>(std::move(call), kReset, [=](CallCtx& ctx) {
    return command_body(ctx, slave, bits, kResetBlock, "reset", "touch_sensor_reset: deprecated for current firmware");
  });
}

Task<void> touch_sensor_calibrate(CallPlaces call, uint8_t slave, uint8_t bits) {
  return run_operation<void>(std::move(call), kCalibrate, [=](CallCtx& ctx) {
    return command_body(ctx, slave, bits, kCalibrationBlock, "calibrate",
                        "touch_sensor_calibrate: deprecated for current firmware");
  });
}

Task<void> touch_sensor_setup(CallPlaces call, uint8_t slave, uint8_t bits) {
  return run_operation<void>(std::move(call), kSetup, [=](CallCtx& ctx) { return setup_body(ctx, slave, bits); });
}

Task<uint16_t> get_touch_sensor_enabled(CallPlaces call, uint8_t slave) {
  return run_operation<uint16_t>(std::move(call), kGetEnabled, [=](CallCtx& ctx) { return enabled_body(ctx, slave); });
}

Task<std::vector<TouchSensorStatus>> get_touch_sensor_status(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<TouchSensorStatus>>(std::move(call), kGetStatus,
                                                       [=](CallCtx& ctx) { return status_body(ctx, slave); });
}

Task<TouchRawData> get_touch_sensor_raw_data(CallPlaces call, uint8_t slave) {
  return run_operation<TouchRawData>(std::move(call), kGetRawData,
                                     [=](CallCtx& ctx) { return raw_data_body(ctx, slave); });
}

Task<std::vector<std::string>> get_touch_sensor_fw_versions(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<std::string>>(std::move(call), kGetFwVersions,
                                                 [=](CallCtx& ctx) { return fw_versions_body(ctx, slave); });
}

}  // namespace dvr::zorel
