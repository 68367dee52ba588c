// Settings, limits, motion, action-sequence, factory and touch operations on a register-map
// hand: the exact requests and words on the wire, conversions, firmware checks, the answers
// off touch firmware, and the failure labels.
#include <gtest/gtest.h>

#include <functional>

#include <asio/io_context.hpp>

#include "support/fake_registers.hpp"
#include "support/hand_fixture.hpp"
#include "support/log_messages.hpp"
#include "support/run_task.hpp"
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/port.hpp"

namespace dvr::zorel {
namespace {

using namespace std::chrono_literals;
using FW = ZorelFirmwareType;

// Runs the hand's operations against a scripted peer and compares what goes out on the wire, what
// comes back and what is logged. Tables hold each operation as a Call built by OP; a test sets the
// process-wide firmware type, runs the call, and outcome reduces it to text, empty on success. The
// peer's recorded frames pass through requests_of to become Req values that can be compared whole.
// Requests and log records pile up during a test, so later steps look at the newest entries or cut
// off those already seen.
constexpr const char* kApi = "do_vereva_riv::zorel::api";
// The full text of a failed operation is expected under this target at Info level, while the
// operations' own records go to kApi.
constexpr const char* kClient = "do_vereva_riv::python::zorel::modbus_client";

// A request as these tests name it: the function, the address and its words (the count of a
// read, the value of a single write, the data of a multiple write).
struct Req {
  // Modbus function code: 3 reads holding registers, 4 reads input registers, 6 writes one
  // register and 16 writes several.
  uint8_t fn;
  uint16_t address;
  std::vector<uint16_t> words;
  // Memberwise equality lets EXPECT_EQ compare whole request lists. The unit number is not a
  // member, so a request sent to the wrong unit would still compare equal.
  bool operator==(const Req&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Req& r) {
  // The cast matters because a uint8_t streams as a character: function 6 would print as a control
  // code.
  os << "{fn " << int(r.fn) << ", " << r.address << ", [";
  for (auto w : r.words) os << w << " ";
  return os << "]}";
}

// Decodes the recorded frames in the order they arrived. In each frame byte 0 is the unit, byte 1
// the function and bytes 2 and 3 the address with the high byte first, so 0x03 0xF4 is register
// 1012. The trailing checksum is ignored.
std::vector<Req> requests_of(const testing::PtyPeer& peer) {
  std::vector<Req> out;
  for (auto& b : peer.request_bytes()) {
    Req r{b[1], static_cast<uint16_t>(b[2] << 8 | b[3]), {}};
    // In a multiple write bytes 4 and 5 hold the register count, which is skipped, and byte 6
    // holds the number of data bytes. Three words give b[6] = 6 and sit at bytes 7-8, 9-10 and
    // 11-12. The other functions have just one word, at bytes 4 and 5.
    if (b[1] == 16)
      for (int i = 0; i < b[6] / 2; ++i) r.words.push_back(static_cast<uint16_t>(b[7 + 2 * i] << 8 | b[8 + 2 * i]));
    else
      r.words.push_back(static_cast<uint16_t>(b[4] << 8 | b[5]));
    out.push_back(r);
  }
  return out;
}

// The outcome of an operation as text: "" for success, else the failure's full text.
template <class T>
asio::awaitable<std::string> outcome(Task<T> task) {
  // The task is a by-value parameter, so it lives in this coroutine's frame until the await is
  // over. A Panic is not caught here: it passes on to whoever runs the coroutine, which is what
  // panic_of relies on.
  auto r = co_await std::move(task);
  // A successful value is dropped, so tests that need the value run the operation directly instead
  // of through this function.
  co_return r ? std::string() : r.error().full();
}
using Call = std::function<asio::awaitable<std::string>(SharedModbusCtx)>;
// Wraps an operation in a lambda without captures, so nothing runs while a table is built, only
// when the case is called after init_config. The expression must name the context s. Commas inside
// the operation's own parentheses do not split the macro argument, so lists such as {500, 3000}
// can be written in place.
#define OP(expr) [](SharedModbusCtx s) { return outcome(expr); }

// One position per finger. On the V2 map two positions share a word, the first in the low byte: 10
// + 20 * 256 = 5130, 30 + 40 * 256 = 10270 and 50 + 60 * 256 = 15410.
const std::vector<uint16_t> kSix{10, 20, 30, 40, 50, 60};
// Row i holds 100 * i + j in column j, so row 2, column 3 is 203. Columns stop at 19, so no value
// repeats between rows and a swapped or shifted row shows in the comparison.
std::vector<ActionRow> rows(int n) {
  std::vector<ActionRow> out(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 20; ++j) out[i][j] = static_cast<uint16_t>(100 * i + j);
  return out;
}
// Must follow the same formula as rows(), since it states the words expected on the wire for row
// i.
std::vector<uint16_t> row_words(int i) {
  std::vector<uint16_t> w;
  for (int j = 0; j < 20; ++j) w.push_back(static_cast<uint16_t>(100 * i + j));
  return w;
}

class HandOpsTest : public testing::HandFixture {
 protected:
  // Returns every request since the peer began recording, not just those of the last call. Tests
  // with several steps slice the result.
  std::vector<Req> sent() const { return requests_of(peer); }
  // Reading does not drain the capture: the same records are seen again by a second call, so
  // back() means the newest one so far.
  std::vector<std::string> logged(log::Level level, const char* target = kApi) const {
    return testing::messages(logs, target, level);
  }
};

// One row of the wire table: the firmware type to set, the operation to run and the complete list
// of requests it must send, in order. An empty list means the operation must succeed without
// sending anything.
struct WireCase {
  const char* name;
  FW fw;
  Call call;
  std::vector<Req> wire;
};

// All cases run one after another on the same hand and the same connection, so a stray request
// left by one case would turn up in the next one's slice.
TEST_F(HandOpsTest, CommandsPutTheirWordsOnTheWire) {
  // Writing 1 to all five touch registers at once is what mask 0x1F expects. Mask 0xFF covers the
  // same five fingers but is not exactly 0x1F, so it goes out as five single writes.
  const std::vector<uint16_t> ones(5, 1);
  // "ABC" packs two bytes to a word, high byte first: 0x41 0x42 and then 0x43 with a zero to fill
  // the word. Zero words bring it to the ten registers of the field.
  std::vector<uint16_t> sn{0x4142, 0x4300};
  sn.resize(10, 0);
  // Signed values travel as two's complement words, so -100 is 65536 - 100 = 65436. LED settings
  // put the mode in the high byte and the colour in the low one: mode 3 with colour 7 is 0x0307.
  // Running sequence 10 is 6 * 256 + 10 = 1546. On V1 a finger's own register is the block's start
  // plus its index, so Index goes to 1010 + 2 = 1012, whereas V2 sends the index as the first data
  // word.
  const WireCase cases[] = {
      // Behaviour settings.
      {"set_turbo_config", FW::V2Standard, OP(set_turbo_config(CallPlaces(s), 1, {500, 3000})), {{16, 1031, {500, 3000}}}},
      {"set_turbo_mode_enabled", FW::V1Standard, OP(set_turbo_mode_enabled(CallPlaces(s), 1, true)), {{6, 1030, {1}}}},
      {"set_position_auto_calibration", FW::V1Touch, OP(set_position_auto_calibration(CallPlaces(s), 1, false)),
       {{6, 1033, {0}}, {6, 1009, {1}}}},
      {"calibrate_position on V2", FW::V2Standard, OP(calibrate_position(CallPlaces(s), 1)), {{6, 1034, {1}}}},
      {"set_led_info V1", FW::V1Standard, OP(set_led_info(CallPlaces(s), 1, {LedColor::RGB, LedMode::Blink})), {{6, 1022, {0x0307}}}},
      {"set_led_info V2", FW::V2Standard, OP(set_led_info(CallPlaces(s), 1, {LedColor::RGB, LedMode::Blink})), {{6, 1064, {0x0307}}}},
      {"set_force_level", FW::V1Touch, OP(set_force_level(CallPlaces(s), 1, ForceLevel::Full)), {{6, 1002, {3}}}},
      {"reset_default_gesture", FW::V2Standard, OP(reset_default_gesture(CallPlaces(s), 1)), {{6, 902, {0xA5A5}}}},
      {"reset_default_settings", FW::V2Standard, OP(reset_default_settings(CallPlaces(s), 1)), {{6, 903, {0xA5A5}}}},
      // Limits: read blocks by finger, setting commands [finger index, value].
      {"get_finger_max_speed Thumb", FW::V2Standard, OP(get_finger_max_speed(CallPlaces(s), 1, FingerId::Thumb)), {{3, 958, {1}}}},
      {"get_finger_max_speed Pinky", FW::V2Standard, OP(get_finger_max_speed(CallPlaces(s), 1, FingerId::Pinky)), {{3, 963, {1}}}},
      {"get_finger_min_position", FW::V2Standard, OP(get_finger_min_position(CallPlaces(s), 1, FingerId::Index)), {{3, 948, {1}}}},
      {"get_finger_max_position", FW::V2Standard, OP(get_finger_max_position(CallPlaces(s), 1, FingerId::Ring)), {{3, 956, {1}}}},
      {"get_finger_max_current", FW::V2Standard, OP(get_finger_max_current(CallPlaces(s), 1, FingerId::Ring)), {{3, 968, {1}}}},
      {"set_finger_min_position", FW::V2Standard, OP(set_finger_min_position(CallPlaces(s), 1, FingerId::Thumb, 7)),
       {{16, 938, {0, 7}}}},
      {"set_finger_max_position", FW::V2Standard, OP(set_finger_max_position(CallPlaces(s), 1, FingerId::Pinky, 8)),
       {{16, 940, {5, 8}}}},
      {"set_finger_max_speed", FW::V2Standard, OP(set_finger_max_speed(CallPlaces(s), 1, FingerId::Index, 500)),
       {{16, 942, {2, 500}}}},
      {"set_finger_max_current", FW::V2Standard, OP(set_finger_max_current(CallPlaces(s), 1, FingerId::Middle, 9)),
       {{16, 944, {3, 9}}}},
      {"get_finger_protect_current", FW::V2Standard, OP(get_finger_protect_current(CallPlaces(s), 1, FingerId::ThumbAux)),
       {{3, 931, {1}}}},
      {"set_finger_protect_current", FW::V2Standard, OP(set_finger_protect_current(CallPlaces(s), 1, FingerId::ThumbAux, 300)),
       {{6, 931, {300}}}},
      {"get_thumb_aux_lock_current", FW::V2Standard, OP(get_thumb_aux_lock_current(CallPlaces(s), 1)), {{3, 936, {1}}}},
      {"set_thumb_aux_lock_current", FW::V2Standard, OP(set_thumb_aux_lock_current(CallPlaces(s), 1, 5)), {{6, 936, {5}}}},
      {"set_finger_unit_mode", FW::V2Standard, OP(set_finger_unit_mode(CallPlaces(s), 1, FingerUnitMode::Physical)),
       {{6, 937, {1}}}},
      // Motion.
      {"set_finger_position V2", FW::V2Standard, OP(set_finger_position(CallPlaces(s), 1, FingerId::Index, 50)),
       {{16, 1052, {2, 50, 1000}}}},
      {"set_finger_position V1", FW::V1Standard, OP(set_finger_position(CallPlaces(s), 1, FingerId::Index, 50)), {{6, 1012, {50}}}},
      {"set_finger_position_with_millis", FW::V2Standard,
       OP(set_finger_position_with_millis(CallPlaces(s), 1, FingerId::Pinky, 80, 250)), {{16, 1052, {5, 80, 250}}}},
      {"set_finger_position_with_speed", FW::V2Standard,
       OP(set_finger_position_with_speed(CallPlaces(s), 1, FingerId::Thumb, 1, 2)), {{16, 1055, {0, 1, 2}}}},
      {"set_finger_positions V2", FW::V2Standard, OP(set_finger_positions(CallPlaces(s), 1, kSix)),
       {{16, 1070, {5130, 10270, 15410}}}},
      // 255 fills its own byte of the pair and nothing else.
      {"set_finger_positions V2 255", FW::V2Standard, OP(set_finger_positions(CallPlaces(s), 1, {255, 0, 0, 255, 255, 255})),
       {{16, 1070, {0x00FF, 0xFF00, 0xFFFF}}}},
      {"set_finger_positions V1", FW::V1Standard, OP(set_finger_positions(CallPlaces(s), 1, kSix)), {{16, 1010, kSix}}},
      {"set_finger_positions V1 five", FW::V1Touch, OP(set_finger_positions(CallPlaces(s), 1, {1, 2, 3, 4, 5})),
       {{16, 1010, {1, 2, 3, 4, 5}}}},
      {"set_finger_positions_and_durations", FW::V2Standard,
       OP(set_finger_positions_and_durations(CallPlaces(s), 1, {1, 2, 3, 4, 5, 6}, {100, 200, 300, 400, 500, 600})),
       {{16, 1010, {1, 100, 2, 200, 3, 300, 4, 400, 5, 500, 6, 600}}}},
      {"set_finger_positions_and_speeds", FW::V2Standard,
       OP(set_finger_positions_and_speeds(CallPlaces(s), 1, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12})),
       {{16, 1022, {1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12}}}},
      {"set_finger_speed V1", FW::V1Standard, OP(set_finger_speed(CallPlaces(s), 1, FingerId::Ring, -100)), {{6, 1020, {65436}}}},
      {"set_finger_speed V2", FW::V2Standard, OP(set_finger_speed(CallPlaces(s), 1, FingerId::Ring, -100)),
       {{16, 1058, {4, 65436}}}},
      {"set_finger_speeds V1", FW::V1Touch, OP(set_finger_speeds(CallPlaces(s), 1, {-1, 2})), {{16, 1016, {65535, 2}}}},
      {"set_finger_speeds V2", FW::V2Standard, OP(set_finger_speeds(CallPlaces(s), 1, {-1, 2})), {{16, 1034, {65535, 2}}}},
      {"set_finger_current", FW::V2Standard, OP(set_finger_current(CallPlaces(s), 1, FingerId::Thumb, -2)),
       {{16, 1060, {0, 65534}}}},
      {"set_finger_currents", FW::V2Standard, OP(set_finger_currents(CallPlaces(s), 1, {1, -1, 3})), {{16, 1040, {1, 65535, 3}}}},
      {"set_finger_pwm", FW::V2Standard, OP(set_finger_pwm(CallPlaces(s), 1, FingerId::Pinky, -100)), {{16, 1062, {5, 65436}}}},
      {"set_finger_pwms", FW::V2Standard, OP(set_finger_pwms(CallPlaces(s), 1, {-32768, 32767})), {{16, 1046, {32768, 32767}}}},
      // Action sequences: command = ActionCmd * 256 + sequence id (CustomGesture1 is 10).
      {"run_action_sequence", FW::V1Touch, OP(run_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1)),
       {{6, 1098, {1546}}}},
      {"transfer none, any firmware", FW::RS485Protobuf,
       OP(transfer_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1, {})),
       {{6, 1098, {0x010A}}, {6, 1099, {0}}, {6, 1098, {0x020A}}}},
      {"transfer three rows", FW::V2Standard,
       OP(transfer_action_sequence(CallPlaces(s), 1, ActionSequenceId::DefaultGestureFist, rows(3))),
       {{6, 1098, {0x0102}}, {6, 1099, {3}}, {16, 1100, row_words(0)}, {16, 1100, row_words(1)},
        {16, 1100, row_words(2)}, {6, 1098, {0x0202}}}},
      // Factory: texts as UTF-8 bytes two to a word, padded to ten words; tables per force level.
      {"factory_set_device_sn", FW::V1Touch, OP(factory_set_device_sn(CallPlaces(s), 1, "ABC")), {{16, 920, sn}}},
      {"factory_set_key empty", FW::V2Standard, OP(factory_set_key(CallPlaces(s), 1, "")),
       {{16, 910, std::vector<uint16_t>(10, 0)}}},
      {"factory_set_key twenty bytes", FW::V1Standard, OP(factory_set_key(CallPlaces(s), 1, "\xC3\xA9" "abcdefghijklmnopqr")),
       {{16, 910, {0xC3A9, 0x6162, 0x6364, 0x6566, 0x6768, 0x696A, 0x6B6C, 0x6D6E, 0x6F70, 0x7172}}}},
      {"factory_set_sku_type on V2", FW::V2Standard, OP(factory_set_sku_type(CallPlaces(s), 1, SkuType::SmallLeft)),
       {{6, 901, {4}}}},
      {"factory_get_stall_durations", FW::V1Standard, OP(factory_get_stall_durations(CallPlaces(s), 1)), {{3, 936, {6}}}},
      {"factory_set_stall_durations", FW::V1Standard, OP(factory_set_stall_durations(CallPlaces(s), 1, {1, 2})),
       {{16, 936, {1, 2}}}},
      {"factory_get_stall_currents Small", FW::V1Touch, OP(factory_get_stall_currents(CallPlaces(s), 1, ForceLevel::Small)),
       {{3, 960, {6}}}},
      {"factory_get_stall_currents Normal", FW::V1Touch, OP(factory_get_stall_currents(CallPlaces(s), 1, ForceLevel::Normal)),
       {{3, 966, {6}}}},
      {"factory_get_stall_currents Full", FW::V1Touch, OP(factory_get_stall_currents(CallPlaces(s), 1, ForceLevel::Full)),
       {{3, 972, {6}}}},
      {"factory_set_stall_currents Normal", FW::V1Touch,
       OP(factory_set_stall_currents(CallPlaces(s), 1, ForceLevel::Normal, {9})), {{16, 966, {9}}}},
      {"factory_get_finger_pwms Small", FW::V1Touch, OP(factory_get_finger_pwms(CallPlaces(s), 1, ForceLevel::Small)),
       {{3, 942, {6}}}},
      {"factory_get_finger_pwms Normal", FW::V1Touch, OP(factory_get_finger_pwms(CallPlaces(s), 1, ForceLevel::Normal)),
       {{3, 948, {6}}}},
      {"factory_set_finger_pwms Full", FW::V1Touch, OP(factory_set_finger_pwms(CallPlaces(s), 1, ForceLevel::Full, {1, 2, 3})),
       {{16, 954, {1, 2, 3}}}},
      // Touch sensors: one multiple write for exactly 0x1F, else a single write per set bit.
      {"touch_sensor_reset 0x1F", FW::V1Touch, OP(touch_sensor_reset(CallPlaces(s), 1, 0x1F)), {{16, 4100, ones}}},
      {"touch_sensor_reset 0x05", FW::V1Touch, OP(touch_sensor_reset(CallPlaces(s), 1, 0x05)), {{6, 4100, {1}}, {6, 4102, {1}}}},
      {"touch_sensor_reset 0", FW::V1Touch, OP(touch_sensor_reset(CallPlaces(s), 1, 0)), {}},
      {"touch_sensor_reset 0xFF", FW::V1Touch, OP(touch_sensor_reset(CallPlaces(s), 1, 0xFF)),
       {{6, 4100, {1}}, {6, 4101, {1}}, {6, 4102, {1}}, {6, 4103, {1}}, {6, 4104, {1}}}},
      {"touch_sensor_calibrate 0x1F", FW::V1Touch, OP(touch_sensor_calibrate(CallPlaces(s), 1, 0x1F)), {{16, 4105, ones}}},
      {"touch_sensor_calibrate 0x10", FW::V1Touch, OP(touch_sensor_calibrate(CallPlaces(s), 1, 0x10)), {{6, 4109, {1}}}},
      {"touch_sensor_setup 0x01", FW::V1Touch, OP(touch_sensor_setup(CallPlaces(s), 1, 0x01)), {{16, 4110, {1, 0, 0, 0, 0}}}},
      {"touch_sensor_setup 0", FW::V1Touch, OP(touch_sensor_setup(CallPlaces(s), 1, 0xE0)), {{16, 4110, {0, 0, 0, 0, 0}}}},
  };
  // Number of requests already accounted for by earlier cases.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to precede the call, because the same operation picks its register and word layout from
    // the type in force: one finger position is a single write to 1012 on V1 and a three-word
    // write to 1052 on V2.
    init_config(c.fw);
    EXPECT_EQ(run(c.call(shared)), "");
    auto all = sent();
    // Only the requests after the first `before` ones belong to this case. When the operation sent
    // nothing the slice is empty, which is what the zero mask of touch_sensor_reset expects.
    EXPECT_EQ(std::vector<Req>(all.begin() + static_cast<long>(before), all.end()), c.wire);
    before = all.size();
  }
  // No case may have logged a failure under the client's target.
  EXPECT_TRUE(logged(log::Level::Info, kClient).empty());
}

