// The hand's Modbus RTU master on one serial port: slave selection, 50 ms attempts, 3 tries.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/rtu_frame.hpp"
#include "serial/serial_line.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace dvr::modbus {

inline constexpr const char* kLogTarget = "do_vereva_riv::modbus::modbus_ctx";

inline constexpr std::chrono::milliseconds MODBUS_ATTEMPT_TIMEOUT{50};
inline constexpr int MODBUS_MAX_ATTEMPTS = 3;
// Single-register writes to these addresses (enter firmware update, reboot) are sent once:
// the hand may restart before or instead of answering.
inline constexpr uint16_t kEnterOtaAddress = 900;
inline constexpr uint16_t kRebootAddress = 1009;
// Their wait is bounded too, so a silent hand cannot hold the client for ever.
inline constexpr std::chrono::milliseconds kUnretriedWriteTimeout{1000};
// A reply that misses its attempt's deadline may still come, and an RTU read reply names no
// address: a request sent to the same slave while it is on its way would take it for its own.
// So every attempt that ends without its own reply while that reply may still come (a
// time-out; a frame that is not its reply: an echo of another request, a wrong function,
// length or CRC; a port that failed after the request went out) keeps that slave quiet until
// the attempt's own limit and this margin have passed since it was sent: no request to that
// slave goes out before, whatever the outcome of the attempt's own request (a retry that
// succeeded included), and what arrives while a request waits for it is dropped. A retry of
// the same request goes out at once (it may take the late reply for its own: the same
// words) and keeps the slave quiet from its own sending, as its own reply then comes later
// still. A request made once the bound has passed goes out at once.
//
// The bound is the slave's, not the line's: a reply carries the id of the slave that was
// asked, and a whole frame of another slave that comes during an exchange is dropped and the
// exchange reads on (ReplyReader), so the line's other slaves are asked meanwhile, at their
// own pace beside a slave that is silent.
//
// 400 ms past a 50 ms attempt limit is three whole failed requests (nine limits); the
// unretried writes (1000 ms) keep their slave quiet for 1400 ms. A reply later than its bound
// can still pass for the reply to a later request to the same slave: no RTU master can tell.
inline constexpr std::chrono::milliseconds MODBUS_LATE_REPLY_MARGIN{400};
// The bound after an attempt whose limit was `limit`.
constexpr std::chrono::milliseconds late_reply_bound(std::chrono::milliseconds limit) {
  return limit + MODBUS_LATE_REPLY_MARGIN;
}
inline constexpr std::chrono::milliseconds MODBUS_LATE_REPLY_BOUND = late_reply_bound(MODBUS_ATTEMPT_TIMEOUT);

// An attempt's limit covers its bytes' time on the wire besides the hand's own answer: at
// 19200 bit/s a reply of 193 bytes takes 100.5 ms to arrive, twice the 50 ms. So where the
// request and the longest reply it can have take longer on the wire than the limit leaves
// (the limit minus this allowance for the hand's turnaround and a USB adapter's latency, which
// holds received bytes up to 16 ms), the limit is their time on the wire plus the allowance.
inline constexpr std::chrono::milliseconds MODBUS_REPLY_ALLOWANCE{25};
// The time `bytes` take on the wire at `baud_rate`: 10 bits a byte (start, 8 data, stop).
std::chrono::microseconds wire_time(std::size_t bytes, uint32_t baud_rate);
// The limit of one attempt of `request` at `baud_rate` whose limit would be `base` on a fast
// line (MODBUS_ATTEMPT_TIMEOUT, or the unretried writes' 1000 ms): `base`, or the request's and
// its longest reply's time on the wire plus MODBUS_REPLY_ALLOWANCE, rounded up to the
// millisecond, whichever is longer.
std::chrono::milliseconds attempt_limit(const Request& request, uint32_t baud_rate, std::chrono::milliseconds base);

// Slave 0 is the broadcast address: every hand of the line takes a write to it, and none
// answers. Such a write waits until no slave of the line is kept quiet (every hand hears it,
// and one still sending a late reply would collide with it), goes out once within its
// attempt's limit, succeeds once the line's turnaround has passed (the request's time on the
// wire and this much more, whatever arrives meanwhile is dropped), and keeps no slave quiet. A
// read of slave 0 is refused before anything is sent.
inline constexpr uint8_t kBroadcastSlave = 0;
inline constexpr std::chrono::milliseconds MODBUS_BROADCAST_TURNAROUND{5};
inline constexpr const char* kBroadcastText = "slave 0 is the broadcast address, which no hand answers";

