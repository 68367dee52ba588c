// The OTA road of the firmware update (V1 hands): motor-board link messages in version-0
// frames at 115200 bit/s. The bytes read go through a message parser of the road's own; the
// hand's OTA answers say when it is ready and which offset it wants next.
#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "messages/json.hpp"
#include "proto/message_parser.hpp"
#include "proto/zorel/msg_builder.hpp"
#include "utils/log.hpp"
#include "utils/timer.hpp"
#include "zorel/device_ota.hpp"
#include "zorel/update_session.hpp"

namespace dvr::zorel::ota {

namespace {

using proto::zorel::encode_app_to_mtr;
using zorel_proto::OtaCmd;
using zorel_proto::OtaCmdStatus;

// Pairs the opened file with the firmware information read from its trailer. The OtaRoad
// constructor takes out only the file and the information; the file's size is used no further than
// load_ota_image.
struct OtaImage {
  LoadedImage image;
  FirmwareInfo info;
};

// Runs its checks in an order that matters: the size is tested before the trailer's position is
// computed by subtraction, so a file too short to hold a trailer must be turned away by
// OTA_MIN_IMAGE. UINT64_MAX leaves the upper end open.
Result<OtaImage> load_ota_image(const std::string& path) {
  auto image = open_image(path);
  if (!image) return std::unexpected(std::move(image.error()));
  if (auto size = check_image_size(*image, OTA_MIN_IMAGE, UINT64_MAX); !size)
    return std::unexpected(std::move(size.error()));
  std::array<uint8_t, OTA_TRAILER_LEN> trailer{};
  auto read = read_exact(image->file, image->size - OTA_TRAILER_LEN, trailer);
  if (!read) return std::unexpected(std::move(read.error()));
  // The information is taken as the trailer states it and is not compared with the file's size
  // here. A disagreement shows only when serve reads a chunk.
  const FirmwareInfo info = parse_firmware_info(trailer);
  return OtaImage{std::move(*image), info};
}

// Starts each OTA message of the road. The operation request is emplaced here, so callers may
// dereference it at once and add their firmware_info or firmware_data.
zorel_proto::UAppToMtr ota_request(OtaCmd command) {
  zorel_proto::UAppToMtr request;
  request.ota_operation_request.emplace();
  request.ota_operation_request->cmd_code = static_cast<int32_t>(command);
  return request;
}

std::vector<uint8_t> enter_ota_request() { return encode_app_to_mtr(ota_request(OtaCmd::OtacmdEnterOta), 3); }

// An answer without extra information, or with another kind of it, counts as offset 0 and so reads
// the same as a request for the first chunk.
uint32_t offset_of(const zorel_proto::MtrOtaResp& resp) {
  if (resp.cmd_extra_info && resp.cmd_extra_info->extra_case == zorel_proto::ExtraInfo::ExtraCase::NextOffsetExpected)
    return resp.cmd_extra_info->next_offset_expected;
  return 0;
}

// The hand drives the exchange: consume picks out its OTA answers, handle chooses the step, and
// serve sends the chunk asked for. One answer leads to at most one request, and the offset in work
// is kept in the session's record, not in the road.
class OtaRoad final : public UpdateRoad {
 public:
  OtaRoad(std::shared_ptr<UpdateSession> session, OtaImage image)
      : session_(std::move(session)),
        parser_("test-zorel", proto::MsgType::Zorel),
        subscription_(parser_.subscribe()),
        file_(std::move(image.image.file)),
        info_(image.info) {}

  // Feeds the parser, then acts on every message it published, in order. Bad frames are
  // dropped (and logged) by the parser and never reach the road.
  asio::awaitable<void> consume(std::span<const uint8_t> bytes) override {
    parser_.receive_data(bytes);
    for (;;) {
      auto received = subscription_.try_recv();
      if (!received) {
        // Only Lagged keeps the loop going, since later messages may still be waiting behind the
        // gap. Any other kind ends this call but not the update.
        if (received.error().kind != utils::RecvError::Kind::Lagged) co_return;  // nothing more yet
        DVR_ERROR(kOtaTarget, "Error receiving message: {}", received.error().text());
        continue;
      }
      // The message, hand and up all borrow from what received holds, and handle keeps a reference
      // across its suspensions, so received has to stay alive until that co_await is done.
      const proto::DeviceMessage& message = (*received)->second;
      DVR_TRACE(kOtaTarget, "Received message: {}", message);
      const proto::ZorelMessage* hand = message.zorel();
      const zorel_proto::UMtrToApp* up = hand ? hand->get<zorel_proto::UMtrToApp>() : nullptr;
      if (!up || !up->ota_resp) continue;
      co_await handle(*up->ota_resp);
      // Once the session has finished, messages still queued are left unread, so a late offset
      // request cannot start another send.
      if (session_->finished()) co_return;
    }
  }