// Checks the text and order of the records; results are thrown away, so an operation that fails
// still counts as long as it logs as expected. Debug and Info are compared separately, which
// leaves the order between the two levels unchecked.
TEST_F(HandOpsTest, LogRecordsOfTheCommands) {
  init_config(FW::V2Standard);
  run(outcome(set_finger_max_speed(places(), 1, FingerId::Index, 500)));
  run(outcome(get_finger_min_position(places(), 1, FingerId::Thumb)));
  run(outcome(set_finger_protect_current(places(), 1, FingerId::ThumbAux, 300)));
  // Shares its record with the protected-current read: the expected line carries that operation's
  // name and register 936.
  run(outcome(get_thumb_aux_lock_current(places(), 1)));
  // Leaves two Debug records on V2. The second is the one with milliseconds, and its 1000ms
  // matches the third word that the wire table expects for the same call.
  run(outcome(set_finger_position(places(), 1, FingerId::Index, 50)));
  // Two speeds for six positions is a length the operation refuses, yet its Debug record is
  // expected, so the record is written ahead of the length check.
  run(outcome(set_finger_positions_and_speeds(places(), 1, {1, 2, 3, 4, 5, 6}, {7, 8})));
  run(outcome(set_finger_positions(places(), 1, kSix)));
  init_config(FW::V1Touch);
  // Mask 5 is binary 00101, so the first and third sensors get 1. The Debug record shows the mask
  // and the Info record the five values made from it, [1, 0, 1, 0, 0].
  run(outcome(touch_sensor_setup(places(), 1, 0x05)));
  // The row count appears in the Info record, while Debug gets only the start and finish commands;
  // no record is expected for the individual rows.
  run(outcome(transfer_action_sequence(places(), 1, ActionSequenceId::CustomGesture2, rows(2))));
  run(outcome(run_action_sequence(places(), 1, ActionSequenceId::CustomGesture1)));
  run(outcome(set_force_level(places(), 1, ForceLevel::Small)));
  run(outcome(touch_sensor_calibrate(places(), 1, 3)));
  EXPECT_EQ(logged(log::Level::Debug),
            (std::vector<std::string>{
                "set_finger_max_speed: Index, speed: 500", "get_finger_min_position: Thumb",
                "set_finger_protect_current, finger: ThumbAux, addr: 931, protected_current: 300",
                "get_finger_protect_current, addr: 936", "set_finger_position, finger: Index, position: 50",
                "set_finger_position, finger: Index, position: 50, milliseconds: 1000ms",
                "set_finger_positions: [1, 2, 3, 4, 5, 6], speeds: [7, 8]",
                "send touch_sensor_setup command, bits: 5", "Slave[1], set_action_cmd: SetStart, CustomGesture2",
                "Slave[1], set_action_cmd: SetFinish, CustomGesture2", "Slave[1], set_action_cmd: Run, CustomGesture1",
                "send touch sensor calibrate command, bits: 3"}));
  std::vector<std::string> info;
  // init_config logs at Info under the same target, so its lines are filtered out before
  // comparing.
  for (auto& line : logged(log::Level::Info))
    if (!line.starts_with("ZorelSDK initialized")) info.push_back(line);
  EXPECT_EQ(info,
            (std::vector<std::string>{"set_finger_positions, reg_values: [5130, 10270, 15410]",
                                      "touch_sensor_setup values: [1, 0, 1, 0, 0]",
                                      "transfer_action_sequence len: 2, CustomGesture2",
                                      "run_action_sequence: CustomGesture1", "set_force_level: Small"}));
}