// The text of the error a request reports when its job was cancelled; the operation frame
// never shows it to anyone (a cancelled job delivers nothing).
inline constexpr const char* kCancelledText = "operation cancelled";

template <class T>
using Task = asio::awaitable<Result<T>>;

class CallCtx;

// One open port with its RTU client. Register operations take the slave id they address;
// the client switches to it only when it differs from the one addressed last.
//
// Not internally locked: one operation at a time, which the owner guarantees (the shared
// handle's AsyncMutex). Operations run on the caller's executor, which must not run two of
// its handlers at once (a one-thread context, or a strand): the attempt's deadline handler
// runs there too, beside the exchange it ends.
//
// The line: requests are made through a CallCtx only, which pairs the context with its
// call's turn of the line (serial_line.hpp), taken before the call's first request and kept
// to its last reply or time-out, so contexts of this process on one device take turns, in
// the order their calls were made. A request never takes a turn of its own. On a closed port
// a call holds no turn and its requests send nothing: they fail at once, through their
// attempts. A request on an open port without its line's turn is a broken invariant (Panic).
//
// Cancellation (terminal, through the coroutine's cancellation slot) is honoured between
// exchanges and during the wait for a slave's late-reply bound, never in the middle of an
// exchange: an exchange in flight runs to its reply or its deadline, the input is then
// flushed, and the operation ends with kCancelledText. A reply that comes later than that is
// kept from the next request by the late-reply bound.
class ModbusCtx {
 public:
  // `line` is the line of the device `port` is open on (serial::open_device).
  ModbusCtx(std::string port_name, asio::posix::stream_descriptor port, std::shared_ptr<serial::SerialLine> line,
            uint8_t slave_id, uint32_t baud_rate);
  ModbusCtx(ModbusCtx&&) = default;
  ModbusCtx& operator=(ModbusCtx&&) = default;
  ~ModbusCtx();

  const std::string& port_name() const { return port_name_; }
  uint8_t slave_id() const { return slave_id_; }
  bool connected() const { return port_.is_open(); }
  // How many times the client changed its slave since opening.
  uint64_t slave_switches() const { return slave_switches_; }
  // The limit of one attempt, MODBUS_ATTEMPT_TIMEOUT unless changed. Tests that are not about
  // timing widen it, so that a loaded machine's scheduling cannot turn into retries.
  void set_attempt_timeout(std::chrono::milliseconds timeout) { attempt_timeout_ = timeout; }
  std::chrono::milliseconds attempt_timeout() const { return attempt_timeout_; }

  // Disconnects: the port is closed, and every later request fails as a transport error
  // ("disconnected") through its attempts. Closing again does nothing.
  Task<void> close();

  const std::shared_ptr<serial::SerialLine>& line() const { return line_; }

 private:
  friend class CallCtx;
  struct Timeout {};
  using Outcome = std::variant<Reply, ClientError, Timeout>;
  using Clock = std::chrono::steady_clock;

