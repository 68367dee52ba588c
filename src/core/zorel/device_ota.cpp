// The firmware update's start and its session: checks, the slave's record, the switch of the
// port into update mode, the image file, and the one way an update ends.
#include "zorel/device_ota.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "serial/quiet_line.hpp"
#include "utils/log.hpp"
#include "utils/test_knob.hpp"
#include "utils/timer.hpp"
#include "utils/whole_write.hpp"
#include "zorel/update_session.hpp"

namespace dvr::zorel {

namespace ota {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using serial::io_error_text;

// ---- the image file ----

Result<LoadedImage> open_image(const std::string& path) {
  // Non-blocking, so a FIFO cannot hold the start until someone writes to it.
  serial::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  int err = 0;
  if (!fd) err = errno;
  else if (::fstat(fd.get(), &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a device or a FIFO has no image size
  if (err) {
    const std::string text = serial::os_error_text(err);
    DVR_ERROR(kOtaTarget, "Error opening ota file: {}", text);
    return fail(text);
  }
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(serial::os_error_text(errno));
  DVR_INFO(kOtaTarget, "load_dfu_file, file_size: {}", end);
  return LoadedImage{std::move(fd), static_cast<uint64_t>(end)};
}

Result<void> check_image_size(const LoadedImage& image, uint64_t min_size, uint64_t max_size) {
  if (image.size >= min_size && image.size <= max_size) return {};
  DVR_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", image.size);
  return fail(image.size < min_size ? "File size too small" : "File size too large");
}

Result<void> read_exact(const serial::UniqueFd& file, uint64_t offset, std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(serial::os_error_text(errno));
    }
    if (n == 0) return fail("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- the port ----

asio::awaitable<Result<void>> write_frame(asio::posix::stream_descriptor& port, std::vector<uint8_t> bytes) {
  const std::chrono::milliseconds stall_limit = utils::write_stall_limit();
  const utils::WriteOutcome out = co_await utils::write_whole(port, bytes, stall_limit);
  if (out.end == utils::WriteOutcome::End::Whole) co_return Result<void>{};
  const std::string text = out.end == utils::WriteOutcome::End::Stalled ? utils::write_stall_text(stall_limit)
                                                                          : io_error_text(out.error);
  DVR_ERROR(kOtaTarget, "Failed to write to serial port: {}", text);
  co_return fail(text);
}

asio::awaitable<void> send_last_frames(serial::SerialHalves& port, const serial::LineTurn& turn, uint32_t baud_rate,
                                       std::vector<std::vector<uint8_t>> frames, std::size_t answers,
                                       const AnswerCounter& count) {
  bool sent = false;
  for (std::vector<uint8_t>& frame : frames) {
    turn.keep_rate(port.writer.native_handle(), baud_rate);
    Result<void> written = co_await write_frame(port.writer, std::move(frame));
    sent = sent || written.has_value();
  }
  if (!sent) co_return;  // nothing reached the hand: nothing to wait for
  std::size_t answered = 0;
  auto take = [&](std::span<const uint8_t> piece) {
    answered += count(piece);
    return answered >= answers;
  };
  const std::size_t dropped = co_await serial::read_until_quiet(port.reader, DFU_ANSWER_WINDOW, DFU_ANSWER_LIMIT, take);
  DVR_DEBUG(kOtaTarget, "read {} answers ({} bytes) from the hand before closing the port", answered, dropped);
}

Task<serial::SerialHalves> reopen_for_update(CallCtx& ctx, uint8_t slave_id, uint32_t baud_rate,
                                             std::optional<uint64_t> wait_secs) {
  if (auto r = co_await ctx.write_single_register_for_slave(slave_id, modbus::kEnterOtaAddress, 1); !r)
    co_return std::unexpected(std::move(r.error()));
  DVR_DEBUG(kOtaTarget, "close modbus serial port");
  if (auto r = co_await ctx.ctx().close(); !r) co_return std::unexpected(std::move(r.error()));
  if (wait_secs) {
    DVR_INFO(kOtaTarget, "wait for device to enter OTA mode");
    const bool waited = co_await utils::sleep_secs(*wait_secs);
    if (!waited) co_return fail(modbus::kCancelledText);
  }
  const std::string& port_name = ctx.ctx().port_name();
  DVR_DEBUG(kOtaTarget, "try open serial port: {}", port_name);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto port = serial::open_serial_stream(executor, port_name, baud_rate, &ctx.turn());
  if (!port) {
    co_return fail(fmt::format("{}. The hand was told to enter its update mode and may wait in it: restart the "
                               "hand, then open a client on {} and start the update again",
                               port.error().full(), port_name));
  }
  // The open left the line as it was (the call holds its turn): the update sets it itself,
  // and starts afresh.
  ctx.turn().keep_rate(port->writer.native_handle(), baud_rate);
  ctx.turn().discard_input(port->reader.native_handle());
  co_return port;
}

// ---- the session ----

UpdateSession::UpdateSession(const asio::any_io_executor& executor, serial::SerialHalves port,
                             serial::LineTurn line, uint32_t baud_rate, const DfuRecord& record, uint8_t slave_id)
    : strand_(asio::make_strand(executor)),
      port_(std::move(port)),
      line_(std::move(line)),
      baud_rate_(baud_rate),
      record_(record),
      slave_id_(slave_id),
      silence_(strand_),
      furthest_(record.current_state()) {
  // Direct reads report "would block" instead of waiting (the last look at the line).
  std::error_code ignored;
  port_.reader.non_blocking(true, ignored);
}

asio::awaitable<void> UpdateSession::launch(std::shared_ptr<UpdateSession> self, std::shared_ptr<UpdateRoad> road,
                                            std::vector<uint8_t> first_request, std::string awaited) {
  const bool sent = co_await self->send(std::move(first_request), std::move(awaited));
  if (!sent) co_return;
  auto strand = self->strand_;
  asio::co_spawn(strand, read_loop(std::move(self), std::move(road)), asio::detached);
}

asio::awaitable<bool> UpdateSession::send(std::vector<uint8_t> frame, std::string awaited) {
  if (finished_) co_return false;
  // FNV-1a: a request sent again (the same chunk asked for anew) is told from a new one.
  uint64_t hash = 0xcbf29ce484222325;
  for (uint8_t byte : frame) hash = (hash ^ byte) * 0x100000001b3;
  line_.keep_rate(port_.writer.native_handle(), baud_rate_);
  Result<void> written = co_await write_frame(port_.writer, std::move(frame));
  if (!written) {
    co_await finish(DfuState::Aborted, "a request could not be written to the hand");
    co_return false;
  }
  // The hand cannot answer a request before it has it: the time the update took to send it
  // (its own pauses, a slow write, a logging handler that took its time) is not the hand's.
  if (sent_.insert(hash).second) heard_from_update();
  awaited_ = std::move(awaited);
  co_return true;
}

asio::awaitable<void> UpdateSession::set_state(DfuState state) {
  if (finished_) co_return;
  co_await set_dfu_state(record_, state);
  // Starting, Started, Transfer: each is reached once on the way; going back is no progress.
  if (enum_number(state) > enum_number(furthest_)) {
    furthest_ = state;
    heard_from_update();
  }
}

asio::awaitable<void> UpdateSession::progress(float fraction) {
  if (!finished_) co_await trigger_dfu_progress(record_, fraction);
}

asio::awaitable<bool> UpdateSession::read_image(const serial::UniqueFd& file, uint64_t offset,
                                                std::span<uint8_t> out) {
  auto read = read_exact(file, offset, out);
  if (read) co_return true;
  DVR_ERROR(kOtaTarget, "Error reading ota file at offset {}: {}", offset, read.error().full());
  co_await finish(DfuState::Aborted, fmt::format("the image has no {} bytes at offset {}", out.size(), offset));
  co_return false;
}

asio::awaitable<void> UpdateSession::finish(DfuState final_state, std::string reason) {
  if (finished_) co_return;
  finished_ = true;
  if (final_state == DfuState::Aborted) DVR_ERROR(kOtaTarget, "DFU aborted for slave[{}]: {}", slave_id_, reason);
  ++silence_round_;
  silence_.cancel();
  // Nothing is pending on either half here: finish runs in the read loop's coroutine (or in
  // the start, before the loop exists).
  std::error_code ignored;
  port_.reader.close(ignored);
  port_.writer.close(ignored);
  line_ = serial::LineTurn();  // the line's other clients take their turns again
  co_await set_dfu_state(record_, final_state);
}

void UpdateSession::arm_silence(std::chrono::steady_clock::duration bound) {
  const uint64_t round = ++silence_round_;
  silence_expired_ = false;
  silence_.expires_after(bound);
  silence_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), round](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->silence_round_ != round || self->finished_) return;
    self->silence_expired_ = true;
    std::error_code ignored;
    self->port_.reader.cancel(ignored);
  }));
}