// Covers lists and texts of the wrong size and position values that do not fit. Each case must
// come back as an ordinary failure with its label, not as a panic.
TEST_F(HandOpsTest, LengthChecksRefuseBeforeAnyRequest) {
  init_config(FW::V2Standard);
  // When both lists are wrong the positions are reported, as the case with two empty lists shows.
  // Of the bad values 256 and 300 only the first is named. Text length counts UTF-8 bytes, not
  // characters: twenty letters and one é make 22 bytes.
  const std::pair<Call, std::string> cases[] = {
      {OP(set_finger_positions(CallPlaces(s), 1, {1, 2, 3, 4, 5})), "Error setting finger positions: invalid positions length"},
      {OP(set_finger_positions(CallPlaces(s), 1, {1, 2, 3, 4, 5, 6, 7})),
       "Error setting finger positions: invalid positions length"},
      {OP(set_finger_positions_and_durations(CallPlaces(s), 1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5})),
       "Error setting finger positions and durations: invalid positions length"},
      {OP(set_finger_positions_and_durations(CallPlaces(s), 1, kSix, {1, 2, 3, 4, 5})),
       "Error setting finger positions and durations: invalid durations length"},
      {OP(set_finger_positions_and_speeds(CallPlaces(s), 1, {}, {})),
       "Error setting finger positions and speeds: invalid positions length"},
      {OP(set_finger_positions_and_speeds(CallPlaces(s), 1, kSix, {1})),
       "Error setting finger positions and speeds: invalid speeds length"},
      // A position above a byte would spill into its neighbour's byte of the V2 pair.
      {OP(set_finger_positions(CallPlaces(s), 1, {0, 256, 300, 0, 0, 0})), "Error setting finger positions: invalid position value: 256"},
      // One value per finger: a seventh would reach the next block, none would write nothing.
      {OP(set_finger_speeds(CallPlaces(s), 1, {1, 2, 3, 4, 5, 6, 7})), "Error setting finger speeds: invalid speeds length"},
      {OP(set_finger_currents(CallPlaces(s), 1, {})), "Error setting finger currents: invalid currents length"},
      {OP(set_finger_pwms(CallPlaces(s), 1, {1, 2, 3, 4, 5, 6, 7})), "Error setting finger pwms: invalid pwms length"},
      // A text longer than its ten registers would overwrite the field after it.
      {OP(factory_set_key(CallPlaces(s), 1, std::string(21, 'k'))),
       "Error setting key: text of 21 bytes exceeds the 20 bytes of its registers"},
      {OP(factory_set_device_sn(CallPlaces(s), 1, std::string(20, 's') + "\xC3\xA9")),
       "Error setting sn: text of 22 bytes exceeds the 20 bytes of its registers"},
  };
  // Gathers the expected texts so that the whole log can be compared once the loop is done.
  std::vector<std::string> texts;
  for (const auto& [call, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(call(shared)), text);
    texts.push_back(text);
  }
  // Checked once for all cases: a refused call must not have sent even the first part of its
  // request.
  EXPECT_TRUE(sent().empty());
  // Equality with the whole list means that every refusal was logged exactly once, in call order
  // and with the same text the caller received.
  EXPECT_EQ(logged(log::Level::Info, kClient), texts);
}