  // The requests, each under `turn`, its call's turn of this context's line (CallCtx).
  Task<void> write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> data,
                                      const serial::LineTurn& turn);
  Task<void> write_single_register_for_slave(uint8_t slave, uint16_t address, uint16_t value,
                                             const serial::LineTurn& turn);
  Task<std::vector<uint16_t>> read_holding_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count,
                                                               const serial::LineTurn& turn);
  Task<uint16_t> read_holding_register_for_slave(uint8_t slave, uint16_t address, const serial::LineTurn& turn);
  Task<std::vector<uint16_t>> read_input_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count,
                                                             const serial::LineTurn& turn);
  Task<uint16_t> read_input_register_for_slave(uint8_t slave, uint16_t address, const serial::LineTurn& turn);

  // The deadline of the attempt in flight: one timer per port, armed for each attempt and
  // cancelled when the attempt ends (so no expiry outlives it to keep a context running).
  // Its expiry cancels the port's pending I/O, which ends the exchange. Shared with the
  // timer's handler, which may run after the context is gone: the handler touches the port
  // only while the attempt it was armed for is still the armed one.
  struct Watchdog {
    explicit Watchdog(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::posix::stream_descriptor* port = nullptr;
    uint64_t armed = 0;  // the attempt in flight; 0 between attempts
    uint64_t attempts = 0;
    bool expired = false;
  };
  // Arms the watchdog for `deadline` and disarms it when the attempt's scope ends.
  class Deadline;
  // A request's cancellation filter: nothing reaches an exchange in flight.
  struct HoldBack;

  void select_slave(uint8_t slave);
  Task<std::vector<uint16_t>> read_registers(Function function, uint16_t address, uint16_t count,
                                             const serial::LineTurn& turn);
  Task<void> write_single_register(uint16_t address, uint16_t value, const serial::LineTurn& turn);
  // The attempt loop shared by every request; `stop_on_exception` is the multiple write's
  // rule (an exception reply ends it at once with the exception's description).
  Task<Reply> request(const Request& request, const std::string& description, bool stop_on_exception,
                      const serial::LineTurn& turn);
  Task<Reply> request_once(const Request& request, const std::string& description, const serial::LineTurn& turn);
  // A request on an open port goes out under its line's turn only (Panic otherwise).
  void check_turn(const serial::LineTurn& turn) const;
  // One attempt under `turn`: the line at this client's rate, its stale input discarded, then
  // the exchange within `limit`.
  asio::awaitable<Outcome> attempt(const Request& request, std::chrono::milliseconds limit,
                                   const serial::LineTurn& turn);
  // Writes the request and reads its reply; ends in Timeout once the watchdog expired, which
  // `deadline` arms anew from the request's sending. `sent` becomes the time the whole request
  // had been written; `stray` is set when a reply of
  // the asked slave and function but of another length came (ReplyReader::wrong_length): it
  // was passed over for a reply of the asked length until the deadline, and is handed on as
  // the reply only where none came.
  asio::awaitable<Outcome> exchange(const Request& request, Deadline& deadline, Clock::time_point& sent,
                                    bool& stray);
  // Writes `request` whole; `sent` becomes the time it was.
  asio::awaitable<std::optional<ClientError>> write_request(const Request& request, Clock::time_point& sent);
  // A write to slave 0: sent once, no answer awaited.
  Task<Reply> broadcast(const Request& request, const std::string& description, const serial::LineTurn& turn);
  // Before a request to `slave` goes out: while that slave is kept quiet for late replies,
  // reads and drops what arrives until it no longer is, or until the request is cancelled
  // (false then).
  asio::awaitable<bool> await_late_reply_bound(uint8_t slave);
  // The same until `until`; `whom` names the slaves waited for in the debug record.
  asio::awaitable<bool> await_quiet(Clock::time_point until, std::string_view whom);

  std::string port_name_;
  asio::posix::stream_descriptor port_;
  std::shared_ptr<Watchdog> watchdog_;
  uint8_t slave_id_;
  uint32_t baud_rate_;
  uint64_t slave_switches_ = 0;
  std::chrono::milliseconds attempt_timeout_ = MODBUS_ATTEMPT_TIMEOUT;
  std::shared_ptr<serial::SerialLine> line_;
};

// The context as one call has it: the context with the call's turn of its line. It is the only
// way to make requests, so every request of a call goes out under the turn the call was given
// and none takes a turn of its own. The turn holds nothing on a port that was closed when the
// call claimed its line: every request then fails at once.
class CallCtx {
 public:
  // `turn` must hold the context's line when its port is open (Panic otherwise).
  CallCtx(ModbusCtx& ctx, serial::LineTurn turn);
  CallCtx(CallCtx&&) noexcept = default;
  CallCtx(const CallCtx&) = delete;
  CallCtx& operator=(const CallCtx&) = delete;

  ModbusCtx& ctx() const { return ctx_; }
  // The call's turn of the line: what a holder beside the context (a firmware update's own
  // port) sets the line with.
  const serial::LineTurn& turn() const { return turn_; }
  // Hands the turn over to a holder that keeps the line beyond the call (a firmware update,
  // once it has closed the context's port). The call makes no request after it.
  serial::LineTurn release_turn() { return std::move(turn_); }

