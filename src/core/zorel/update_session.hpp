// A running firmware update: the session that owns the reopened port, reads the hand's
// answers, bounds the hand's silence and ends the update exactly once; the two roads plug
// their answer handling into it. Internal to the firmware update.
//
// Threads: everything a session does after its start runs on its own strand, in one
// coroutine (the read loop, which calls the road for each block read). Before that, the start
// sends the first request on its own executor while nothing else uses the session. So the
// port halves, the timer and the record need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "serial/serial_line.hpp"
#include "serial/serial_port.hpp"
#include "serial/serial_stream.hpp"
#include "zorel/device.hpp"
#include "zorel/operation.hpp"

namespace dvr::zorel::ota {

// ---- the image file ----

struct LoadedImage {
  serial::UniqueFd file;
  uint64_t size = 0;
};

// Opens the image and takes its size ("load_dfu_file, file_size: {}"). Anything but a regular
// file fails with the system's text ("Error opening ota file: {}").
Result<LoadedImage> open_image(const std::string& path);
// Checks the size against [min_size, max_size]: "File size too small", "File size too large".
Result<void> check_image_size(const LoadedImage& image, uint64_t min_size, uint64_t max_size);
// Reads exactly `out.size()` bytes at `offset`.
Result<void> read_exact(const serial::UniqueFd& file, uint64_t offset, std::span<uint8_t> out);

// ---- the port ----

// Writes one whole frame; a hand that takes no byte for the write stall limit fails it. A
// failure is logged ("Failed to write to serial port: {}") and returned.
asio::awaitable<Result<void>> write_frame(asio::posix::stream_descriptor& port, std::vector<uint8_t> bytes);

// Counts the complete answers in each block read, the blocks given in read order.
using AnswerCounter = std::function<std::size_t(std::span<const uint8_t>)>;

// A failed start's last words: writes `frames` (write failures are logged and passed over),
// then reads and drops what the hand answers before the port is closed, so that a hand that
// answers late does not leave its answers for the port's next user, whose first request
// would take them for its reply. Reads until `answers` complete answers have come, or the
// line has been quiet for DFU_ANSWER_WINDOW, at most DFU_ANSWER_LIMIT in all.
// The frames go out at `baud_rate`, under the call's `turn` of the line.
asio::awaitable<void> send_last_frames(serial::SerialHalves& port, const serial::LineTurn& turn, uint32_t baud_rate,
                                       std::vector<std::vector<uint8_t>> frames, std::size_t answers,
                                       const AnswerCounter& count);

// Puts the hand into its update mode (register 900, written under the call's turn of the
// line), closes the context's port, waits `wait_secs` when given, and reopens the port; under
// that turn it then sets the line to `baud_rate` and discards what the device held, so the
// update starts afresh. A reopen that fails says that the hand may wait in its update mode.
Task<serial::SerialHalves> reopen_for_update(CallCtx& ctx, uint8_t slave_id,
                                             uint32_t baud_rate, std::optional<uint64_t> wait_secs);

// ---- the session ----

// What a road does with the bytes read from the hand: called on the session's strand, one
// call at a time, in read order, until the session has finished.
struct UpdateRoad {
  virtual ~UpdateRoad() = default;
  virtual asio::awaitable<void> consume(std::span<const uint8_t> bytes) = 0;
  // Whether the road holds the start of an answer whose rest has not come yet.
  virtual bool holds_unfinished() const { return false; }
  // The line has been quiet for DFU_FRAME_QUIET while the road held an unfinished answer:
  // its rest will not come. Called like consume.
  virtual asio::awaitable<void> line_quiet() { co_return; }
  // The read loop has ended (the update has finished): the road logs what it kept back.
  virtual void ended() {}
};

class UpdateSession : public std::enable_shared_from_this<UpdateSession> {
 public:
  // Takes over the reopened port and the line's turn, both held until the update ends; each
  // request goes out at `baud_rate`. `record` is the slave's record (its state cell shared).
  UpdateSession(const asio::any_io_executor& executor, serial::SerialHalves port, serial::LineTurn line,
                uint32_t baud_rate, const DfuRecord& record, uint8_t slave_id);

  uint8_t slave_id() const { return slave_id_; }
  DfuRecord& record() { return record_; }
  bool finished() const { return finished_; }