// A firmware mismatch is a panic, not a failure result, so these cases go through panic_of instead
// of run. The text names the failed check: one for V1 only, one for V2 only, and one that either
// register map satisfies.
TEST_F(HandOpsTest, FirmwareChecksComeBeforeAnyRequestOrRecord) {
  const std::string v1 = "assertion failed: Self::is_modbus_v1()";
  const std::string v2 = "assertion failed: Self::is_modbus_v2()";
  const std::string any = "assertion failed: Self::is_modbus()";
  // The operations that exist on both maps can fail only under RS485Protobuf. Those bound to one
  // map are tried with the other map or with no register map at all.
  const std::tuple<FW, Call, std::string> cases[] = {
      {FW::V1Standard, OP(get_finger_max_speed(CallPlaces(s), 1, FingerId::Thumb)), v2},
      {FW::V1Touch, OP(set_finger_unit_mode(CallPlaces(s), 1, FingerUnitMode::Physical)), v2},
      {FW::RS485Protobuf, OP(get_thumb_aux_lock_current(CallPlaces(s), 1)), v2},
      {FW::V2Standard, OP(set_force_level(CallPlaces(s), 1, ForceLevel::Full)), v1},
      {FW::V1Touch, OP(reset_default_gesture(CallPlaces(s), 1)), v2},
      {FW::V1Standard, OP(reset_default_settings(CallPlaces(s), 1)), v2},
      {FW::RS485Protobuf, OP(get_led_info(CallPlaces(s), 1)), any},
      {FW::RS485Protobuf, OP(set_turbo_config(CallPlaces(s), 1, {1, 2})), any},
      {FW::RS485Protobuf, OP(set_finger_position(CallPlaces(s), 1, FingerId::Thumb, 1)), any},
      {FW::RS485Protobuf, OP(set_finger_speeds(CallPlaces(s), 1, {1})), any},
      {FW::RS485Protobuf, OP(set_finger_pwms(CallPlaces(s), 1, {1})), v2},
      {FW::V1Standard, OP(set_finger_position_with_millis(CallPlaces(s), 1, FingerId::Pinky, 80, 250)), v2},
      {FW::V1Touch, OP(set_finger_currents(CallPlaces(s), 1, {1})), v2},
      {FW::V1Touch, OP(set_finger_positions_and_speeds(CallPlaces(s), 1, kSix, kSix)), v2},
      {FW::RS485Protobuf, OP(get_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1)), any},
      {FW::RS485Protobuf, OP(run_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1)), any},
      {FW::RS485Protobuf, OP(factory_set_sku_type(CallPlaces(s), 1, SkuType::SmallLeft)), any},
      {FW::V2Standard, OP(factory_get_stall_durations(CallPlaces(s), 1)), v1},
      {FW::V2Standard, OP(factory_set_finger_pwms(CallPlaces(s), 1, ForceLevel::Small, {1})), v1},
      {FW::RS485Protobuf, OP(factory_get_stall_currents(CallPlaces(s), 1, ForceLevel::Small)), v1},
      {FW::RS485Protobuf, OP(get_touch_sensor_enabled(CallPlaces(s), 1)), any},
  };
  for (const auto& [fw, call, text] : cases) {
    SCOPED_TRACE(text);
    init_config(fw);
    EXPECT_EQ(panic_of(call(shared)), text);
  }
  EXPECT_TRUE(sent().empty());
  // Debug is empty because the check comes before the operation's own record. Info under kApi
  // cannot be tested the same way, since init_config writes there in each round.
  EXPECT_TRUE(logged(log::Level::Debug).empty());
  // A panic does not take the path that logs failures for the client.
  EXPECT_TRUE(logged(log::Level::Info, kClient).empty());
  init_config(FW::V2Standard);
  EXPECT_EQ(run(outcome(get_finger_max_speed(places(), 1, FingerId::Thumb))), "");  // the client goes on
}

