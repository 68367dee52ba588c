// The RTU master's request policy: slave selection, per-attempt deadline, retries, warnings.
#include "modbus/modbus_ctx.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "serial/quiet_line.hpp"
#include "serial/serial_port.hpp"
#include "utils/log.hpp"
#include "utils/test_knob.hpp"
#include "utils/whole_write.hpp"

namespace dvr::modbus {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);


asio::awaitable<bool> cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string quoted(const std::string& text) { return fmt::format("\"{}\"", text); }

}  // namespace

std::chrono::microseconds wire_time(std::size_t bytes, uint32_t baud_rate) {
  if (baud_rate == 0) return std::chrono::microseconds::zero();
  // Rounded up: a limit must not fall short of the bytes' time.
  const uint64_t bits = 10 * uint64_t{bytes};
  return std::chrono::microseconds((bits * 1'000'000 + baud_rate - 1) / baud_rate);
}

std::chrono::milliseconds attempt_limit(const Request& request, uint32_t baud_rate, std::chrono::milliseconds base) {
  const std::size_t bytes = encode_request(request).size() + longest_reply(request);
  const auto needed =
      std::chrono::ceil<std::chrono::milliseconds>(wire_time(bytes, baud_rate) + MODBUS_REPLY_ALLOWANCE);
  return std::max(base, needed);
}

ModbusCtx::ModbusCtx(std::string port_name, asio::posix::stream_descriptor port,
                     std::shared_ptr<serial::SerialLine> line, uint8_t slave_id, uint32_t baud_rate)
    : port_name_(std::move(port_name)),
      port_(std::move(port)),
      watchdog_(std::make_shared<Watchdog>(port_.get_executor())),
      slave_id_(slave_id),
      baud_rate_(baud_rate),
      line_(line ? std::move(line) : std::make_shared<serial::SerialLine>()) {
  // Direct reads and writes report "would block" instead of waiting: the exchange then waits
  // through the reactor, never in the thread. (The descriptor is non-blocking already.)
  std::error_code ignored;
  if (port_.is_open()) port_.non_blocking(true, ignored);
}

ModbusCtx::~ModbusCtx() = default;

void ModbusCtx::select_slave(uint8_t slave) {
  if (slave == slave_id_) return;
  slave_id_ = slave;
  ++slave_switches_;
}

// Keeps a cancellation request recorded in the coroutine's state without passing it on to an
// exchange in flight, which must end by its reply or its deadline. Between exchanges it passes
// on: the wait for a slave's bound, before anything is sent, ends at once.
struct ModbusCtx::HoldBack {
  const Watchdog* watchdog;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const noexcept {
    return watchdog->armed != 0 ? asio::cancellation_type::none : type;
  }
};

