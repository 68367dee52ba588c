// The hand's Modbus RTU master on one serial port: slave selection, 50 ms attempts, 3 tries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
// A reply that misses its attempt's deadline still arrives, and an RTU read reply names no
// address: the next request would take it for its own. So after a request in which an
// attempt timed out, the next request goes out only once the line has been quiet this long,
// and what arrives meanwhile is dropped. The window is twice a whole failed request (its
// attempts' limits back to back, 150 ms): the late replies to a request's attempts come an
// attempt's limit apart, so once the first of them is seen the rest follow within the
// window, and the first is seen if it comes within the window of the failed request's end,
// that is up to nine attempt limits (450 ms) after the request's first attempt went out. A
// reply later than that cannot be told apart from the next request's.
inline constexpr std::chrono::milliseconds MODBUS_QUIET_WINDOW = 2 * MODBUS_MAX_ATTEMPTS * MODBUS_ATTEMPT_TIMEOUT;
// A line that never falls quiet (a peer that keeps talking) holds the client no longer than
// this; the request then goes out, and its own checks judge what it reads.
inline constexpr std::chrono::milliseconds kQuietWaitLimit{1000};

// The text of the error a request reports when its job was cancelled; the operation frame
// never shows it to anyone (a cancelled job delivers nothing).
inline constexpr const char* kCancelledText = "operation cancelled";

template <class T>
using Task = asio::awaitable<Result<T>>;

// One open port with its RTU client. Register operations take the slave id they address;
// the client switches to it only when it differs from the one addressed last.
//
// Not internally locked: one operation at a time, which the owner guarantees (the shared
// handle's AsyncMutex). Operations run on the caller's executor, which must not run two of
// its handlers at once (a one-thread context, or a strand): the attempt's deadline handler
// runs there too, beside the exchange it ends.
//
// The line: every request takes its line's turn (serial_line.hpp) before it sends, and
// keeps it through its attempts to its last reply or time-out, so contexts of this process
// on one device take turns, in the order they asked. A caller that holds the turn across
// several requests and beyond them (an operation, a firmware update) passes it to each
// request it makes.
// A request on a closed port sends nothing, so it takes no turn: it fails at once, through
// its attempts. Lock order: the owner's mutex, then the line's turn; nothing that holds a
// turn waits for a context's owner.
//
// Cancellation (terminal, through the coroutine's cancellation slot) is honoured between
// exchanges, never in the middle of one: an exchange in flight runs to its reply or its
// deadline, the input is then flushed, and the operation ends with kCancelledText. A reply
// that comes later than that is kept from the next request by the quiet window.
class ModbusCtx {
 public:
  ModbusCtx(std::string port_name, asio::posix::stream_descriptor port, uint8_t slave_id);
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
  // Test-only: the quiet window, MODBUS_QUIET_WINDOW unless changed. A test of a line that
  // keeps talking widens it, so that a loaded machine's late wake-up of its talker cannot
  // pass for a quiet line.
  void set_quiet_window_for_tests(std::chrono::milliseconds window) { quiet_window_ = window; }