// Here a missing feature is neither a panic nor a failure: each call succeeds with an empty, zero
// or default answer, sends nothing and leaves one warning. V1Standard is on the V1 map but is not
// touch firmware.
TEST_F(HandOpsTest, OffTouchFirmwareTheTouchOperationsAnswerEmpty) {
  init_config(FW::V1Standard);
  // Converting the result to bool tests for success only; these three operations have no answer to
  // inspect.
  EXPECT_TRUE(run(touch_sensor_reset(places(), 1, 0x1F)));
  EXPECT_TRUE(run(touch_sensor_calibrate(places(), 1, 1)));
  EXPECT_TRUE(run(touch_sensor_setup(places(), 1, 1)));
  // The star takes the value out of the result, so this also depends on the call having succeeded.
  EXPECT_EQ(*run(get_touch_sensor_enabled(places(), 1)), 0);
  EXPECT_TRUE(run(get_touch_sensor_status(places(), 1))->empty());
  auto raw = run(get_touch_sensor_raw_data(places(), 1));
  EXPECT_TRUE(raw->thumb.empty() && raw->index.empty() && raw->middle.empty() && raw->ring.empty() && raw->pinky.empty());
  EXPECT_TRUE(run(get_touch_sensor_fw_versions(places(), 1))->empty());
  // get_force_level answers Normal off the V1 map, even without a register firmware.
  init_config(FW::V2Standard);
  // The force level depends on the V1 map rather than on touch firmware, so it takes V2 to reach
  // this default. Normal is an answer made up without asking the hand.
  EXPECT_EQ(*run(get_force_level(places(), 1)), ForceLevel::Normal);
  init_config(FW::RS485Protobuf);
  EXPECT_EQ(*run(get_force_level(places(), 1)), ForceLevel::Normal);
  // Without a register firmware only the enable read asserts.
  EXPECT_TRUE(run(get_touch_sensor_status(places(), 1))->empty());
  EXPECT_TRUE(sent().empty());
  // One warning per call in the order made, ten in all, with the force level appearing twice
  // because it was read under two firmware types.
  EXPECT_EQ(logged(log::Level::Warn),
            (std::vector<std::string>{
                "touch_sensor_reset: deprecated for current firmware", "touch_sensor_calibrate: deprecated for current firmware",
                "touch_sensor_setup: deprecated for current firmware",
                "get_touch_sensor_enabled: deprecated for current firmware, return 0",
                "get_touch_sensor_status: deprecated for current firmware, return empty",
                "zorel_get_touch_sensor_raw_data: deprecated for current firmware, return empty",
                "get_touch_sensor_fw_versions: deprecated for current firmware, return empty",
                "get_force_level: deprecated for current firmware, return normal",
                "get_force_level: deprecated for current firmware, return normal",
                "get_touch_sensor_status: deprecated for current firmware, return empty"}));
}

// Loads the hand with chosen register values first, then reads them back through the operations,
// so each conversion and each register address is tested together.
TEST_F(HandOpsTest, SettingsReadsConvert) {
  hand.set_holding(1031, {500, 3000});
  // A stored 2 must read as enabled, so the test is for any non-zero value rather than for 1.
  hand.set_holding(1030, {2});
  hand.set_holding(1033, {0});
  hand.set_holding(1022, {0x0307});
  // The two LED registers hold different settings, so reading the wrong map's register would give
  // the wrong colour and mode. 0x0604 is mode 6 with colour 4, expected as Blink2Hz and B.
  hand.set_holding(1064, {0x0604});
  // 0x0103 has the low byte 3, which is Full. The high byte is there to show that it is dropped.
  hand.set_holding(1002, {0x0103});
  auto turbo = run(get_turbo_config(places(), 1));
  EXPECT_EQ(turbo->interval, 500);
  EXPECT_EQ(turbo->duration, 3000);
  EXPECT_TRUE(*run(get_turbo_mode_enabled(places(), 1)));
  EXPECT_FALSE(*run(get_auto_calibration_enabled(places(), 1)));
  auto led = run(get_led_info(places(), 1));
  EXPECT_EQ(led->color, LedColor::RGB);
  EXPECT_EQ(led->mode, LedMode::Blink);
  init_config(FW::V2Standard);
  led = run(get_led_info(places(), 1));
  EXPECT_EQ(led->color, LedColor::B);
  EXPECT_EQ(led->mode, LedMode::Blink2Hz);
  init_config(FW::V1Standard);
  EXPECT_EQ(*run(get_force_level(places(), 1)), ForceLevel::Full);  // the low byte
  // The turbo settings are fetched as one read of two words, so interval and duration come from
  // the same reply. The two LED reads differ only in address, 1022 and then 1064.
  EXPECT_EQ(requests_of(peer),
            (std::vector<Req>{{3, 1031, {2}}, {3, 1030, {1}}, {3, 1033, {1}}, {3, 1022, {1}}, {3, 1064, {1}}, {3, 1002, {1}}}));

  // Undefined numbers are broken invariants; the colour is tested first, after the record.
  hand.set_holding(1022, {0x0209});
  EXPECT_EQ(panic_of(get_led_info(places(), 1)), "Invalid value for enum LedColor");
  hand.set_holding(1022, {0x0707});
  EXPECT_EQ(panic_of(get_led_info(places(), 1)), "Invalid value for enum LedMode");
  hand.set_holding(1002, {4});
  EXPECT_EQ(panic_of(get_force_level(places(), 1)), "Invalid value for enum ForceLevel");
  // Both undefined settings were logged before their conversion panicked, so the raw numbers can
  // still be found in the log. The newest record is the 0x0707 one.
  EXPECT_EQ(logged(log::Level::Info).back(), "get_led_info color: 7, mode: 7");
  EXPECT_EQ(logged(log::Level::Info).end()[-2], "get_led_info color: 9, mode: 2");

  // A turbo reply of one word is a failure of the operation, not a read past its end.
  hand.reply_words(1);
  // The error text has two parts: the operation's label, then the inner message with the number of
  // words received.
  EXPECT_EQ(run(get_turbo_config(places(), 1)).error().full(),
            "Error getting turbo config: get_turbo_config: invalid values length, 1");
}

