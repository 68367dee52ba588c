// The DFU road of the firmware update (V2 hands): command frames at 460800 bit/s. The hand
// leads; the road answers each of its frames as the protocol's table says.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "proto/zorel/dfu_cmd_builder.hpp"
#include "utils/log.hpp"
#include "zorel/device_ota.hpp"
#include "zorel/update_session.hpp"

namespace dvr::zorel::ota {

namespace {

using namespace proto::zorel;

Result<LoadedImage> load_dfu_image(const std::string& path) {
  auto image = open_image(path);
  if (!image) return image;
  if (auto size = check_image_size(*image, DFU_MIN_IMAGE, DFU_MAX_IMAGE); !size)
    return std::unexpected(std::move(size.error()));
  return image;
}

class DfuRoad final : public UpdateRoad {
 public:
  DfuRoad(std::shared_ptr<UpdateSession> session, LoadedImage image)
      : session_(std::move(session)), image_(std::move(image)) {}

  // Cuts the bytes into frames, however the reads split them, and answers each whole one.
  asio::awaitable<void> consume(std::span<const uint8_t> bytes) override {
    frames_.feed(bytes);
    co_await answer_frames();
  }

  bool holds_unfinished() const override { return frames_.buffered() > 0; }

  // Gives up the frame the hand left unfinished and answers the frames found behind it.
  asio::awaitable<void> line_quiet() override {
    frames_.line_quiet();
    co_await answer_frames();
  }

  // Stray bytes left behind once the update has ended, in one record as well.
  void ended() override {
    skipped_ += frames_.take_skipped();
    if (skipped_) DVR_WARN(kOtaTarget, "Skipped {} bytes, and no DFU frame header after them", skipped_);
    skipped_ = 0;
  }

 private:
  asio::awaitable<void> answer_frames() {
    for (;;) {
      std::optional<DfuFrameItem> item = frames_.next();
      // A run of stray bytes, however many reads it took, is one record, made when the frame
      // behind it is found.
      skipped_ += frames_.take_skipped();
      if (!item) co_return;
      if (skipped_) DVR_WARN(kOtaTarget, "Skipped {} bytes before a DFU frame header", std::exchange(skipped_, 0));
      auto answer = *item ? parse_dfu_response(**item) : std::unexpected(item->error());
      if (!answer) {
        DVR_WARN(kOtaTarget, "Invalid DFU response: {}", answer.error());
        continue;
      }
      co_await handle(*answer);
      if (session_->finished()) co_return;
    }
  }

  uint8_t slave() const { return session_->slave_id(); }

  // The image bytes [offset, offset + length) as the file holds them now; nothing when the
  // file no longer has them (the update has then ended).
  asio::awaitable<std::optional<std::vector<uint8_t>>> image_bytes(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    const bool read = co_await session_->read_image(image_.file, offset, bytes);
    if (!read) co_return std::nullopt;
    co_return bytes;
  }