  // Sends the first request and, unless that already ended the update, leaves the read loop
  // running on the session's strand with `road` until the update ends.
  static asio::awaitable<void> launch(std::shared_ptr<UpdateSession> self, std::shared_ptr<UpdateRoad> road,
                                      std::vector<uint8_t> first_request, std::string awaited);

  // Writes one request, the line at the update's rate first (another client of the line may
  // have been opened at another meanwhile); `awaited` names the answer it asks for (the silence
  // record shows it). A failed write ends the update as Aborted; returns whether the update
  // goes on.
  asio::awaitable<bool> send(std::vector<uint8_t> frame, std::string awaited);
  // State changes and progress reports of a running update; nothing once it has finished.
  asio::awaitable<void> set_state(DfuState state);
  asio::awaitable<void> progress(float fraction);
  // Reads `out.size()` image bytes at `offset`. A failure is logged ("Error reading ota file
  // at offset N: ") and ends the update as Aborted: nothing may be sent in their place.
  asio::awaitable<bool> read_image(const serial::UniqueFd& file, uint64_t offset, std::span<uint8_t> out);

  // The one end of an update, whatever ends it: Completed, or Aborted with `reason` (logged
  // at error). Stops the reader and the timer, closes both port halves and gives the line's
  // turn back first, so whoever hears of the end can use the line and gets every byte the
  // hand sends; then stores
  // and reports the final state, the update's last write to the slave's state. Later
  // calls do nothing.
  asio::awaitable<void> finish(DfuState final_state, std::string reason = {});

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<UpdateSession> self, std::shared_ptr<UpdateRoad> road);
  static asio::awaitable<void> read_answers(UpdateSession& self, UpdateRoad& road);
  // One read of the hand's bytes, waiting at most `wait`: the bytes read (none once the wait
  // ran out with nothing there, bytes that came with the expiry included), or the read's
  // error.
  struct Read {
    std::error_code ec;
    std::size_t n = 0;
  };
  asio::awaitable<Read> read_within(std::chrono::steady_clock::duration wait, std::span<uint8_t> block);
  // Reads what the port holds now, without waiting, into the road (at most a few blocks: a
  // line that babbles ends the look too), then gives up an answer left unfinished unless the
  // update moved on meanwhile. False when the port failed or the update finished.
  asio::awaitable<bool> last_look(UpdateRoad& road, std::span<uint8_t> block);
  // The silence bound counts from now: a request went out, or the road acted on an answer.
  void heard_from_update() { silence_from_ = std::chrono::steady_clock::now(); }
  // Bounds the read the loop waits in; the expiry cancels that read.
  void arm_silence(std::chrono::steady_clock::duration bound);
  bool disarm_silence();  // whether the bound expired during the read
  // Ends the update for the read's error (the port reached its end or failed).
  asio::awaitable<void> read_failed(const std::error_code& ec);

  asio::strand<asio::any_io_executor> strand_;
  serial::SerialHalves port_;
  serial::LineTurn line_;
  uint32_t baud_rate_;
  DfuRecord record_;
  uint8_t slave_id_;
  bool finished_ = false;
  std::string awaited_;
  asio::steady_timer silence_;
  // The silence bound counts from here: the last time the update moved on, by a request it
  // had not sent before or a state it had not reached before (an answer acted on by a request
  // counts from the request; one that ends the update ends the bound). Stray bytes, answers the
  // road only logs (a repeated status, a refusal the road waits on) and answers that make it
  // repeat itself (a hand that keeps asking for the same chunk, or starts over) restart
  // nothing: a hand that moves nothing on cannot hold the update, and with it the line, for
  // ever, however it keeps talking.
  std::chrono::steady_clock::time_point silence_from_{};
  std::unordered_set<uint64_t> sent_;  // the requests sent so far, by a hash of their bytes
  DfuState furthest_;                   // the furthest state reached so far
  uint64_t silence_round_ = 0;  // tells a stale expiry from the current one
  bool silence_expired_ = false;
};

// The roads' starts, entered with the slave's state recorded as Starting and the line held
// by the call: each reopens the port, loads its image, and launches its session with the
// first request, handing the call's turn of the line over to it. A failed load still sends
// that road's frames for it, then closes the port and fails (the call gives the line back).
Task<void> start_dfu_road(CallCtx& ctx, uint8_t slave_id, const std::string& path, const DfuRecord& record);
Task<void> start_ota_road(CallCtx& ctx, uint8_t slave_id, const std::string& path, uint64_t wait_secs,
                          const DfuRecord& record);

}  // namespace dvr::zorel::ota