// Shows that only the low byte picks the mode: 256 is 0x0100 and counts as 0, 257 is 0x0101 and
// counts as 1. Each word is put in the register before its read.
TEST_F(HandOpsTest, UnitModeTakesTheLowByte) {
  init_config(FW::V2Standard);
  const std::pair<uint16_t, FingerUnitMode> cases[] = {{0, FingerUnitMode::Normalized},
                                                       {1, FingerUnitMode::Physical},
                                                       {256, FingerUnitMode::Normalized},
                                                       {257, FingerUnitMode::Physical}};
  for (auto [word, mode] : cases) {
    hand.set_holding(937, {word});
    EXPECT_EQ(*run(get_finger_unit_mode(places(), 1)), mode) << word;
  }
  hand.set_holding(937, {2});
  EXPECT_EQ(panic_of(get_finger_unit_mode(places(), 1)), "Invalid value for enum FingerUnitMode");
  // The newest record still comes from word 257, so this operation logs after converting. The LED
  // read does it the other way round and logs first.
  EXPECT_EQ(logged(log::Level::Debug).back(), "get_finger_unit_mode: Physical");  // none for the undefined one
  // A speed limit uses the full word without a sign, so 65535 must not come back as 255 or -1.
  hand.set_holding(958, {65535});
  EXPECT_EQ(*run(get_finger_max_speed(places(), 1, FingerId::Thumb)), 65535);
}

TEST_F(HandOpsTest, ActionSequenceReadsItemsBetweenStartAndFinish) {
  // One item is twenty words: the index, the duration, then six positions, six speeds and six
  // strengths. The index word 0x0105 carries a high byte that must be dropped to give 5. The
  // extreme values open each group of six, so a group read one word off would show.
  std::vector<uint16_t> block{0x0105, 700, 65535, 1, 2, 3, 4, 5, 65535, 10, 20, 30, 40, 50, 32768, 1, 2, 3, 4, 5};
  hand.set_holding(1100, block);
  // Reading the whole word would ask for 259 items instead of three.
  hand.set_holding(1099, {0x0103});  // the low byte counts: three items
  auto seq = run(get_action_sequence(places(), 1, ActionSequenceId::CustomGesture3));
  ASSERT_TRUE(seq) << seq.error().full();
  EXPECT_EQ(seq->action_id, ActionSequenceId::CustomGesture3);
  // All three items come from the same registers and so from the same block here, which is why
  // checking the first one is enough.
  ASSERT_EQ(seq->data.size(), 3u);
  const auto& item = seq->data[0];
  EXPECT_EQ(item.index, 5);
  EXPECT_EQ(item.duration, 700);
  // The word 65535 stays 65535 as a position but becomes -1 as a speed, and 32768 becomes -32768
  // as a strength, so signedness differs by group.
  EXPECT_EQ(item.positions, (std::vector<uint16_t>{65535, 1, 2, 3, 4, 5}));
  EXPECT_EQ(item.speeds, (std::vector<int16_t>{-1, 10, 20, 30, 40, 50}));
  EXPECT_EQ(item.strengths, (std::vector<int16_t>{-32768, 1, 2, 3, 4, 5}));
  const Req read{3, 1100, {20}};
  // Start and finish are 3 * 256 + 12 = 0x030C and 4 * 256 + 12 = 0x040C. Every item is read from
  // address 1100, so the requests do not say which item is wanted.
  EXPECT_EQ(sent(), (std::vector<Req>{{6, 1098, {0x030C}}, {3, 1099, {1}}, read, read, read, {6, 1098, {0x040C}}}));

  // With no items the start and finish commands are still sent, and the result is a success with
  // an empty list.
  hand.set_holding(1099, {0});
  seq = run(get_action_sequence(places(), 2, ActionSequenceId::DefaultGestureOpen));
  EXPECT_TRUE(seq->data.empty());
  auto all = sent();
  // The first sequence took six requests, so the second one's begin at position 6. Its unit number
  // 2 is not part of a Req and is not compared.
  EXPECT_EQ(std::vector<Req>(all.begin() + 6, all.end()),
            (std::vector<Req>{{6, 1098, {0x0301}}, {3, 1099, {1}}, {6, 1098, {0x0401}}}));
}

TEST_F(HandOpsTest, ActionSequenceFailureEndsTheProcedure) {
  // The item read is answered with 19 words: the procedure fails there, the item is dropped
  // and nothing more is sent, in particular no ReadFinish.
  hand.set_holding(1099, {1});
  // Replaces the hand's own answers, because a short reply is wanted for the item read alone while
  // the count read and the write must still succeed.
  peer.set_handler([&](const testing::Bytes& req, int) -> testing::PtyPeer::Action {
    // The low address byte is enough to tell the two reads apart: 1100 ends in 0x4C and the count
    // register 1099 in 0x4B.
    if (req[1] == 3 && req[3] == (1100 & 0xFF)) return {testing::read_reply(req[0], 3, std::vector<uint16_t>(19, 0))};
    if (req[1] == 3) return {testing::read_reply(req[0], 3, {1})};
    // A single write is answered by repeating its first six bytes: unit, function, address and
    // value. The checksum is added anew.
    return {testing::with_crc(testing::Bytes(req.begin(), req.begin() + 6))};
  });
  auto seq = run(get_action_sequence(places(), 1, ActionSequenceId::CustomGesture1));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().full(), "Error getting action sequence item: get_action_sequence: invalid values length, 19");
  // The list ends with the item read. A finish command would have shown up as a write of 0x040A.
  EXPECT_EQ(sent(), (std::vector<Req>{{6, 1098, {0x030A}}, {3, 1099, {1}}, {3, 1100, {20}}}));
}