bool UpdateSession::disarm_silence() {
  ++silence_round_;
  silence_.cancel();
  return silence_expired_;
}

asio::awaitable<void> UpdateSession::read_loop(std::shared_ptr<UpdateSession> self,
                                               std::shared_ptr<UpdateRoad> road) {
  co_await read_answers(*self, *road);
  road->ended();
}

asio::awaitable<UpdateSession::Read> UpdateSession::read_within(std::chrono::steady_clock::duration wait,
                                                               std::span<uint8_t> block) {
  Read read;
  if (wait > std::chrono::steady_clock::duration::zero()) {
    arm_silence(wait);
    std::tie(read.ec, read.n) = co_await port_.reader.async_read_some(asio::buffer(block.data(), block.size()), as_tuple(use_awaitable));
    const bool expired = disarm_silence() && read.ec == asio::error::operation_aborted;
    if (!expired) co_return read;
  }
  // The wait ran out (or there was none): what has arrived by now still counts, also when a
  // loaded machine ran the expiry before the read.
  read = Read{};
  read.n = port_.reader.read_some(asio::buffer(block.data(), block.size()), read.ec);
  if (utils::would_block(read.ec)) read = Read{};
  else if (!read.ec && read.n == 0) read.ec = asio::error::eof;
  co_return read;
}

