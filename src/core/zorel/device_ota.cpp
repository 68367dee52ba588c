// The firmware update: start, reopened port, DFU command road and OTA message road.
#include "zorel/device_ota.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include "proto/zorel/dfu_cmd_builder.hpp"
#include "proto/zorel/msg_builder.hpp"
#include "messages/json.hpp"
#include "serial/serial_port.hpp"
#include "serial/serial_stream.hpp"
#include "utils/log.hpp"
#include "utils/timer.hpp"

namespace dvr::zorel {

namespace {

using namespace proto::zorel;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using ImageFile = std::shared_ptr<serial::UniqueFd>;

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return serial::os_error_text(ec.value());
  return ec.message();
}

struct Halves {
  SharedSerialHalf reader;
  SharedSerialHalf writer;
};

Result<Halves> open_halves(const asio::any_io_executor& executor, const std::string& port_name, uint32_t baud_rate) {
  auto halves = serial::open_serial_stream(executor, port_name, baud_rate);
  if (!halves) return std::unexpected(std::move(halves.error()));
  return Halves{std::make_shared<SerialHalf>(std::move(halves->reader)),
                std::make_shared<SerialHalf>(std::move(halves->writer))};
}

// ---- the image file ----

struct LoadedImage {
  ImageFile file;
  uint64_t size = 0;
};

// Opens the image and takes its size. A directory fails here, as reading it would.
Result<LoadedImage> open_image(const std::string& path) {
  serial::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  int err = 0;
  if (!fd) err = errno;
  else if (::fstat(fd.get(), &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  if (err) {
    const std::string text = serial::os_error_text(err);
    DVR_ERROR(kOtaTarget, "Error opening ota file: {}", text);
    return fail(text);
  }
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(serial::os_error_text(errno));
  DVR_INFO(kOtaTarget, "load_dfu_file, file_size: {}", end);
  return LoadedImage{std::make_shared<serial::UniqueFd>(std::move(fd)), static_cast<uint64_t>(end)};
}

// Reads exactly `out.size()` bytes at `offset`.
Result<void> read_exact(const ImageFile& file, uint64_t offset, std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file->get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(serial::os_error_text(errno));
    }
    if (n == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The whole file as it is now (read anew for every answer, so the image in use is the file's).
std::vector<uint8_t> read_whole(const ImageFile& file) {
  std::vector<uint8_t> image;
  std::array<uint8_t, 8192> block;
  uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file->get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    image.insert(image.end(), block.begin(), block.begin() + n);
    offset += static_cast<uint64_t>(n);
  }
  return image;
}

Result<LoadedImage> load_dfu_image(const std::string& path) {
  auto image = open_image(path);
  if (!image) return image;
  if (image->size < DFU_MIN_IMAGE) {
    DVR_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", image->size);
    return fail("File size too small");
  }
  if (image->size > DFU_MAX_IMAGE) {
    DVR_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", image->size);
    return fail("File size too large");
  }
  return image;
}

struct OtaImage {
  LoadedImage image;
  FirmwareInfo info;
};

Result<OtaImage> load_ota_image(const std::string& path) {
  auto image = open_image(path);
  if (!image) return std::unexpected(std::move(image.error()));
  if (image->size < OTA_MIN_IMAGE) {
    DVR_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", image->size);
    return fail("File size too small");
  }
  std::array<uint8_t, OTA_TRAILER_LEN> trailer{};
  auto read = read_exact(image->file, image->size - OTA_TRAILER_LEN, trailer);
  if (!read) return std::unexpected(std::move(read.error()));
  return OtaImage{std::move(*image), parse_firmware_info(trailer)};
}

// ---- the DFU road ----

// The update's own record on the DFU road, shared by its response tasks.
struct SharedRecord {
  utils::AsyncMutex mutex;
  DfuRecord record;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

asio::awaitable<void> handle_dfu_response(std::vector<uint8_t> unit, std::vector<uint8_t> image, uint64_t size,
                                          std::shared_ptr<SharedRecord> shared, SharedSerialHalf writer,
                                          uint8_t slave_id) {
  auto parsed = parse_dfu_response(unit);
  if (!parsed) {
    DVR_WARN(kOtaTarget, "Invalid DFU response: {}", parsed.error());
    co_return;
  }
  // The image is read anew for every answer; a file cut shorter since the start cannot give
  // the bytes the size promises, and nothing is sent from beyond its end.
  auto chunk_of = [&](uint64_t offset, uint64_t length) -> std::optional<std::span<const uint8_t>> {
    if (offset + length > image.size()) {
      DVR_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", image.size());
      return std::nullopt;
    }
    return std::span<const uint8_t>(image).subspan(offset, length);
  };

  if (auto* info = std::get_if<DfuDeviceInfo>(&*parsed)) {
    DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", info->device_id,
             info->firmware_version, info->hardware_version);
    auto guard = co_await shared->mutex.async_scoped_lock();
    co_await set_dfu_state(shared->record, DfuState::Starting);
    co_await write_to_serial(writer, build_start_upgrade_frame(slave_id, size));
  } else if (auto* start = std::get_if<DfuStartUpgrade>(&*parsed)) {
    DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Start Upgrade: {}", start->device_id, start->status);
    if (start->status == 0) {
      DVR_INFO(kOtaTarget, "Start Upgrade: success");
      auto chunk = chunk_of(0, std::min<uint64_t>(size, DFU_DATA_CHUNK));
      if (!chunk) co_return;
      auto guard = co_await shared->mutex.async_scoped_lock();
      co_await set_dfu_state(shared->record, DfuState::Started);
      co_await write_to_serial(writer, build_transfer_data_frame(slave_id, 0, *chunk));
    } else {
      if (start->status == 1)
        DVR_INFO(kOtaTarget, "Start Upgrade: pwd error");
      else
        DVR_INFO(kOtaTarget, "Start Upgrade: failed, status: {}", start->status);
      co_await write_to_serial(writer, build_exit_upgrade_frame(slave_id, DFU_EXIT_START_REFUSED));
    }
  } else if (auto* data = std::get_if<DfuTransferData>(&*parsed)) {
    DVR_DEBUG(kOtaTarget, "Device ID: {:#04x}, Transfer Data: {}", data->device_id, data->offset);
    const uint32_t size32 = static_cast<uint32_t>(size);
    if (data->offset < size32) {
      const uint64_t length = std::min<uint64_t>(size - data->offset, DFU_DATA_CHUNK);
      auto chunk = chunk_of(data->offset, length);
      if (!chunk) co_return;
      co_await write_to_serial(writer, build_transfer_data_frame(slave_id, data->offset, *chunk));
      auto guard = co_await shared->mutex.async_scoped_lock();
      co_await set_dfu_state(shared->record, DfuState::Transfer);
      co_await trigger_dfu_progress(shared->record,
                                    static_cast<float>(data->offset + length) / static_cast<float>(size));
    } else {
      DVR_INFO(kOtaTarget, "Send Transfer Done");
      auto whole = chunk_of(0, size);
      if (!whole) co_return;
      co_await write_to_serial(writer, build_transfer_done_frame(data->device_id, firmware_crc32(*whole)));
    }
  } else if (auto* done = std::get_if<DfuTransferDone>(&*parsed)) {
    DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Transfer Done, status: {}", done->device_id, done->status);
    auto guard = co_await shared->mutex.async_scoped_lock();
    co_await set_dfu_state(shared->record, DfuState::Completed);
  } else if (auto* exit = std::get_if<DfuExitUpgrade>(&*parsed)) {
    DVR_INFO(kOtaTarget, "Device ID: {:#04x}, Exit Upgrade: {}", exit->device_id, exit->status);
    auto guard = co_await shared->mutex.async_scoped_lock();
    co_await set_dfu_state(shared->record, DfuState::Aborted);
  }
}

// Reads blocks of at most DFU_READ_BLOCK bytes until the port fails or gives fewer than two
// bytes; each block is one answer, handled by a task of its own.
asio::awaitable<void> dfu_serial_reader(SharedSerialHalf reader, ImageFile file, uint64_t size,
                                        std::shared_ptr<SharedRecord> shared, SharedSerialHalf writer,
                                        uint8_t slave_id) {
  auto executor = co_await asio::this_coro::executor;
  auto hold = co_await reader->mutex.async_scoped_lock();
  std::array<uint8_t, DFU_READ_BLOCK> block;
  for (;;) {
    auto [ec, n] = co_await reader->port.async_read_some(asio::buffer(block), as_tuple(use_awaitable));
    if (ec) {
      if (ec != asio::error::eof) DVR_ERROR(kOtaTarget, "failed to read from serial port: {}", error_text(ec));
      co_return;  // end of stream: a read of no bytes
    }
    if (n < 2) co_return;
    std::vector<uint8_t> unit(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    asio::co_spawn(executor, handle_dfu_response(std::move(unit), read_whole(file), size, shared, writer, slave_id),
                   asio::detached);
  }
}

// ---- the OTA road ----

struct SharedParser {
  SharedParser() : parser("test-zorel", proto::MsgType::Zorel) {}
  utils::AsyncMutex mutex;
  proto::MessageParser parser;
};

zorel_proto::UAppToMtr ota_request(zorel_proto::OtaCmd command) {
  zorel_proto::UAppToMtr request;
  request.ota_operation_request.emplace();
  request.ota_operation_request->cmd_code = static_cast<int32_t>(command);
  return request;
}

// Feeds every block read into the parser; ends like the DFU reader. Dropping the parser at
// the end closes the message loop's subscription.
asio::awaitable<void> ota_serial_reader(SharedSerialHalf reader, std::shared_ptr<SharedParser> parser) {
  auto hold = co_await reader->mutex.async_scoped_lock();
  std::array<uint8_t, DFU_READ_BLOCK> block;
  for (;;) {
    auto [ec, n] = co_await reader->port.async_read_some(asio::buffer(block), as_tuple(use_awaitable));
    if (ec) {
      if (ec != asio::error::eof) DVR_ERROR(kOtaTarget, "failed to read from serial port: {}", error_text(ec));
      co_return;  // end of stream: a read of no bytes
    }
    if (n < 2) co_return;
    auto guard = co_await parser->mutex.async_scoped_lock();
    parser->parser.receive_data(std::span<const uint8_t>(block.data(), n));
  }
}

enum class Serve { Sent, Ignored, End };

struct OtaLoop {
  DfuRecord record;
  proto::MessageSubscription subscription;
  SharedSerialHalf writer;
  ImageFile file;
  FirmwareInfo info;
  uint8_t slave_id;

  // Sends the chunk at `offset`; `pause` waits OTA_SEND_DELAY first; `note` logs the row's record.
  template <class Note>
  asio::awaitable<Serve> serve(uint32_t offset, bool pause, Note note) {
    if (offset == record.last_offset) {
      DVR_INFO(kOtaTarget, "in queue, ignore message, offset: {}", offset);
      co_return Serve::Ignored;
    }
    if (offset >= info.image_size) {
      DVR_WARN(kOtaTarget, "OTA offset exceeds file size, offset: {}", offset);
      co_return Serve::End;
    }
    const uint32_t length = std::min<uint32_t>(info.image_size - offset, OTA_DATA_CHUNK_MAX);
    record.last_offset = offset;
    if (pause) co_await utils::sleep_for(OTA_SEND_DELAY);
    note(offset);
    zorel_proto::UAppToMtr request = ota_request(zorel_proto::OtaCmd::OtacmdSendFwData);
    auto& data = request.ota_operation_request->firmware_data.emplace();
    data.offset = offset;
    data.data.resize(length);
    // The firmware information may promise more than the file holds: then the update cannot
    // go on, and sending zeros or a short chunk would corrupt the hand's image.
    if (auto read = read_exact(file, offset, data.data); !read) {
      DVR_ERROR(kOtaTarget, "Error reading ota file, offset: {}, error: {}", offset, read.error().full());
      co_return Serve::End;
    }
    co_await write_to_serial(writer, encode_app_to_mtr(request, slave_id));
    co_await set_dfu_state(record, DfuState::Transfer);
    if (offset != 0)
      co_await trigger_dfu_progress(record, static_cast<float>(offset + length) / static_cast<float>(info.image_size));
    record.last_offset = DFU_NO_OFFSET;
    co_return Serve::Sent;
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, received] = co_await subscription.async_recv(as_tuple(use_awaitable));
      if (ec) co_return;
      if (!received) {
        if (received.error().kind == utils::RecvError::Kind::Closed) co_return;
        DVR_ERROR(kOtaTarget, "Error receiving message: {}", received.error().text());
        continue;
      }
      const proto::DeviceMessage& message = (*received)->second;
      DVR_TRACE(kOtaTarget, "Received message: {}", message);
      const proto::ZorelMessage* hand = message.zorel();
      const zorel_proto::UMtrToApp* up = hand ? hand->get<zorel_proto::UMtrToApp>() : nullptr;
      if (!up || !up->ota_resp) continue;
      if (co_await handle(*up->ota_resp) == Serve::End) co_return;
    }
  }

  static uint32_t offset_of(const zorel_proto::MtrOtaResp& resp) {
    if (resp.cmd_extra_info && resp.cmd_extra_info->extra_case == zorel_proto::ExtraInfo::ExtraCase::NextOffsetExpected)
      return resp.cmd_extra_info->next_offset_expected;
    return 0;
  }

  asio::awaitable<Serve> handle(const zorel_proto::MtrOtaResp& resp) {
    using zorel_proto::OtaCmd;
    using zorel_proto::OtaCmdStatus;
    const auto status = static_cast<OtaCmdStatus>(resp.cmd_status);
    if (status == OtaCmdStatus::OkFwUpdated) {
      DVR_INFO(kOtaTarget, "OTA finished");
      co_await set_dfu_state(record, DfuState::Completed);
      co_return Serve::End;
    }
    switch (static_cast<OtaCmd>(resp.cmd_code)) {
      case OtaCmd::OtacmdUnused:
      case OtaCmd::OtacmdSysReboot:
        DVR_INFO(kOtaTarget, "OTA response, cmd_code: {}", resp.cmd_code);
        co_return Serve::Ignored;
      case OtaCmd::OtacmdEnterOta:
        if (status == OtaCmdStatus::OkEnterOtaPrep) {
          DVR_INFO(kOtaTarget, "Device entered OTA prep mode");
        } else if (status == OtaCmdStatus::OkOtaStarted) {
          DVR_INFO(kOtaTarget, "Device entered OTA mode");
          if (record.state != DfuState::Starting) {
            DVR_WARN(kOtaTarget, "Device entered OTA mode, while dfu_state: {}", enum_name(record.state));
            co_return Serve::Ignored;
          }
          co_await set_dfu_state(record, DfuState::Started);
          record.last_offset = DFU_NO_OFFSET;
          co_await utils::sleep_for(OTA_SEND_DELAY);
          zorel_proto::UAppToMtr request = ota_request(OtaCmd::OtacmdSendFwInfo);
          auto& fw = request.ota_operation_request->firmware_info.emplace();
          fw.ota_version = info.ota_version;
          fw.image_size = info.image_size;
          fw.crc32 = info.crc32;
          co_await write_to_serial(writer, encode_app_to_mtr(request, 3));
        } else {
          DVR_INFO(kOtaTarget, "Device failed to enter OTA mode, status: {}", resp.cmd_status);
        }
        co_return Serve::Ignored;
      case OtaCmd::OtacmdSendFwInfo:
        if (status == OtaCmdStatus::OkFwInfo) {
          DVR_INFO(kOtaTarget, "Device validated FW info");
          co_return co_await serve(offset_of(resp), true, [](uint32_t o) {
            DVR_INFO(kOtaTarget, "Device validated FW info, send data, offset: {}", o);
          });
        }
        if (auto json = messages::to_json(resp))
          DVR_INFO(kOtaTarget, "Device failed to validate FW info, {}", *json);
        else
          DVR_INFO(kOtaTarget, "Device failed to validate FW info, cmd_status: {}", resp.cmd_status);
        co_return Serve::Ignored;
      case OtaCmd::OtacmdSendFwData: {
        if (status != OtaCmdStatus::OkFwDataAccepted)
          DVR_INFO(kOtaTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
        const uint32_t offset = offset_of(resp);
        co_return co_await serve(offset, offset == 0, [](uint32_t o) {
          DVR_DEBUG(kOtaTarget, "Device send FW data, offset: {}", o);
        });
      }
    }
    DVR_WARN(kOtaTarget, "OTA response with unknown cmd_code: {}", resp.cmd_code);
    co_return Serve::Ignored;
  }
};

asio::awaitable<void> ota_message_loop(std::shared_ptr<OtaLoop> loop) { co_await loop->run(); }

// ---- the start ----

Task<void> start_dfu_road(ModbusCtx& ctx, uint8_t slave_id, const std::string& path, DfuRecord& record) {
  auto executor = co_await asio::this_coro::executor;
  DVR_INFO(kOtaTarget, "enter OTA mode for slave[{}]", slave_id);
  if (auto r = co_await ctx.write_single_register_for_slave(slave_id, modbus::kEnterOtaAddress, 1); !r) co_return r;
  DVR_DEBUG(kOtaTarget, "close modbus serial port");
  if (auto r = co_await ctx.close(); !r) co_return r;
  DVR_DEBUG(kOtaTarget, "try open serial port: {}", ctx.port_name());
  auto stream = open_halves(executor, ctx.port_name(), DFU_BAUDRATE);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto image = load_dfu_image(path);
  if (!image) {
    DVR_ERROR(kOtaTarget, "Error loading ota file: {}", image.error().full());
    co_await write_to_serial(stream->writer, build_exit_upgrade_frame(slave_id, DFU_EXIT_LOAD_FAILED));
  } else {
    auto shared = std::make_shared<SharedRecord>();
    shared->record = record;
    asio::co_spawn(executor,
                   dfu_serial_reader(stream->reader, image->file, image->size, shared, stream->writer, slave_id),
                   asio::detached);
  }
  co_await write_to_serial(stream->writer, build_device_info_frame(slave_id));
  co_return Result<void>{};
}

Task<void> start_ota_road(ModbusCtx& ctx, uint8_t slave_id, const std::string& path, uint64_t wait_secs,
                          DfuRecord& record) {
  auto executor = co_await asio::this_coro::executor;
  assert_is_modbus();
  DVR_DEBUG(kOtaTarget, "set OTA mode for slave[{}]", slave_id);
  if (auto r = co_await ctx.write_single_register_for_slave(slave_id, modbus::kEnterOtaAddress, 1); !r) co_return r;
  DVR_DEBUG(kOtaTarget, "close modbus serial port");
  if (auto r = co_await ctx.close(); !r) co_return r;
  DVR_INFO(kOtaTarget, "wait for device to enter OTA mode");
  if (!co_await utils::sleep_secs(wait_secs)) co_return fail(modbus::kCancelledText);
  DVR_DEBUG(kOtaTarget, "try open serial port: {}", ctx.port_name());
  auto stream = open_halves(executor, ctx.port_name(), OTA_BAUDRATE);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto image = load_ota_image(path);
  if (!image) {
    DVR_ERROR(kOtaTarget, "Error loading ota file: {}", image.error().full());
  } else {
    auto parser = std::make_shared<SharedParser>();
    auto loop = std::make_shared<OtaLoop>(OtaLoop{record, parser->parser.subscribe(), stream->writer,
                                                  image->image.file, image->info, slave_id});
    asio::co_spawn(executor, ota_message_loop(std::move(loop)), asio::detached);
    asio::co_spawn(executor, ota_serial_reader(stream->reader, std::move(parser)), asio::detached);
  }
  co_await write_to_serial(stream->writer, encode_app_to_mtr(ota_request(zorel_proto::OtaCmd::OtacmdEnterOta), 3));
  co_return Result<void>{};
}

}  // namespace

FirmwareInfo parse_firmware_info(std::span<const uint8_t, OTA_TRAILER_LEN> t) {
  auto be = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
  };
  return FirmwareInfo{be(0, 0, t[10], t[11]), be(t[16], t[17], t[2], t[3]), be(t[16], t[17], t[18], t[19])};
}

asio::awaitable<void> write_to_serial(SharedSerialHalf writer, std::vector<uint8_t> bytes) {
  auto guard = co_await writer->mutex.async_scoped_lock();
  auto [ec, n] = co_await asio::async_write(writer->port, asio::buffer(bytes), as_tuple(use_awaitable));
  if (ec) DVR_ERROR(kOtaTarget, "Failed to write to serial port: {}", error_text(ec));
}

Task<void> start_dfu(ModbusCtx& ctx, uint8_t slave_id, const std::string& dfu_file_path, uint64_t wait_secs,
                     std::function<void(DfuState)> state_callback, std::function<void(float)> progress_callback) {
  if (dfu_file_path.empty()) co_return fail("file path is empty");
  std::error_code exists_ec;
  if (!std::filesystem::exists(dfu_file_path, exists_ec)) co_return fail("file not exists");
  const bool v2 = is_modbus_v2();

  SharedHandDevice device = co_await get_or_create_device(slave_id);
  auto entry = co_await device->mutex.async_scoped_lock();
  DfuRecord& record = device->update_record;
  record.state = record.registry_state->load();
  if (record.state != DfuState::Idle && record.state != DfuState::Aborted) {
    DVR_WARN(kOtaTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", slave_id,
             enum_name(record.state));
    co_return fail("dfu is not available");
  }
  DVR_INFO(kOtaTarget, "start_dfu for slave[{}]", slave_id);
  record.state_callback = std::make_shared<DfuCallback<DfuState>>(std::move(state_callback));
  record.progress_callback = std::make_shared<DfuCallback<float>>(std::move(progress_callback));
  co_await set_dfu_state(record, DfuState::Starting);

  if (v2) co_return co_await start_dfu_road(ctx, slave_id, dfu_file_path, record);
  co_return co_await start_ota_road(ctx, slave_id, dfu_file_path, wait_secs, record);
}

Task<void> start_dfu_operation(SharedModbusCtx shared, uint8_t slave_id, std::string dfu_file_path,
                               uint64_t wait_secs, std::function<void(DfuState)> state_callback,
                               std::function<void(float)> progress_callback) {
  constexpr Operation kStartDfu{kStartDfuLabel, Firmware::Any};
  return run_operation<void>(std::move(shared), kStartDfu,
                             [=, path = std::move(dfu_file_path), s = std::move(state_callback),
                              p = std::move(progress_callback)](ModbusCtx& ctx) mutable {
                               return start_dfu(ctx, slave_id, path, wait_secs, std::move(s), std::move(p));
                             });
}

}  // namespace dvr::zorel