 private:
  // Sends the chunk at `offset`; `pause` waits OTA_SEND_DELAY first; `note` logs the row's
  // record. An offset at or past the image ends the update.
  template <class Note>
  asio::awaitable<void> serve(uint32_t offset, bool pause, Note note) {
    DfuRecord& record = session_->record();
    // last_offset marks the chunk in work, and a second request for it is dropped. After a
    // completed send the mark is cleared, so a hand that asks again for the same offset gets the
    // chunk again.
    if (offset == record.last_offset) {
      DVR_INFO(kOtaTarget, "in queue, ignore message, offset: {}", offset);
      co_return;
    }
    // Has to precede the subtraction below, which is unsigned and would wrap. With an image size
    // of 1000, offset 999 still yields one byte while 1000 aborts; success is never concluded from
    // the offset, only from the OkFwUpdated status in handle.
    if (offset >= info_.image_size) {
      DVR_WARN(kOtaTarget, "OTA offset exceeds file size, offset: {}", offset);
      co_await session_->finish(DfuState::Aborted, fmt::format("the hand asked for offset {}, at or past the image "
                                                               "size {}", offset, info_.image_size));
      co_return;
    }
    // The last chunk is cut to what remains: if the maximum were 256, offset 768 of a 1000-byte
    // image would give 232 bytes.
    const uint32_t length = std::min<uint32_t>(info_.image_size - offset, OTA_DATA_CHUNK_MAX);
    // Marked with no co_await since the check above, so the offset is already taken when the pause
    // begins.
    record.last_offset = offset;
    if (pause) co_await utils::sleep_for(ota_send_delay());
    note(offset);
    zorel_proto::UAppToMtr request = ota_request(OtaCmd::OtacmdSendFwData);
    auto& data = request.ota_operation_request->firmware_data.emplace();
    data.offset = offset;
    data.data.resize(length);
    // The firmware information may promise more than the file holds: then the update cannot
    // go on, and sending zeros or a short chunk would corrupt the hand's image.
    const bool read = co_await session_->read_image(file_, offset, data.data);
    if (!read) co_return;
    const bool sent = co_await session_->send(encode_app_to_mtr(request, session_->slave_id()),
                                              fmt::format("the firmware data answer to offset {}", offset));
    if (!sent) co_return;
    co_await session_->set_state(DfuState::Transfer);
    // Counts the chunk just sent, so 768 + 232 of 1000 reports 1.0 before the hand has confirmed
    // the image. The sum cannot pass image_size because of how length is cut. The first chunk
    // reports nothing.
    if (offset != 0)
      co_await session_->progress(static_cast<float>(offset + length) / static_cast<float>(info_.image_size));
    // Reached only after a full pass; leaving early after the read or the send keeps the mark.
    record.last_offset = DFU_NO_OFFSET;
  }