  Task<void> write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> data);
  Task<void> write_single_register_for_slave(uint8_t slave, uint16_t address, uint16_t value);
  // The same under a turn of this context's line that the caller holds (see hold_line).
  Task<void> write_single_register_for_slave(uint8_t slave, uint16_t address, uint16_t value,
                                             const serial::LineTurn& held);
  Task<void> write_single_bool_for_slave(uint8_t slave, uint16_t address, bool value);
  Task<std::vector<uint16_t>> read_holding_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count);
  Task<uint16_t> read_holding_register_for_slave(uint8_t slave, uint16_t address);
  Task<bool> read_holding_bool_for_slave(uint8_t slave, uint16_t address);
  Task<std::vector<uint16_t>> read_input_registers_for_slave(uint8_t slave, uint16_t address, uint16_t count);
  Task<uint16_t> read_input_register_for_slave(uint8_t slave, uint16_t address);

  // Disconnects: the port is closed, and every later request fails as a transport error
  // ("disconnected") through its attempts. Closing again does nothing.
  Task<void> close();

  // Waits for the turn of this context's line, for a caller that keeps it across several
  // requests and beyond them (a firmware update holds it for its whole run) and passes it to
  // the requests it makes: the running operation's turn when it holds one. Cancellable: a
  // cancelled wait gives a turn that holds nothing.
  asio::awaitable<serial::LineTurn> hold_line();
  // The turn of this context's line that the running operation holds from its first request
  // to its last (given by the operation frame, taken back when the operation ends): its
  // requests use it rather than taking turns of their own.
  void begin_operation_turn(serial::LineTurn turn) { operation_turn_ = std::move(turn); }
  void end_operation_turn() { operation_turn_ = serial::LineTurn(); }
  const std::shared_ptr<serial::SerialLine>& line() const { return line_; }

 private:
  struct Timeout {};
  using Outcome = std::variant<Reply, ClientError, Timeout>;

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

  void select_slave(uint8_t slave);
  Task<std::vector<uint16_t>> read_registers(Function function, uint16_t address, uint16_t count);
  Task<void> write_single_register(uint16_t address, uint16_t value, const serial::LineTurn* held);
  // The attempt loop shared by every request; `stop_on_exception` is the multiple write's
  // rule (an exception reply ends it at once with the exception's description). `held` is a
  // turn of the line the caller holds, or null.
  Task<Reply> request(const Request& request, const std::string& description, bool stop_on_exception,
                      const serial::LineTurn* held = nullptr);
  Task<Reply> request_once(const Request& request, const std::string& description, const serial::LineTurn* held);
  asio::awaitable<Outcome> attempt(const Request& request, std::chrono::milliseconds deadline);
  // Writes the request and reads its reply; ends in Timeout once the watchdog expired.
  asio::awaitable<Outcome> exchange(const Request& request);
  // Reads and drops input until the line has been quiet for the quiet window (at most
  // kQuietWaitLimit), then clears the line's late_reply_possible.
  asio::awaitable<void> await_quiet_line();
  // Makes the line the request's own before it sends: the turn `held` when it is this
  // line's, else a turn of its own in `own`; none on a closed port, where the request sends
  // nothing. False when the wait for the turn was cancelled.
  asio::awaitable<bool> take_line(const serial::LineTurn* held, std::optional<serial::LineTurn>& own);

  std::string port_name_;
  asio::posix::stream_descriptor port_;
  std::shared_ptr<Watchdog> watchdog_;
  uint8_t slave_id_;
  uint64_t slave_switches_ = 0;
  std::chrono::milliseconds attempt_timeout_ = MODBUS_ATTEMPT_TIMEOUT;
  std::chrono::milliseconds quiet_window_ = MODBUS_QUIET_WINDOW;
  std::shared_ptr<serial::SerialLine> line_;
  serial::LineTurn operation_turn_;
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
  // Makes a call's two places one step (SharedModbusCtx::for_call); held for nothing else.
  std::mutex places_mutex;
};

// A handle on a client's context (the client object and each of its running jobs hold one),
// and the places in line of one call.
//
// Why places: the bridge runtime's workers pick up jobs in any order, so a job that asked
// for the client, or for its line, only once it ran could overtake a job called before it,
// also a job of another client of the same line. So a call takes its places when it is made,
// on the caller's thread: one in the client's mutex and one in its line's turn, both in one
// step that no other call of the client interleaves with (calls from several threads too). Its operation claims them when it runs (zorel/operation.hpp). As every operation
// takes its two places together, the client's line and the serial line agree on who comes
// first, and no operation waits for one that waits for it.
class SharedModbusCtx {
 public:
  SharedModbusCtx() = default;
  // A handle with no places: its operation takes them when it starts.
  SharedModbusCtx(std::shared_ptr<ModbusCtxCell> cell) : cell_(std::move(cell)) {}  // NOLINT(google-explicit-constructor)

  ModbusCtxCell* operator->() const { return cell_.get(); }
  ModbusCtxCell& operator*() const { return *cell_; }
  explicit operator bool() const { return cell_ != nullptr; }

  // A handle of the same context for one call, holding the call's places, taken now: in the
  // client's mutex, and in the line's turn unless the call sends nothing (`line` false: a
  // close).
  SharedModbusCtx for_call(bool line = true) const;
  bool holds_places() const { return places_ != nullptr; }
  // Waits at this handle's place for the client's mutex (taking its places now when it has
  // none). A cancelled wait gives a guard that owns nothing.
  asio::awaitable<utils::AsyncMutex::Guard> claim_client();
  // Then waits at its place for the line's turn: a turn that holds nothing on a closed port,
  // which sends nothing; nothing at all when the wait was cancelled.
  asio::awaitable<std::optional<serial::LineTurn>> claim_line();

 private:
  struct Places {
    std::shared_ptr<serial::SerialLine> line;  // (declared first: outlives its place)
    utils::AsyncMutex::Place client;
    utils::AsyncMutex::Place turn;
  };
  std::shared_ptr<ModbusCtxCell> cell_;
  // Shared by the copies of one call's handle; claimed once.
  std::shared_ptr<Places> places_;
};

SharedModbusCtx make_shared_modbus_ctx(ModbusCtx ctx);

}  // namespace dvr::modbus
