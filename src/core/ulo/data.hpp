// The kit's four process-wide sample buffers and the message dispatch task that fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/message_parser.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "ulo/sample_buffer.hpp"

namespace dvr::ulo {

enum class SampleKind : uint8_t { Flex, Afe, Imu, Mag };

BufferLength& buffer_length(SampleKind kind);
SampleBuffer<ulo_proto::FlexData>& flex_buffer();
SampleBuffer<ulo_proto::AfeData>& afe_buffer();
SampleBuffer<ulo_proto::ImuData>& imu_buffer();
SampleBuffer<ulo_proto::MagData>& mag_buffer();
void clear_buffer(SampleKind kind);

// Rows of the newest `take` entries, oldest first (the entries are removed; every entry when
// `clean`). The buffer's mutex is held only while entries are taken, not while unpacking.
std::vector<std::vector<double>> take_flex_rows(uint64_t take, bool clean);
std::vector<std::vector<double>> take_afe_rows(uint64_t take, bool clean);
std::vector<std::vector<int16_t>> take_imu_rows(uint64_t take, bool clean);
std::vector<std::vector<int16_t>> take_mag_rows(uint64_t take, bool clean);

// Files the sample data of a Sensor2App message (AFE, IMU, magnetometer, flex, in that
// order); true when it carried any of them, in which case nothing else is done with it.
bool file_samples(const ulo_proto::SensorApp& msg);

// Where kit messages that are not buffered go: the message-response callback.
using KitMessageSink = std::function<void(const std::string& device_id, const proto::UloMessage& message)>;

// Consumes one subscription until its channel closes: hand messages are logged, kit sample
// data go to the buffers, every other kit message goes to `sink`. A lag is logged and the
// task goes on with the oldest message still held.
asio::awaitable<void> message_dispatch_task(proto::MessageSubscription subscription, KitMessageSink sink);

}  // namespace dvr::ulo