asio::awaitable<void> UpdateSession::read_failed(const std::error_code& ec) {
  if (ec == asio::error::eof) {
    co_await finish(DfuState::Aborted, "the serial port reached its end");
    co_return;
  }
  DVR_ERROR(kOtaTarget, "failed to read from serial port: {}", io_error_text(ec));
  co_await finish(DfuState::Aborted, "the serial port failed");
}

asio::awaitable<bool> UpdateSession::last_look(UpdateRoad& road, std::span<uint8_t> block) {
  const std::chrono::steady_clock::time_point from = silence_from_;
  // A few blocks at most: on a line that never falls quiet the look ends all the same.
  for (int blocks = 0; blocks < 4 && !finished_; ++blocks) {
    Read read = co_await read_within(std::chrono::steady_clock::duration::zero(), block);
    if (read.ec) {
      co_await read_failed(read.ec);
      co_return false;
    }
    if (read.n == 0) break;
    co_await road.consume(block.first(read.n));
  }
  // An answer behind the start of a false one is found once that start is given up; but not
  // where the update moved on during the look: the start it holds may then be the next
  // answer's, whose rest is on its way.
  if (!finished_ && silence_from_ == from && road.holds_unfinished()) co_await road.line_quiet();
  co_return !finished_;
}

asio::awaitable<void> UpdateSession::read_answers(UpdateSession& self, UpdateRoad& road) {
  using Clock = std::chrono::steady_clock;
  std::array<uint8_t, DFU_READ_BLOCK> block;
  while (!self.finished_) {
    const std::chrono::milliseconds silence_limit = dfu_silence_limit();
    const Clock::duration left = self.silence_from_ + silence_limit - Clock::now();
    if (left <= Clock::duration::zero()) {
      // The bound has passed: the hand is silent only if what the line holds now moves the
      // update on no more than what came before. Bytes that come after this look do not count.
      const Clock::time_point from = self.silence_from_;
      if (!co_await self.last_look(road, block)) co_return;
      if (self.silence_from_ != from) continue;
      const double seconds = static_cast<double>(silence_limit.count()) / 1000.0;
      co_await self.finish(DfuState::Aborted, fmt::format("no answer from the hand for {:.1f} s while waiting for {}",
                                                          seconds, self.awaited_));
      co_return;
    }
    // A frame begun and not finished within DFU_FRAME_QUIET never will be (its first byte was
    // a stray one): the road gives it up and looks for answers behind it.
    const bool frame_window = road.holds_unfinished() && DFU_FRAME_QUIET < left;
    Read read = co_await self.read_within(frame_window ? Clock::duration(DFU_FRAME_QUIET) : left, block);
    if (self.finished_) co_return;
    if (read.ec) {
      co_await self.read_failed(read.ec);
      co_return;
    }
    if (read.n > 0) {
      co_await road.consume(std::span<const uint8_t>(block.data(), read.n));
    } else if (frame_window) {
      co_await road.line_quiet();
    }
    // Else the silence bound ran out: the look above decides.
  }
}

}  // namespace ota

