// Kit sample buffers and the message dispatch task.
#include "ulo/data.hpp"

#include <exception>

#include <asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/per_process.hpp"

namespace dvr::ulo {
namespace {

constexpr const char* kDataTarget = "do_vereva_riv::ulo::data";
constexpr const char* kEnumsTarget = "do_vereva_riv::proto::enums";
constexpr const char* kDispatchTarget = "do_vereva_riv::python::py_msg_parser";

// Process-wide, made when the library loads and never destroyed (dispatch tasks may still
// run while the process exits). A forked child keeps its parent's settings.
struct Lengths {
  BufferLength flex, afe, imu, mag;
};

Lengths* const buffer_lengths = new Lengths();

Lengths& lengths() { return *buffer_lengths; }

// The four buffers, one set per process and never destroyed: a dispatch task may hold a
// buffer's mutex at the moment another thread forks, so a child builds empty buffers of its
// own rather than inherit a lock that no thread of its own will release.
struct Buffers {
  SampleBuffer flex{lengths().flex};
  SampleBuffer afe{lengths().afe};
  SampleBuffer imu{lengths().imu};
  SampleBuffer mag{lengths().mag};
};

PerProcess<Buffers>* const buffer_sets = new PerProcess<Buffers>();

Buffers& buffers() { return buffer_sets->get(); }

}  // namespace

BufferLength& buffer_length(SampleKind kind) {
  auto& l = lengths();
  switch (kind) {
    case SampleKind::Flex: return l.flex;
    case SampleKind::Afe: return l.afe;
    case SampleKind::Imu: return l.imu;
    case SampleKind::Mag: return l.mag;
  }
  return l.flex;
}

SampleBuffer& flex_buffer() { return buffers().flex; }
SampleBuffer& afe_buffer() { return buffers().afe; }
SampleBuffer& imu_buffer() { return buffers().imu; }
SampleBuffer& mag_buffer() { return buffers().mag; }

void clear_buffer(SampleKind kind) {
  switch (kind) {
    case SampleKind::Flex: flex_buffer().clear(); break;
    case SampleKind::Afe: afe_buffer().clear(); break;
    case SampleKind::Imu: imu_buffer().clear(); break;
    case SampleKind::Mag: mag_buffer().clear(); break;
  }
}

SampleRows<double> take_flex_rows(uint64_t take, bool clean) { return {flex_buffer().take(take, clean), &flex_row}; }

SampleRows<double> take_afe_rows(uint64_t take, bool clean) { return {afe_buffer().take(take, clean), &afe_row}; }

SampleRows<int16_t> take_imu_rows(uint64_t take, bool clean) { return {imu_buffer().take(take, clean), &imu_row}; }

SampleRows<int16_t> take_mag_rows(uint64_t take, bool clean) { return {mag_buffer().take(take, clean), &mag_row}; }

bool file_samples(const ulo_proto::SensorApp& msg) {
  bool filed = false;
  if (msg.afe_data) afe_buffer().push_and_trim(SampleEntry::of(*msg.afe_data)), filed = true;
  if (msg.imu_data) imu_buffer().push_and_trim(SampleEntry::of(*msg.imu_data)), filed = true;
  if (msg.mag_data) mag_buffer().push_and_trim(SampleEntry::of(*msg.mag_data)), filed = true;
  if (msg.flex_data) flex_buffer().push_and_trim(SampleEntry::of(*msg.flex_data)), filed = true;
  return filed;
}

namespace {

// Messages a dispatch task takes from its channel at once.
constexpr size_t kDispatchBatch = 32;

void dispatch(const std::string& device_id, const proto::DeviceMessage& message, const KitMessageSink& sink) {
  if (const proto::ZorelMessage* hand = message.zorel()) {
    (void)hand;
    DVR_DEBUG(kEnumsTarget, "Received message, device_id: {}, message: {}", device_id, message);
    return;
  }
  const proto::UloMessage& kit = *message.ulo();
  if (const auto* sensor = kit.get<ulo_proto::SensorApp>()) {
    if (file_samples(*sensor)) return;
  } else {
    DVR_INFO(kDataTarget, "Received message: {}", kit);
  }
  try {
    sink(device_id, kit);
  } catch (const std::exception& e) {
    // A delivery that could not be made (the interpreter refused a string) loses only this
    // message.
    DVR_ERROR(kDispatchTarget, "Message delivery failed: {}", e.what());
  }
}

}  // namespace

asio::awaitable<void> message_dispatch_task(proto::MessageSubscription subscription, KitMessageSink sink) {
  std::vector<proto::MessageParser::Item> batch;
  batch.reserve(kDispatchBatch);
  for (;;) {
    // Take what is already there without suspending, a batch at a time (the parsing thread
    // then rarely finds the channel's lock taken); wait only when the channel is empty. Under
    // load this spares a thread wake-up per message.
    auto taken = subscription.try_recv_many(batch, kDispatchBatch);
    if (!taken && taken.error().kind == utils::RecvError::Kind::Empty) {
      auto item = co_await subscription.async_recv(asio::use_awaitable);
      if (item) batch.push_back(std::move(*item)), taken = 1;
      else taken = std::unexpected(item.error());
    }
    if (!taken) {
      if (taken.error().kind == utils::RecvError::Kind::Closed) co_return;
      DVR_ERROR(kDispatchTarget, "Message dispatch lagged behind, {} messages missed", taken.error().lagged);
      continue;
    }
    // Each message is released once it is dispatched.
    for (auto& item : batch) {
      dispatch(item->first, item->second, sink);
      item.reset();
    }
    batch.clear();
  }
}

}  // namespace dvr::ulo