TEST_F(HandOpsTest, TouchReads) {
  // Enable mask: folded in reply order, the thumb's register in the highest bit.
  const std::pair<std::vector<uint16_t>, uint16_t> masks[] = {
      {{0, 0, 0, 0, 1}, 1}, {{1, 0, 0, 0, 0}, 16}, {{1, 1, 1, 1, 1}, 31}, {{2, 0, 0, 0, 0}, 32}};
  for (const auto& [words, mask] : masks) {
    // The fold doubles the mask and adds the next word. A leading 1 is doubled four times to 16
    // and a leading 2 to 32, so a register's value is not cut to one bit.
    hand.set_holding(4110, words);
    EXPECT_EQ(*run(get_touch_sensor_enabled(places(), 1)), mask);
  }
  // Three words fold to 1, then 2, then 5. The mask is built from however many words arrive, so
  // the thumb no longer lands on bit 4.
  hand.set_holding(4110, {1, 0, 1});
  hand.reply_words(3);  // no length check
  EXPECT_EQ(*run(get_touch_sensor_enabled(places(), 1)), 5);
  // Takes the limit off again, so the reads below get full-length replies.
  hand.reply_words(std::nullopt);
  EXPECT_EQ(logged(log::Level::Debug).back(), "get_touch_sensor_enabled: [1, 0, 1]");

  // Status: word at 4000 + i holds 1000 + i.
  std::vector<uint16_t> words;
  // Each word names its own offset, so an expected value tells which register a field came from.
  // 69 words cover the five fingers.
  for (uint16_t i = 0; i < 69; ++i) words.push_back(static_cast<uint16_t>(1000 + i));
  hand.set_input(4000, words);
  auto status = run(get_touch_sensor_status(places(), 1));
  ASSERT_TRUE(status) << status.error().full();
  ASSERT_EQ(status->size(), 5u);
  // The thumb has nine words: two groups of normal force, tangential force and direction, one
  // proximity value and the status. Fields it has no register for must be zero. The proximity
  // value takes two words, the high one first: 1006 * 65536 + 1007.
  const auto& thumb = (*status)[0];
  EXPECT_EQ(std::vector<uint32_t>({thumb.normal_force1, thumb.normal_force2, thumb.normal_force3,
                                   thumb.tangential_force1, thumb.tangential_force2, thumb.tangential_force3,
                                   thumb.tangential_direction1, thumb.tangential_direction2,
                                   thumb.tangential_direction3, thumb.self_proximity1, thumb.self_proximity2,
                                   thumb.mutual_proximity, thumb.status}),
            std::vector<uint32_t>({1000, 1003, 0, 1001, 1004, 0, 1002, 1005, 0, 1006u * 65536 + 1007, 0, 0, 1008}));
  // Index starts at offset 9 and fills sixteen words: three force groups up to 1017, three
  // two-word proximity values from 1018 to 1023, and the status at 1024. Middle and ring have the
  // same length, which puts their first words at 1025 and 1041.
  const auto& index = (*status)[1];
  EXPECT_EQ(std::vector<uint32_t>({index.normal_force3, index.tangential_force3, index.tangential_direction3,
                                   index.self_proximity2, index.mutual_proximity, index.status}),
            std::vector<uint32_t>({1015, 1016, 1017, 1020u * 65536 + 1021, 1022u * 65536 + 1023, 1024}));
  EXPECT_EQ((*status)[2].normal_force1, 1025);
  EXPECT_EQ((*status)[3].status, 1056);
  // Starts at offset 57, after 9 + 3 * 16 words, and like the thumb has only two force groups, so
  // the fields of the third group stay zero.
  const auto& pinky = (*status)[4];
  EXPECT_EQ(std::vector<uint32_t>({pinky.normal_force1, pinky.normal_force3, pinky.tangential_force3,
                                   pinky.tangential_direction3, pinky.self_proximity1, pinky.self_proximity2,
                                   pinky.mutual_proximity, pinky.status}),
            std::vector<uint32_t>({1057, 0, 0, 0, 1063u * 65536 + 1064, 0, 0, 1067}));

  // Raw data: value k = word(2k) + 65536 * low byte of word(2k + 1); 7, 11, 11, 11, 7 values.
  std::vector<uint16_t> raw;
  // The groups add up to 7 + 3 * 11 + 7 = 47 values of two words each, hence 94 words. Here the
  // low word comes first, the opposite of the proximity values in the status block.
  for (uint16_t k = 0; k < 47; ++k) {
    raw.push_back(k);
    // The high byte 0x02 is a filler that must not reach the result.
    raw.push_back(static_cast<uint16_t>(0x0200 | (k % 3)));
  }
  raw[0] = 5;
  raw[1] = 0x0203;
  hand.set_input(4300, raw);
  auto data = run(get_touch_sensor_raw_data(places(), 1));
  ASSERT_TRUE(data) << data.error().full();
  EXPECT_EQ(data->thumb.size(), 7u);
  EXPECT_EQ(data->index.size(), 11u);
  EXPECT_EQ(data->middle.size(), 11u);
  EXPECT_EQ(data->ring.size(), 11u);
  EXPECT_EQ(data->pinky.size(), 7u);
  EXPECT_EQ(data->thumb[0], 3u * 65536 + 5);
  // Index begins after the thumb's seven values, so its first is value 7: 7 % 3 = 1 gives 65536 +
  // 7 = 65543.
  EXPECT_EQ(data->index[0], 65536u * (7 % 3) + 7);
  // The last value overall, number 46: 46 % 3 = 1 gives 65536 + 46 = 65582.
  EXPECT_EQ(data->pinky[6], 65536u * (46 % 3) + 46);

  // Firmware versions: one text per ten words; a short reply ends in a shorter text.
  hand.set_input(4200, {0x5631, 0x2E30});
  hand.set_input(4220, {0x4142});
  hand.set_input(4240, {0x4344});
  auto versions = run(get_touch_sensor_fw_versions(places(), 1));
  EXPECT_EQ(*versions, (std::vector<std::string>{"V1.0", "", "AB", "", "CD"}));
  EXPECT_EQ(logged(log::Level::Debug).back(), R"(get_touch_sensor_fw_versions: ["V1.0", "", "AB", "", "CD"])");
  // 25 words make two full blocks and one of five words, and so three texts. No length check
  // applies here, unlike the status and raw-data reads.
  hand.reply_words(25);
  EXPECT_EQ(*run(get_touch_sensor_fw_versions(places(), 1)), (std::vector<std::string>{"V1.0", "", "AB"}));

  // One word short of the 69 asked for is enough to be refused, although the pinky's status at
  // offset 67 would still have arrived.
  hand.reply_words(68);
  EXPECT_EQ(run(get_touch_sensor_status(places(), 1)).error().full(),
            "Error getting touch sensor status: get_touch_sensor_status: invalid values length");
  hand.reply_words(93);
  EXPECT_EQ(run(get_touch_sensor_raw_data(places(), 1)).error().full(),
            "Error getting touch sensor raw data: invalid values length");
  // The word count goes only into this warning; the error text returned to the caller leaves it
  // out.
  EXPECT_EQ(logged(log::Level::Warn).back(), "zorel_get_touch_sensor_raw_data: invalid values length, 93");
  // Five enable reads come first, four for the masks and one for the three-word reply. The three
  // after them show that status, raw data and versions use function 4, input registers, each in a
  // single request.
  auto all = sent();
  EXPECT_EQ(std::vector<Req>(all.begin() + 5, all.begin() + 8),
            (std::vector<Req>{{4, 4000, {69}}, {4, 4300, {94}}, {4, 4200, {50}}}));
}