  asio::awaitable<void> handle(const zorel_proto::MtrOtaResp& resp) {
    const auto status = static_cast<OtaCmdStatus>(resp.cmd_status);
    // Tested before the command code, so this status completes the update whichever command it
    // answers.
    if (status == OtaCmdStatus::OkFwUpdated) {
      DVR_INFO(kOtaTarget, "OTA finished");
      co_await session_->finish(DfuState::Completed);
      co_return;
    }
    switch (static_cast<OtaCmd>(resp.cmd_code)) {
      case OtaCmd::OtacmdUnused:
      case OtaCmd::OtacmdSysReboot:
        DVR_INFO(kOtaTarget, "OTA response, cmd_code: {}", resp.cmd_code);
        co_return;
      case OtaCmd::OtacmdEnterOta:
        if (status == OtaCmdStatus::OkEnterOtaPrep) {
          DVR_INFO(kOtaTarget, "Device entered OTA prep mode");
        } else if (status == OtaCmdStatus::OkOtaStarted) {
          DVR_INFO(kOtaTarget, "Device entered OTA mode");
          DfuRecord& record = session_->record();
          const DfuState state = record.current_state();
          // Only the first "started" answer may go on. A repeat during the transfer would
          // otherwise clear last_offset and send the firmware information again.
          if (state != DfuState::Starting) {
            DVR_WARN(kOtaTarget, "Device entered OTA mode, while dfu_state: {}", enum_name(state));
            co_return;
          }
          // Leaving Starting before the pause and the send makes a repeated answer fail the test
          // above.
          co_await session_->set_state(DfuState::Started);
          record.last_offset = DFU_NO_OFFSET;
          co_await utils::sleep_for(ota_send_delay());
          zorel_proto::UAppToMtr request = ota_request(OtaCmd::OtacmdSendFwInfo);
          auto& fw = request.ota_operation_request->firmware_info.emplace();
          fw.ota_version = info_.ota_version;
          fw.image_size = info_.image_size;
          fw.crc32 = info_.crc32;
          co_await session_->send(encode_app_to_mtr(request, 3), "the firmware information answer");
        } else {
          DVR_INFO(kOtaTarget, "Device failed to enter OTA mode, status: {}", resp.cmd_status);
        }
        co_return;
      case OtaCmd::OtacmdSendFwInfo:
        if (status == OtaCmdStatus::OkFwInfo) {
          DVR_INFO(kOtaTarget, "Device validated FW info");
          co_await serve(offset_of(resp), true, [](uint32_t o) {
            DVR_INFO(kOtaTarget, "Device validated FW info, send data, offset: {}", o);
          });
          co_return;
        }
        if (auto json = messages::to_json(resp))
          DVR_INFO(kOtaTarget, "Device failed to validate FW info, {}", *json);
        else
          DVR_INFO(kOtaTarget, "Device failed to validate FW info, cmd_status: {}", resp.cmd_status);
        co_return;
      case OtaCmd::OtacmdSendFwData: {
        // A status other than accepted is only logged; the offset in the answer is served all the
        // same, which lets the hand ask again for a chunk it did not take.
        if (status != OtaCmdStatus::OkFwDataAccepted)
          DVR_INFO(kOtaTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
        const uint32_t offset = offset_of(resp);
        // Only the first chunk waits; later ones go out as soon as they are asked for.
        co_await serve(offset, offset == 0,
                       [](uint32_t o) { DVR_DEBUG(kOtaTarget, "Device send FW data, offset: {}", o); });
        co_return;
      }
    }
    DVR_WARN(kOtaTarget, "OTA response with unknown cmd_code: {}", resp.cmd_code);
  }

  std::shared_ptr<UpdateSession> session_;
  // Must stay declared before subscription_, which is created from it: members are initialised in
  // declaration order and destroyed in reverse.
  proto::MessageParser parser_;
  proto::MessageSubscription subscription_;
  serial::UniqueFd file_;
  FirmwareInfo info_;
};

}  // namespace

// Opens the port before loading the image, because even a bad image leads to an exchange with the
// hand. Success means the session was launched; how the update ends is told through the session.
Task<void> start_ota_road(CallCtx& ctx, uint8_t slave_id, const std::string& path, uint64_t wait_secs,
                          const DfuRecord& record) {
  assert_is_modbus();
  DVR_DEBUG(kOtaTarget, "set OTA mode for slave[{}]", slave_id);
  auto port = co_await reopen_for_update(ctx, slave_id, OTA_BAUDRATE, wait_secs);
  if (!port) co_return std::unexpected(std::move(port.error()));

  auto image = load_ota_image(path);
  if (!image) {
    // The hand is still asked to enter its update mode; it answers that it prepares, then
    // that it has started, before the port closes with `port`.
    DVR_ERROR(kOtaTarget, "Error loading ota file: {}", image.error().full());
    proto::FrameParser frames(proto::MsgType::Zorel);
    // The frame parser lives outside the lambda, so its state carries from one read to the next,
    // while whole restarts at 0 and counts only the frames completed by this call.
    const AnswerCounter count = [&frames](std::span<const uint8_t> bytes) {
      std::size_t whole = 0;
      frames.receive_data(bytes, [&whole](const proto::Frame&) { return ++whole, true; });
      return whole;
    };
    std::vector<std::vector<uint8_t>> last;  // (a braced list in a co_await trips GCC 12)
    last.push_back(enter_ota_request());
    // The outcome of this send is not looked at: the caller gets the image error either way. The
    // turn is only lent here, whereas the session below takes it over.
    co_await send_last_frames(*port, ctx.turn(), OTA_BAUDRATE, std::move(last), 2, count);
    co_return std::unexpected(std::move(image.error()));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session =
      std::make_shared<UpdateSession>(executor, std::move(*port), ctx.release_turn(), OTA_BAUDRATE, record, slave_id);
  // The road gets its own share of the session, so this has to come before session is moved into
  // launch.
  auto road = std::make_shared<OtaRoad>(session, std::move(*image));
  co_await UpdateSession::launch(std::move(session), std::move(road), enter_ota_request(), "the Enter OTA answer");
  co_return Result<void>{};
}

}  // namespace dvr::zorel::ota
