// Micro-benchmarks of the message engine on representative messages: kit sensor data (flex,
// AFE, IMU) and hand reports: decode throughput, JSON form and debug text.
#include <benchmark/benchmark.h>

#include <numeric>

#include "messages/debug_text.hpp"
#include "messages/decode.hpp"
#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "proto/enums.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

using namespace dvr;

namespace {

// Fills n bytes with consecutive values from start; the uint8_t counter wraps, so ramp(8, 250)
// runs from 250 to 255 and then 0 and 1. The content varies within a message but is the same on
// each run.
std::vector<uint8_t> ramp(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Five flex channels of 24 samples of 2 bytes.
ulo_proto::SensorApp flex_message() {
  ulo_proto::SensorApp m;
  m.msg_id = 123456;
  auto& d = m.flex_data.emplace();
  d.seq_num = 987654;
  // Each channel starts 7 higher than the one before (0, 7, 14, 21, 28), so the channels differ in
  // content but share the 48-byte length.
  for (int ch = 0; ch < 5; ++ch) d.channel_adc_value.push_back(ramp(48, static_cast<uint8_t>(ch * 7)));
  return m;
}

// Eight AFE channels of 10 samples of 3 bytes.
ulo_proto::SensorApp afe_message() {
  ulo_proto::SensorApp m;
  m.msg_id = 42;
  auto& d = m.afe_data.emplace();
  d.seq_num = 31337;
  d.lead_off_bits = 0x0F;
  // 30 bytes are 10 samples of 3 bytes; the channels start at 0, 11, 22 and so on up to 77.
  for (int ch = 0; ch < 8; ++ch) d.channel_adc_value.push_back(ramp(30, static_cast<uint8_t>(ch * 11)));
  return m;
}

// Raw accelerometer and gyroscope blocks plus corrected float samples.
ulo_proto::ControlBoxToApp imu_message() {
  ulo_proto::ControlBoxToApp m;
  m.msg_id = 77;
  auto& d = m.imu_data.emplace();
  d.seq_num = 4242;
  d.port = 3;
  d.acc_raw_data = ramp(60, 1);
  d.gyro_raw_data = ramp(60, 100);
  // Both float lists get 30 entries: the first runs from -0.1 to 0.19, the second from 12.5 to
  // 19.75.
  for (int i = 0; i < 30; ++i) {
    d.acc_correction_data.push_back(0.01f * static_cast<float>(i) - 0.1f);
    d.gyro_correction_data.push_back(12.5f + static_cast<float>(i) * 0.25f);
  }
  return m;
}

// Motor feedback of six fingers.
zorel_proto::UMtrToMain motor_feedback() {
  zorel_proto::UMtrToMain m;
  auto& f = m.motor_feedback.emplace();
  f.seq_num = 1000;
  f.sample_rate = 10;
  // Four status entries, each with one position byte and two bytes of speed, current and pwm per
  // finger: 6 and 12 bytes for six fingers.
  for (int i = 0; i < 4; ++i) {
    auto& s = f.current_finger_status.emplace_back();
    s.positions = ramp(6, 10);
    s.speeds = ramp(12, 20);
    s.currents = ramp(12, 30);
    s.pwms = ramp(12, 40);
  }
  // Copies the first entry, so this must stay after the loop that fills the list.
  f.expected_finger_status = f.current_finger_status[0];
  auto& imu = m.imu_data.emplace();
  imu.acc_data.emplace().acc_raw = ramp(36, 3);
  imu.gyro_data.emplace().gyro_raw = ramp(36, 5);
  imu.temperature = 36;
  return m;
}

// T is deduced from the return type of make. The message is built and encoded once before the
// loop, which keeps that work out of the timing; bytes per second refer to the encoded size.
template <class T>
void BM_Decode(benchmark::State& state, T (*make)()) {
  auto bytes = messages::encode(make());
  for (auto _ : state) {
    auto r = messages::decode<T>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

// payload_bytes is the encoded length and not the JSON length, so a result can be set beside the
// decode run of the same message.
template <class T>
void BM_Json(benchmark::State& state, T (*make)()) {
  T msg = make();
  auto size = messages::encoded_len(msg);
  for (auto _ : state) {
    auto r = messages::to_json(msg);
    benchmark::DoNotOptimize(r);
  }
  state.counters["payload_bytes"] = static_cast<double>(size);
}

template <class T>
void BM_DebugText(benchmark::State& state, T (*make)()) {
  T msg = make();
  for (auto _ : state) {
    auto r = messages::debug_text(msg);
    benchmark::DoNotOptimize(r);
  }
}

// The frame parser's whole step for a kit frame: choice of the message, decode, heap box.
void BM_DecodePayloadStep(benchmark::State& state) {
  auto bytes = messages::encode(afe_message());
  for (auto _ : state) {
    auto r = proto::decode_payload(proto::MsgType::Ulo, 3, 1, bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

// The second argument names the case, as in BM_Decode/flex, and the third is the function passed
// as make.
BENCHMARK_CAPTURE(BM_Decode, flex, flex_message);
BENCHMARK_CAPTURE(BM_Decode, afe, afe_message);
BENCHMARK_CAPTURE(BM_Decode, imu, imu_message);
BENCHMARK_CAPTURE(BM_Decode, motor_feedback, motor_feedback);
BENCHMARK(BM_DecodePayloadStep);
BENCHMARK_CAPTURE(BM_Json, flex, flex_message);
BENCHMARK_CAPTURE(BM_Json, afe, afe_message);
BENCHMARK_CAPTURE(BM_Json, imu, imu_message);
BENCHMARK_CAPTURE(BM_Json, motor_feedback, motor_feedback);
BENCHMARK_CAPTURE(BM_DebugText, flex, flex_message);
BENCHMARK_CAPTURE(BM_DebugText, afe, afe_message);
BENCHMARK_CAPTURE(BM_DebugText, imu, imu_message);
BENCHMARK_CAPTURE(BM_DebugText, motor_feedback, motor_feedback);