class ModbusCtx::Deadline {
 public:
  // `executor` is the attempt's own: the expiry runs beside the exchange, never during it.
  Deadline(const std::shared_ptr<Watchdog>& watchdog, asio::posix::stream_descriptor& port,
           const asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : watchdog_(*watchdog), shared_(watchdog), executor_(executor), limit_(limit) {
    watchdog_.port = &port;
    arm(Clock::now() + limit);
  }
  ~Deadline() {
    watchdog_.armed = 0;
    watchdog_.timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The request has gone out whole at `sent`: the limit runs from then. The hand cannot answer
  // earlier, and a thread held up between arming and sending (a loaded machine) must not eat
  // into the hand's time. A limit that ran out while the request went out stays run out.
  void sent_at(Clock::time_point sent) {
    if (!watchdog_.expired) arm(sent + limit_);
  }

 private:
  // A new id each time: an expiry of the earlier arming already queued ends nothing.
  void arm(Clock::time_point at) {
    watchdog_.armed = ++watchdog_.attempts;
    watchdog_.expired = false;
    watchdog_.timer.expires_at(at);
    watchdog_.timer.async_wait(asio::bind_executor(executor_, [w = shared_, id = watchdog_.armed](std::error_code ec) {
      if (ec || w->armed != id) return;  // disarmed or armed anew: the attempt moved on first
      w->expired = true;
      asio::error_code ignored;
      w->port->cancel(ignored);
    }));
  }

  Watchdog& watchdog_;
  std::shared_ptr<Watchdog> shared_;
  asio::any_io_executor executor_;
  std::chrono::milliseconds limit_;
};

asio::awaitable<std::optional<ClientError>> ModbusCtx::write_request(const Request& request,
                                                                    Clock::time_point& sent_at) {
  // A request fits the port's output buffer: it goes out directly, and through the reactor
  // only when the buffer is full.
  const std::vector<uint8_t> bytes = encode_request(request);
  std::error_code ec;
  std::size_t sent = port_.write_some(asio::buffer(bytes), ec);
  if (utils::would_block(ec)) ec.clear();
  if (!ec && sent < bytes.size())
    std::tie(ec, std::ignore) =
        co_await asio::async_write(port_, asio::buffer(bytes.data() + sent, bytes.size() - sent), use_tuple);
  if (ec) {
    if (ec == asio::error::eof) co_return ClientError{ClientError::Kind::Transport, "end of stream"};
    co_return ClientError{ClientError::Kind::Transport, ec.message()};
  }
  // Stamped once the whole request is out: a reply's lateness runs from no earlier.
  sent_at = Clock::now();
  co_return std::nullopt;
}

asio::awaitable<ModbusCtx::Outcome> ModbusCtx::exchange(const Request& request, Deadline& deadline,
                                                        Clock::time_point& sent_at, bool& stray) {
  const Watchdog& watchdog = *watchdog_;
  if (auto failed = co_await write_request(request, sent_at)) {
    // An operation cancelled by the deadline is the attempt's timeout, not a port failure.
    if (watchdog.expired) co_return Timeout{};
    co_return std::move(*failed);
  }
  deadline.sent_at(sent_at);

  ReplyReader reader(request);
  // The first reply of the asked slave and function whose length was not the asked one: the
  // reply handed on where none of the asked length comes before the deadline.
  std::optional<ReplyReader> passed_over;
  auto ended = [&]() -> Outcome {
    if (!passed_over) return Timeout{};
    auto finished = passed_over->finish();
    if (auto* reply = std::get_if<Reply>(&finished)) return std::move(*reply);
    return std::get<ClientError>(std::move(finished));
  };
  auto transport = [&](const std::error_code& ec) -> Outcome {
    if (watchdog.expired) return ended();
    if (ec == asio::error::eof) return ClientError{ClientError::Kind::Transport, "end of stream"};
    return ClientError{ClientError::Kind::Transport, ec.message()};
  };
  // The longest reply: slave, function, byte count, 255 data bytes, CRC.
  std::array<uint8_t, 260> chunk{};
  bool replying = false;  // a first piece has come: the rest is usually there already
  for (;;) {
    while (std::size_t want = reader.missing()) {
      const std::size_t ask = std::min(want, chunk.size());
      std::error_code ec;
      std::size_t n = 0;
      // Read directly what is there once a piece has come, and once the deadline has passed: a
      // reply that arrived in time counts, also when a loaded machine runs the deadline's
      // handler before the read's.
      if (replying || watchdog.expired) {
        n = port_.read_some(asio::buffer(chunk.data(), ask), ec);
        if (utils::would_block(ec)) ec.clear();
      }
      if (!ec && n == 0) {
        if (watchdog.expired) co_return ended();
        std::tie(ec, n) = co_await port_.async_read_some(asio::buffer(chunk.data(), ask), use_tuple);
        // Cancelled by the deadline: what has arrived meanwhile is read above, then it times out.
        if (ec == asio::error::operation_aborted && watchdog.expired) continue;
        if (!ec && n == 0) ec = asio::error::eof;
      }
      if (ec) co_return transport(ec);
      replying = true;
      reader.feed(std::span<const uint8_t>(chunk.data(), n));
    }
    if (reader.another_slaves_frame()) {
      // Another slave's reply to a request of its own (a late one): never this request's. The
      // reply to this request may still come behind it, until the deadline.
      DVR_DEBUG(kLogTarget, "dropped a frame of {} bytes from slave {} while waiting for slave {}",
                reader.frame_size(), reader.frame_slave(), request.slave);
    } else if (reader.wrong_length()) {
      // The asked slave's reply to another request (a copy of an earlier answer, say): the
      // words of another read. This request's reply may still come behind it.
      DVR_DEBUG(kLogTarget, "passed over a reply of {} bytes from slave {}: {} registers were asked for",
                reader.frame_size(), reader.frame_slave(), request.quantity);
      stray = true;
      if (!passed_over) passed_over.emplace(reader);
    } else {
      break;
    }
    reader.restart();
    replying = false;
  }
  auto finished = reader.finish();
  if (auto* reply = std::get_if<Reply>(&finished)) co_return std::move(*reply);
  co_return std::get<ClientError>(std::move(finished));
}

asio::awaitable<ModbusCtx::Outcome> ModbusCtx::attempt(const Request& request, std::chrono::milliseconds limit,
                                                       const serial::LineTurn& turn) {
  if (!port_.is_open()) co_return ClientError{ClientError::Kind::Transport, "disconnected"};
  // The line is this client's now: at its own bit rate, which another client of the line or
  // an update may have changed, and without the input left over (a late reply to an earlier,
  // abandoned attempt must not pass for this one's).
  turn.keep_rate(port_.native_handle(), baud_rate_);
  turn.discard_input(port_.native_handle());
  Deadline armed(watchdog_, port_, co_await asio::this_coro::executor, limit);
  Clock::time_point sent{};
  bool stray = false;
  Outcome outcome = co_await exchange(request, armed, sent, stray);
  // An attempt that ended without its own reply after its request went out (a time-out, a
  // frame that was not its reply, a port that failed) may still get that reply later; so may
  // an attempt that met its slave's reply to another request (the reply to this one may come
  // behind it), and an attempt sent while its slave was kept quiet for an earlier one, whose
  // late reply it may have taken for its own. Each keeps the slave quiet until the bound from
  // its own sending.
  serial::QuietBounds& quiet = *line_->quiet;
  if (sent != Clock::time_point{} &&
      (!std::holds_alternative<Reply>(outcome) || stray || sent < quiet.until(request.slave)))
    quiet.extend(request.slave, sent + late_reply_bound(limit));
  co_return outcome;
}

asio::awaitable<bool> ModbusCtx::await_late_reply_bound(uint8_t slave) {
  co_return co_await await_quiet(line_->quiet->until(slave), fmt::format("slave {}", slave));
}

asio::awaitable<bool> ModbusCtx::await_quiet(Clock::time_point until, std::string_view whom) {
  if (!port_.is_open() || Clock::now() >= until) co_return true;
  // Nothing has been sent yet: a cancellation ends the wait at once (HoldBack passes it on),
  // and the line passes on, so a call queued behind need not wait out this slave's bound.
  const std::size_t dropped = co_await serial::drop_input_until(port_, until);
  const bool cancelled = co_await cancel_requested();
  DVR_DEBUG(kLogTarget, "waited for {} to fall quiet after an unanswered attempt, dropped {} bytes", whom, dropped);
  co_return !cancelled;
}

void ModbusCtx::check_turn(const serial::LineTurn& turn) const {
  if (port_.is_open() && !turn.holds(*line_))
    panic(fmt::format("a request on {} without its line's turn", port_name_));
}

Task<Reply> ModbusCtx::request(const Request& req, const std::string& description, bool stop_on_exception,
                               const serial::LineTurn& turn) {
  check_turn(turn);
  if (req.slave == kBroadcastSlave) co_return co_await broadcast(req, description, turn);
  if (co_await cancel_requested()) co_return fail(kCancelledText);
  const bool throw_flag = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // From here on the request runs to its end: a cancellation is seen between exchanges (and
  // during the wait for its slave's bound).
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(), HoldBack{watchdog_.get()});
  Result<Reply> result = fail(kCancelledText);
  const bool waited = co_await await_late_reply_bound(req.slave);
  bool cancelled = !waited;
  if (!cancelled) cancelled = co_await cancel_requested();
  const std::chrono::milliseconds limit = attempt_limit(req, baud_rate_, attempt_timeout_);
  for (int n = 0; !cancelled && n < MODBUS_MAX_ATTEMPTS; ++n) {
    Outcome outcome = co_await attempt(req, limit, turn);
    bool done = false;
    if (auto* reply = std::get_if<Reply>(&outcome)) {
      if (auto* ex = std::get_if<ExceptionReply>(reply)) {
        DVR_WARN(kLogTarget, "{} failed with exception: {}, retry {}/{}", description, exception_name(ex->code), n,
                 MODBUS_MAX_ATTEMPTS);
        if (stop_on_exception) {
          result = fail(std::string(exception_description(ex->code)));
          done = true;
        }
      } else {
        result = std::move(*reply);
        done = true;
      }
    } else if (auto* err = std::get_if<ClientError>(&outcome)) {
      DVR_WARN(kLogTarget, "{} failed: {}, retry {}/{}", description, err->debug(), n, MODBUS_MAX_ATTEMPTS);
    } else {
      DVR_WARN(kLogTarget, "{} timeout, retry {}/{}", description, n, MODBUS_MAX_ATTEMPTS);
    }
    // A cancelled operation delivers nothing, whatever its last exchange brought.
    if (co_await cancel_requested()) {
      cancelled = true;
      break;
    }
    if (done) break;
    if (n + 1 == MODBUS_MAX_ATTEMPTS)
      result = fail(fmt::format("{} failed after {} attempts", description, MODBUS_MAX_ATTEMPTS));
  }

  if (cancelled) {
    // The exchange in flight has ended; whatever it left in the input goes now, before the
    // next holder of the client can read it. The coroutine stays cancelled.
    if (port_.is_open()) turn.discard_input(port_.native_handle());
    co_return fail(kCancelledText);
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(throw_flag);
  co_return result;
}

Task<Reply> ModbusCtx::request_once(const Request& req, const std::string& description,
                                    const serial::LineTurn& turn) {
  check_turn(turn);
  if (req.slave == kBroadcastSlave) co_return co_await broadcast(req, description, turn);
  if (co_await cancel_requested()) co_return fail(kCancelledText);
  const bool throw_flag = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(), HoldBack{watchdog_.get()});
  const bool waited = co_await await_late_reply_bound(req.slave);
  if (!waited) co_return fail(kCancelledText);
  if (co_await cancel_requested()) co_return fail(kCancelledText);

  const std::chrono::milliseconds limit = attempt_limit(req, baud_rate_, kUnretriedWriteTimeout);
  Outcome outcome = co_await attempt(req, limit, turn);
  if (co_await cancel_requested()) {
    if (port_.is_open()) turn.discard_input(port_.native_handle());
    co_return fail(kCancelledText);
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(throw_flag);

  // The hand may answer with an exception while it restarts: that is success too.
  if (auto* reply = std::get_if<Reply>(&outcome)) co_return std::move(*reply);
  if (auto* err = std::get_if<ClientError>(&outcome)) co_return fail(err->text);
  co_return fail(fmt::format("{} got no reply within {} ms", description, limit.count()));
}

Task<Reply> ModbusCtx::broadcast(const Request& req, const std::string& description, const serial::LineTurn& turn) {
  if (req.function != Function::WriteSingleRegister && req.function != Function::WriteMultipleRegisters)
    co_return fail(fmt::format("{} refused: {}", description, kBroadcastText));
  if (co_await cancel_requested()) co_return fail(kCancelledText);
  if (!port_.is_open()) co_return fail("disconnected");
  const bool throw_flag = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(), HoldBack{watchdog_.get()});
  // Every hand hears a broadcast: one still sending a late reply would collide with it.
  const bool waited = co_await await_quiet(line_->quiet->latest(), "every slave");
  if (!waited || co_await cancel_requested()) co_return fail(kCancelledText);

  turn.keep_rate(port_.native_handle(), baud_rate_);
  turn.discard_input(port_.native_handle());
  const std::chrono::milliseconds limit = attempt_limit(req, baud_rate_, attempt_timeout_);
  std::optional<ClientError> failed;
  {
    // Bounded as an attempt is: a port that takes no byte (a peer that stopped reading) must
    // not hold the line.
    Deadline armed(watchdog_, port_, co_await asio::this_coro::executor, limit);
    Clock::time_point sent{};
    failed = co_await write_request(req, sent);
    // Every hand takes the request once it has arrived whole, and none answers: the line is
    // handed on once its last byte has left and the hands have had a moment to act on it.
    // What arrives meanwhile (a half-duplex adapter's echo of the request) is nobody's.
    if (!failed)
      co_await serial::drop_input_until(
          port_, sent + wire_time(encode_request(req).size(), baud_rate_) + MODBUS_BROADCAST_TURNAROUND);
  }
  const bool expired = watchdog_->expired;
  if (co_await cancel_requested()) co_return fail(kCancelledText);
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(throw_flag);
  if (failed && expired) co_return fail(fmt::format("{} could not be sent within {} ms", description, limit.count()));
  if (failed) co_return fail(failed->text);
  co_return Reply{Written{}};
}

Task<std::vector<uint16_t>> ModbusCtx::read_registers(Function function, uint16_t address, uint16_t count,
                                                      const serial::LineTurn& turn) {
  const std::string description =
      fmt::format("{}(address: {}, count: {})",
                  function == Function::ReadHoldingRegisters ? "read_holding_registers" : "read_input_registers",
                  address, count);
  DVR_TRACE(kLogTarget, "{}", quoted(description));
  if (slave_id_ == kBroadcastSlave) co_return fail(fmt::format("{} refused: {}", description, kBroadcastText));
  Request req{slave_id_, function, address, count, {}};
  auto reply = co_await request(req, description, false, turn);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::get<Words>(std::move(*reply)).words;
}

Task<void> ModbusCtx::write_single_register(uint16_t address, uint16_t value, const serial::LineTurn& turn) {
  const std::string description = fmt::format("write_single_register(address: {}, value: {})", address, value);
  DVR_TRACE(kLogTarget, "{}", quoted(description));
  Request req{slave_id_, Function::WriteSingleRegister, address, value, {}};
  // (No co_await inside ?: here: GCC 12 miscompiles it.)
  Result<Reply> reply = fail(kCancelledText);
  if (address == kEnterOtaAddress || address == kRebootAddress)
    reply = co_await request_once(req, description, turn);
  else
    reply = co_await request(req, description, false, turn);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

Task<void> ModbusCtx::write_multiple_registers(uint8_t slave, uint16_t address, std::span<const uint16_t> data,
                                               const serial::LineTurn& turn) {
  select_slave(slave);
  const std::string description = fmt::format("write_multiple_registers(address: {}, data: [{}])", address,
                                              fmt::join(data, ", "));
  DVR_TRACE(kLogTarget, "{}", description);
  // One request carries at most 123 words; a longer list would corrupt the frame's counts.
  if (data.size() > kMaxWriteWords)
    co_return fail(fmt::format("{} refused: {} registers exceed the {} of one request", description, data.size(),
                               kMaxWriteWords));
  Request req{slave_id_, Function::WriteMultipleRegisters, address, 0, {data.begin(), data.end()}};
  auto reply = co_await request(req, description, true, turn);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

Task<void> ModbusCtx::write_single_register_for_slave(uint8_t slave, uint16_t address, uint16_t value,
                                                      const serial::LineTurn& turn) {
  select_slave(slave);
  co_return co_await write_single_register(address, value, turn);
}

Task<std::vector<uint16_t>> ModbusCtx::read_holding_registers_for_slave(uint8_t slave, uint16_t address,
                                                                       uint16_t count, const serial::LineTurn& turn) {
  select_slave(slave);
  co_return co_await read_registers(Function::ReadHoldingRegisters, address, count, turn);
}

Task<std::vector<uint16_t>> ModbusCtx::read_input_registers_for_slave(uint8_t slave, uint16_t address,
                                                                     uint16_t count, const serial::LineTurn& turn) {
  select_slave(slave);
  co_return co_await read_registers(Function::ReadInputRegisters, address, count, turn);
}

namespace {
Result<uint16_t> first_word(Result<std::vector<uint16_t>> words, const char* core, uint16_t address) {
  if (!words) return std::unexpected(std::move(words.error()));
  // An answer without a word is the hand's fault, not a lost exchange: no retry.
  if (words->empty()) return fail(fmt::format("{}(address: {}, count: 1) returned no register", core, address));
  return words->front();
}
}  // namespace

Task<uint16_t> ModbusCtx::read_holding_register_for_slave(uint8_t slave, uint16_t address,
                                                          const serial::LineTurn& turn) {
  select_slave(slave);
  co_return first_word(co_await read_registers(Function::ReadHoldingRegisters, address, 1, turn),
                       "read_holding_registers", address);
}

Task<uint16_t> ModbusCtx::read_input_register_for_slave(uint8_t slave, uint16_t address,
                                                        const serial::LineTurn& turn) {
  select_slave(slave);
  co_return first_word(co_await read_registers(Function::ReadInputRegisters, address, 1, turn),
                       "read_input_registers", address);
}

CallCtx::CallCtx(ModbusCtx& ctx, serial::LineTurn turn) : ctx_(ctx), turn_(std::move(turn)) { ctx_.check_turn(turn_); }

Task<bool> CallCtx::read_holding_bool_for_slave(uint8_t slave, uint16_t address) {
  auto word = co_await read_holding_register_for_slave(slave, address);
  if (!word) co_return std::unexpected(std::move(word.error()));
  co_return *word != 0;
}

Task<void> ModbusCtx::close() {
  if (!port_.is_open()) co_return Result<void>{};
  asio::error_code ec;
  port_.close(ec);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

Result<ModbusCtx> open_modbus_ctx(const asio::any_io_executor& executor, const std::string& port_name,
                                  uint32_t baud_rate, uint8_t slave_id) {
  DVR_INFO(kLogTarget, "open serial port: {}, baudrate: {}", port_name, baud_rate);
  // Joins the device's line: set up here only when no other client of this process holds it;
  // else each exchange sets the client's rate under its turn.
  auto device = serial::open_device(port_name, baud_rate, serial::LineUse::Join);
  if (!device) return std::unexpected(std::move(device.error()));
  asio::posix::stream_descriptor port(executor);
  asio::error_code ec;
  port.assign(device->fd.get(), ec);
  if (ec) return fail(serial::io_error_text(ec));
  device->fd.release();
  DVR_INFO(kLogTarget, "serial port opened: {}", port_name);
  ModbusCtx ctx(port_name, std::move(port), std::move(device->line), slave_id, baud_rate);
  // Tests whose peers answer from threads of their own widen every attempt, so that a loaded
  // machine's scheduling cannot turn into retries (utils/test_knob.hpp).
  if (const auto& attempt = utils::test_limits().attempt) ctx.set_attempt_timeout(*attempt);
  return ctx;
}

SharedModbusCtx make_shared_modbus_ctx(ModbusCtx ctx) { return std::make_shared<ModbusCtxCell>(std::move(ctx)); }

CallPlaces::CallPlaces(SharedModbusCtx shared) : CallPlaces(std::move(shared), true) {}

CallPlaces CallPlaces::for_close(SharedModbusCtx shared) { return CallPlaces(std::move(shared), false); }

CallPlaces::CallPlaces(SharedModbusCtx shared, bool line) : shared_(std::move(shared)) {
  // The line was found when the port opened and stays the context's (the port may close
  // meanwhile: the place is then given up unused).
  line_ = shared_->ctx.line();
  // Two calls of one client whose places interleaved (one first in the client's line, the
  // other first on the serial line) would each wait for the other.
  std::lock_guard step(shared_->places_mutex);
  client_ = shared_->mutex.take_place();
  if (line) turn_ = line_->turn.take_place();
}

asio::awaitable<utils::AsyncMutex::Guard> CallPlaces::claim_client() { co_return co_await client_.async_claim(); }

asio::awaitable<std::optional<serial::LineTurn>> CallPlaces::claim_line() {
  // Under the client's mutex (claimed first): the port does not close meanwhile.
  if (!shared_->ctx.connected() || !turn_) {
    turn_ = utils::AsyncMutex::Place();  // gives the place up: the line passes on at once
    co_return serial::LineTurn();
  }
  utils::AsyncMutex::Guard guard = co_await turn_.async_claim();
  if (!guard.owns_lock()) co_return std::nullopt;
  co_return serial::LineTurn(line_, std::move(guard));
}

}  // namespace dvr::modbus
