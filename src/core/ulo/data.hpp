// The kit's four process-wide sample buffers and the message dispatch task that fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/message_parser.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "ulo/sample_buffer.hpp"
#include "ulo/sample_entry.hpp"

namespace dvr::ulo {

enum class SampleKind : uint8_t { Flex, Afe, Imu, Mag };

BufferLength& buffer_length(SampleKind kind);
SampleBuffer& flex_buffer();
SampleBuffer& afe_buffer();
SampleBuffer& imu_buffer();
SampleBuffer& mag_buffer();
void clear_buffer(SampleKind kind);

// Taken entries and how each becomes a row. The rows are written one at a time into the
// caller's vector (the binding turns each into a Python list at once), so they are never all
// held at the same time.
template <class T>
class SampleRows {
 public:
  using value_type = T;
  using Writer = void (*)(const SampleEntry&, std::vector<T>& row);

  SampleRows(SampleEntries entries, Writer write) : entries_(std::move(entries)), write_(write) {}

  size_t size() const { return entries_.size(); }
  // Writes row i into `row`, replacing what it held; an "Invalid data length" record is
  // logged here for an entry whose bytes do not divide into samples.
  void write_row(size_t i, std::vector<T>& row) const { write_(entries_[i], row); }

 private:
  SampleEntries entries_;
  Writer write_;
};

// The newest `take` entries, oldest first, as rows (the entries are removed; every entry when
// `clean`). The buffer's mutex is held only while entries are taken, not while unpacking.
SampleRows<double> take_flex_rows(uint64_t take, bool clean);
SampleRows<double> take_afe_rows(uint64_t take, bool clean);
SampleRows<int16_t> take_imu_rows(uint64_t take, bool clean);
SampleRows<int16_t> take_mag_rows(uint64_t take, bool clean);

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