  asio::awaitable<void> handle(const DfuResponse& answer) {
    UpdateSession& session = *session_;
    const uint64_t size = image_.size;
    if (auto* info = std::get_if<DfuDeviceInfo>(&answer)) {
      DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", info->device_id,
               info->firmware_version, info->hardware_version);
      co_await session.set_state(DfuState::Starting);
      co_await session.send(build_start_upgrade_frame(slave(), size), "the Start Upgrade answer");
    } else if (auto* start = std::get_if<DfuStartUpgrade>(&answer)) {
      DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Start Upgrade: {}", start->device_id, start->status);
      if (start->status == 0) {
        DVR_INFO(kOtaTarget, "Start Upgrade: success");
        auto chunk = co_await image_bytes(0, std::min<uint64_t>(size, DFU_DATA_CHUNK));
        if (!chunk) co_return;
        co_await session.set_state(DfuState::Started);
        co_await session.send(build_transfer_data_frame(slave(), 0, *chunk), "the Transfer Data answer to offset 0");
      } else {
        if (start->status == 1)
          DVR_INFO(kOtaTarget, "Start Upgrade: pwd error");
        else
          DVR_INFO(kOtaTarget, "Start Upgrade: failed, status: {}", start->status);
        co_await session.send(build_exit_upgrade_frame(slave(), DFU_EXIT_START_REFUSED), "the Exit Upgrade answer");
      }
    } else if (auto* data = std::get_if<DfuTransferData>(&answer)) {
      DVR_DEBUG(kOtaTarget, "Device ID: {:#04x}, Transfer Data: {}", data->device_id, data->offset);
      if (data->offset < static_cast<uint32_t>(size)) {
        const uint64_t length = std::min<uint64_t>(size - data->offset, DFU_DATA_CHUNK);
        auto chunk = co_await image_bytes(data->offset, length);
        if (!chunk) co_return;
        const bool sent = co_await session.send(build_transfer_data_frame(slave(), data->offset, *chunk),
                                                fmt::format("the Transfer Data answer to offset {}", data->offset));
        if (!sent) co_return;
        co_await session.set_state(DfuState::Transfer);
        co_await session.progress(static_cast<float>(data->offset + length) / static_cast<float>(size));
      } else {
        DVR_INFO(kOtaTarget, "Send Transfer Done");
        auto whole = co_await image_bytes(0, size);
        if (!whole) co_return;
        co_await session.send(build_transfer_done_frame(data->device_id, firmware_crc32(*whole)),
                              "the Transfer Done answer");
      }
    } else if (auto* done = std::get_if<DfuTransferDone>(&answer)) {
      DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Transfer Done, status: {}", done->device_id, done->status);
      // A non-zero status is the hand's refusal of the image (its CRC check failed).
      if (done->status == 0)
        co_await session.finish(DfuState::Completed);
      else
        co_await session.finish(DfuState::Aborted,
                                fmt::format("the hand refused the image, Transfer Done status {}", done->status));
    } else if (auto* exit = std::get_if<DfuExitUpgrade>(&answer)) {
      DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Exit Upgrade: {}", exit->device_id, exit->status);
      co_await session.finish(DfuState::Aborted, fmt::format("the hand left the upgrade, Exit Upgrade status {}",
                                                             exit->status));
    }
  }

  std::shared_ptr<UpdateSession> session_;
  LoadedImage image_;
  DfuFrameReader frames_;
  std::size_t skipped_ = 0;  // stray bytes of the run not yet recorded
};

}  // namespace

Task<void> start_dfu_road(CallCtx& ctx, uint8_t slave_id, const std::string& path, const DfuRecord& record) {
  DVR_INFO(kOtaTarget, "enter OTA mode for slave[{}]", slave_id);
  // wait_secs is not used on this road: the port is reopened at once.
  auto port = co_await reopen_for_update(ctx, slave_id, DFU_BAUDRATE, std::nullopt);
  if (!port) co_return std::unexpected(std::move(port.error()));

  auto image = load_dfu_image(path);
  if (!image) {
    // The hand is told, and asked for its identity as usual; it answers both before the port
    // closes with `port`. The start fails with the load's error either way.
    DVR_ERROR(kOtaTarget, "Error loading ota file: {}", image.error().full());
    DfuFrameReader frames;
    const AnswerCounter count = [&frames](std::span<const uint8_t> bytes) {
      frames.feed(bytes);
      std::size_t whole = 0;
      while (std::optional<DfuFrameItem> item = frames.next()) whole += item->has_value();
      return whole;
    };
    std::vector<std::vector<uint8_t>> last;  // (a braced list in a co_await trips GCC 12)
    last.push_back(build_exit_upgrade_frame(slave_id, DFU_EXIT_LOAD_FAILED));
    last.push_back(build_device_info_frame(slave_id));
    co_await send_last_frames(*port, ctx.turn(), DFU_BAUDRATE, std::move(last), 2, count);
    co_return std::unexpected(std::move(image.error()));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session =
      std::make_shared<UpdateSession>(executor, std::move(*port), ctx.release_turn(), DFU_BAUDRATE, record, slave_id);
  auto road = std::make_shared<DfuRoad>(session, std::move(*image));
  co_await UpdateSession::launch(std::move(session), std::move(road), build_device_info_frame(slave_id),
                                 "the Device Info answer");
  co_return Result<void>{};
}

}  // namespace dvr::zorel::ota