std::chrono::milliseconds dfu_silence_limit() {
  return utils::test_limits().dfu_silence.value_or(DFU_SILENCE_LIMIT);
}

std::chrono::milliseconds ota_send_delay() { return utils::test_limits().ota_pause.value_or(OTA_SEND_DELAY); }

FirmwareInfo parse_firmware_info(std::span<const uint8_t, OTA_TRAILER_LEN> t) {
  auto be = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
  };
  return FirmwareInfo{be(0, 0, t[10], t[11]), be(t[16], t[17], t[2], t[3]), be(t[16], t[17], t[18], t[19])};
}

namespace {

// Until the update runs, the slave's state belongs to its start: a start that fails or
// throws on the way puts back the state it found, without a report, so a later start is
// admitted again.
class StartGuard {
 public:
  StartGuard(std::shared_ptr<std::atomic<DfuState>> cell, DfuState before) : cell_(std::move(cell)), before_(before) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (cell_) cell_->store(before_);
  }
  void started() { cell_.reset(); }

 private:
  std::shared_ptr<std::atomic<DfuState>> cell_;
  DfuState before_;
};

}  // namespace

Task<void> start_dfu(CallCtx& ctx, uint8_t slave_id, const std::string& dfu_file_path, uint64_t wait_secs,
                     std::function<void(DfuState)> state_callback, std::function<void(float)> progress_callback) {
  if (dfu_file_path.empty()) co_return fail("file path is empty");
  std::error_code exists_ec;
  if (!std::filesystem::exists(dfu_file_path, exists_ec)) co_return fail("file not exists");
  if (wait_secs > DFU_MAX_WAIT_SECS)
    co_return fail(fmt::format("wait_secs too large: {} (max {})", wait_secs, DFU_MAX_WAIT_SECS));
  const bool v2 = is_modbus_v2();

  SharedHandDevice device = co_await get_or_create_device(slave_id);
  auto entry = co_await device->mutex.async_scoped_lock();
  DfuRecord& record = device->update_record;
  const DfuState before = record.current_state();
  if (!dfu_available(before)) {
    DVR_WARN(kOtaTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", slave_id,
             enum_name(before));
    co_return fail("dfu is not available");
  }
  // The update has the line to itself from its first request to its end, through the call's
  // turn: other clients of the line wait for their turn meanwhile.
  DVR_INFO(kOtaTarget, "start_dfu for slave[{}]", slave_id);
  record.state_callback = std::make_shared<DfuCallback<DfuState>>(std::move(state_callback));
  record.progress_callback = std::make_shared<DfuCallback<float>>(std::move(progress_callback));
  co_await set_dfu_state(record, DfuState::Starting);

  StartGuard guard(record.state, before);
  Result<void> started;
  if (v2)
    started = co_await ota::start_dfu_road(ctx, slave_id, dfu_file_path, record);
  else
    started = co_await ota::start_ota_road(ctx, slave_id, dfu_file_path, wait_secs, record);
  if (started) guard.started();
  co_return started;
}

Task<void> start_dfu_operation(CallPlaces call, uint8_t slave_id, std::string dfu_file_path,
                               uint64_t wait_secs, std::function<void(DfuState)> state_callback,
                               std::function<void(float)> progress_callback) {
  constexpr Operation kStartDfu{kStartDfuLabel, Firmware::Any};
  return run_operation<void>(std::move(call), kStartDfu,
                             [=, path = std::move(dfu_file_path), s = std::move(state_callback),
                              p = std::move(progress_callback)](CallCtx& ctx) mutable {
                               return start_dfu(ctx, slave_id, path, wait_secs, std::move(s), std::move(p));
                             });
}

}  // namespace dvr::zorel