  Task<void> write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> data) {
    return ctx_.write_multiple_registers(slave, address, data, turn_);
  }
  Task<void> write_single_register_for_slave(uint8_t slave, uint16_t address, uint16_t value) {
    return ctx_.write_single_register_for_slave(slave, address, value, turn_);
  }
  Task<void> write_single_bool_for_slave(uint8_t slave, uint16_t address, bool value) {
    return ctx_.write_single_register_for_slave(slave, address, value ? 1 : 0, turn_);
  }
  Task<std::vector<uint16_t>> read_holding_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count) {
    return ctx_.read_holding_registers_for_slave(slave, address, count, turn_);
  }
  Task<uint16_t> read_holding_register_for_slave(uint8_t slave, uint16_t address) {
    return ctx_.read_holding_register_for_slave(slave, address, turn_);
  }
  Task<bool> read_holding_bool_for_slave(uint8_t slave, uint16_t address);
  Task<std::vector<uint16_t>> read_input_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count) {
    return ctx_.read_input_registers_for_slave(slave, address, count, turn_);
  }
  Task<uint16_t> read_input_register_for_slave(uint8_t slave, uint16_t address) {
    return ctx_.read_input_register_for_slave(slave, address, turn_);
  }

 private:
  ModbusCtx& ctx_;
  serial::LineTurn turn_;
};

// Opens `port_name` (8N1, no flow control, DTR, shared access) at `baud_rate` and attaches
// the RTU client for `slave_id`. Synchronous; the port is registered with `executor`, whose
// I/O service then serves every exchange of the context.
Result<ModbusCtx> open_modbus_ctx(const asio::any_io_executor& executor, const std::string& port_name,
                                  uint32_t baud_rate, uint8_t slave_id);

// The client's context behind its fair asynchronous mutex; held by the client object and by
// each running job, and closed with the last of them.
struct ModbusCtxCell {
  explicit ModbusCtxCell(ModbusCtx context) : ctx(std::move(context)) {}
  utils::AsyncMutex mutex;
  ModbusCtx ctx;
  // Makes a call's two places one step (CallPlaces); held for nothing else.
  std::mutex places_mutex;
};

// A handle on a client's context: the client object and each of its running jobs hold one.
using SharedModbusCtx = std::shared_ptr<ModbusCtxCell>;

// The places in line of one call, made where the call is made and handed to its operation,
// which claims them (zorel/operation.hpp).
//
// Why places: the bridge runtime's workers pick up jobs in any order, so a job that asked
// for the client, or for its line, only once it ran could overtake a job called before it,
// also a job of another client of the same line. So a call takes its places when it is made,
// on the caller's thread: one in the client's mutex and one in its line's turn, both in one
// step that no other call of the client interleaves with (calls from several threads too).
// As every call takes its two places together and its operation claims them in that order,
// the client's line and the serial line agree on who comes first, and no operation waits for
// one that waits for it. An operation never waits for a place it did not take at its call.
class CallPlaces {
 public:
  // A call that may send: places in the client's mutex and in the line's turn, taken now.
  explicit CallPlaces(SharedModbusCtx shared);
  // A close, which sends nothing: a place in the client's mutex only, taken now.
  static CallPlaces for_close(SharedModbusCtx shared);
  CallPlaces(CallPlaces&&) noexcept = default;
  CallPlaces& operator=(CallPlaces&&) = delete;

  ModbusCtx& ctx() const { return shared_->ctx; }

  // Waits at the call's place for the client's mutex. A cancelled wait gives a guard that
  // owns nothing.
  asio::awaitable<utils::AsyncMutex::Guard> claim_client();
  // Then, under the client's mutex, waits at the call's place for the line's turn. On a
  // closed port (or for a close) the place is given up at once and the turn holds nothing:
  // nothing goes out. Nothing at all when the wait was cancelled.
  asio::awaitable<std::optional<serial::LineTurn>> claim_line();

 private:
  CallPlaces(SharedModbusCtx shared, bool line);

  SharedModbusCtx shared_;  // (declared first: the mutexes outlive the places)
  std::shared_ptr<serial::SerialLine> line_;
  utils::AsyncMutex::Place client_;
  utils::AsyncMutex::Place turn_;
};

SharedModbusCtx make_shared_modbus_ctx(ModbusCtx ctx);

}  // namespace dvr::modbus