// Gives each operation a refusal from the hand and checks that the caller can tell from the text
// which operation failed.
TEST_F(HandOpsTest, FailuresCarryTheirLabels) {
  // Every request is refused with an exception reply: each operation fails with its label.
  peer.set_handler([](const testing::Bytes& req, int) {
    // The reply names the unit and function of the request it refuses, so it is taken as the
    // answer to that request. Code 4 is the Modbus code for a failure in the device.
    return testing::PtyPeer::Action{testing::exception_reply(req[0], req[1], 4)};
  });
  // Arguments are chosen to pass the length checks, and the firmware type to pass the assertion,
  // so that the failure comes from the reply. Operations of several requests stop at the first
  // refusal: the action-sequence read fails on its start command but still carries the item label.
  const std::tuple<FW, Call, const char*> cases[] = {
      {FW::V1Touch, OP(get_turbo_config(CallPlaces(s), 1)), "Error getting turbo config: "},
      {FW::V1Touch, OP(set_turbo_config(CallPlaces(s), 1, {})), "Error setting turbo config: "},
      {FW::V1Touch, OP(get_turbo_mode_enabled(CallPlaces(s), 1)), "Error getting turbo mode enabled: "},
      {FW::V1Touch, OP(set_turbo_mode_enabled(CallPlaces(s), 1, true)), "Error setting turbo mode enabled: "},
      {FW::V1Touch, OP(get_auto_calibration_enabled(CallPlaces(s), 1)), "Error getting auto calibration enabled: "},
      {FW::V1Touch, OP(set_position_auto_calibration(CallPlaces(s), 1, true)), "Error setting position auto calibration: "},
      {FW::V1Touch, OP(calibrate_position(CallPlaces(s), 1)), "Error setting manual calibration: "},
      {FW::V1Touch, OP(get_led_info(CallPlaces(s), 1)), "Error getting led info: "},
      {FW::V1Touch, OP(set_led_info(CallPlaces(s), 1, {})), "Error setting led info: "},
      {FW::V1Touch, OP(get_force_level(CallPlaces(s), 1)), "Error getting force level: "},
      {FW::V1Touch, OP(set_force_level(CallPlaces(s), 1, ForceLevel::Small)), "Error setting force level: "},
      {FW::V2Standard, OP(reset_default_gesture(CallPlaces(s), 1)), "Error resetting default gesture: "},
      {FW::V2Standard, OP(reset_default_settings(CallPlaces(s), 1)), "Error resetting default settings: "},
      {FW::V2Standard, OP(get_finger_min_position(CallPlaces(s), 1, FingerId::Thumb)), "Error getting finger min position: "},
      {FW::V2Standard, OP(get_finger_max_position(CallPlaces(s), 1, FingerId::Thumb)), "Error getting finger max position: "},
      {FW::V2Standard, OP(get_finger_max_speed(CallPlaces(s), 1, FingerId::Thumb)), "Error getting finger max speed: "},
      {FW::V2Standard, OP(get_finger_max_current(CallPlaces(s), 1, FingerId::Thumb)), "Error getting finger max current: "},
      {FW::V2Standard, OP(set_finger_min_position(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger min position: "},
      {FW::V2Standard, OP(set_finger_max_position(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger max position: "},
      {FW::V2Standard, OP(set_finger_max_speed(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger max speed: "},
      {FW::V2Standard, OP(set_finger_max_current(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger max current: "},
      {FW::V2Standard, OP(get_finger_protect_current(CallPlaces(s), 1, FingerId::Thumb)),
       "Error getting finger protected current: "},
      {FW::V2Standard, OP(set_finger_protect_current(CallPlaces(s), 1, FingerId::Thumb, 1)),
       "Error setting finger protected current: "},
      {FW::V2Standard, OP(get_thumb_aux_lock_current(CallPlaces(s), 1)), "Error getting thumb aux lock current: "},
      {FW::V2Standard, OP(set_thumb_aux_lock_current(CallPlaces(s), 1, 1)), "Error setting thumb aux lock current: "},
      {FW::V2Standard, OP(get_finger_unit_mode(CallPlaces(s), 1)), "Error getting finger unit mode: "},
      {FW::V2Standard, OP(set_finger_unit_mode(CallPlaces(s), 1, FingerUnitMode::Normalized)), "Error setting finger unit mode: "},
      {FW::V2Standard, OP(set_finger_position(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger position: "},
      {FW::V2Standard, OP(set_finger_position_with_millis(CallPlaces(s), 1, FingerId::Thumb, 1, 1)),
       "Error setting finger position_with_millis: "},
      {FW::V2Standard, OP(set_finger_position_with_speed(CallPlaces(s), 1, FingerId::Thumb, 1, 1)),
       "Error setting finger position_with_speed: "},
      {FW::V2Standard, OP(set_finger_positions(CallPlaces(s), 1, kSix)), "Error setting finger positions: "},
      {FW::V2Standard, OP(set_finger_positions_and_durations(CallPlaces(s), 1, kSix, kSix)),
       "Error setting finger positions and durations: "},
      {FW::V2Standard, OP(set_finger_positions_and_speeds(CallPlaces(s), 1, kSix, kSix)),
       "Error setting finger positions and speeds: "},
      {FW::V2Standard, OP(set_finger_speed(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger speed: "},
      {FW::V2Standard, OP(set_finger_speeds(CallPlaces(s), 1, {1})), "Error setting finger speeds: "},
      {FW::V2Standard, OP(set_finger_current(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger current: "},
      {FW::V2Standard, OP(set_finger_currents(CallPlaces(s), 1, {1})), "Error setting finger currents: "},
      {FW::V2Standard, OP(set_finger_pwm(CallPlaces(s), 1, FingerId::Thumb, 1)), "Error setting finger pwm: "},
      {FW::V2Standard, OP(set_finger_pwms(CallPlaces(s), 1, {1})), "Error setting finger pwms: "},
      {FW::V1Touch, OP(get_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1)),
       "Error getting action sequence item: "},
      {FW::V1Touch, OP(transfer_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1, {})),
       "Error transferring action sequence: "},
      {FW::V1Touch, OP(run_action_sequence(CallPlaces(s), 1, ActionSequenceId::CustomGesture1)), "Error running action sequence: "},
      {FW::V1Touch, OP(factory_set_key(CallPlaces(s), 1, "k")), "Error setting key: "},
      {FW::V1Touch, OP(factory_set_device_sn(CallPlaces(s), 1, "s")), "Error setting sn: "},
      {FW::V1Touch, OP(factory_set_sku_type(CallPlaces(s), 1, SkuType::MediumLeft)), "Error setting sku type: "},
      {FW::V1Touch, OP(factory_get_stall_durations(CallPlaces(s), 1)), "Error getting stall durations: "},
      {FW::V1Touch, OP(factory_set_stall_durations(CallPlaces(s), 1, {1})), "Error setting stall durations: "},
      {FW::V1Touch, OP(factory_get_stall_currents(CallPlaces(s), 1, ForceLevel::Small)), "Error getting stall currents: "},
      {FW::V1Touch, OP(factory_set_stall_currents(CallPlaces(s), 1, ForceLevel::Small, {1})), "Error setting finger currents: "},
      {FW::V1Touch, OP(factory_get_finger_pwms(CallPlaces(s), 1, ForceLevel::Small)), "Error getting finger pwms: "},
      {FW::V1Touch, OP(factory_set_finger_pwms(CallPlaces(s), 1, ForceLevel::Small, {1})), "Error setting finger pwms: "},
      {FW::V1Touch, OP(touch_sensor_reset(CallPlaces(s), 1, 1)), "Error resetting touch sensor: "},
      {FW::V1Touch, OP(touch_sensor_calibrate(CallPlaces(s), 1, 0x1F)), "Error calibrating touch sensor: "},
      {FW::V1Touch, OP(touch_sensor_setup(CallPlaces(s), 1, 1)), "Error setup touch sensor: "},
      {FW::V1Touch, OP(get_touch_sensor_enabled(CallPlaces(s), 1)), "Error getting touch sensor enabled: "},
      {FW::V1Touch, OP(get_touch_sensor_status(CallPlaces(s), 1)), "Error getting touch sensor status: "},
      {FW::V1Touch, OP(get_touch_sensor_raw_data(CallPlaces(s), 1)), "Error getting touch sensor raw data: "},
      {FW::V1Touch, OP(get_touch_sensor_fw_versions(CallPlaces(s), 1)), "Error getting touch sensor fw versions: "},
  };
  for (const auto& [fw, call, label] : cases) {
    SCOPED_TRACE(label);
    init_config(fw);
    const std::string text = run(call(shared));
    // Only the beginning is compared, since the rest is the text of the underlying error.
    EXPECT_TRUE(text.starts_with(label)) << text;
    // Something must follow the label; a text equal to the bare label would hide the cause.
    EXPECT_GT(text.size(), std::string_view(label).size());
    // The client's log must have received the same text as the caller, as its newest record.
    EXPECT_EQ(logged(log::Level::Info, kClient).back(), text);
  }
}

}  // namespace
}  // namespace dvr::zorel
