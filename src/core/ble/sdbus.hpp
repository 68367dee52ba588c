// A small sd-bus layer driven by asio: the bus fd waits on one strand of the SDK runtime, method
// calls are asio operations, signal matches call back on that strand, and message contents
// are read into generic values.
//
// sd-bus objects are not thread-safe: every use of a Bus happens on its executor (one strand
// of the SDK runtime, never two of its handlers at once). Code on other executors reaches it
// with co_spawn(bus.executor()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "utils/error.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace dvr::ble::dbus {

// A D-Bus value as read from a message. Variants are unwrapped; integers of every width are
// held as int64; strings, object paths and signatures as text; `ay` as bytes; dict arrays
// as key/value pairs; other arrays and structs as lists.
struct Value;
struct DictEntry;
using List = std::vector<Value>;
using Dict = std::vector<DictEntry>;
using Bytes = std::vector<uint8_t>;

struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, List, Dict> v;

  const std::string* str() const { return std::get_if<std::string>(&v); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
  const Dict* dict() const { return std::get_if<Dict>(&v); }
  // The value under a text key of a dict, or null.
  const Value* find(std::string_view key) const;
};

struct DictEntry {
  Value key;
  Value value;
};

// An owned reference to a message.
class Message {
 public:
  Message() = default;
  static Message adopt(sd_bus_message* m) { return Message(m); }
  static Message ref(sd_bus_message* m);
  Message(Message&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Message& operator=(Message&& o) noexcept;
  ~Message();
  sd_bus_message* get() const { return m_; }
  // Every remaining argument of the message, in order.
  Result<List> read_all() const;

 private:
  explicit Message(sd_bus_message* m) : m_(m) {}
  sd_bus_message* m_ = nullptr;
};

// Whether `error` is the error reply named `name` ("org.bluez.Error.AlreadyConnected"); error
// replies read as "name: message", or the name alone when the reply has no message.
bool is_error_reply(const Error& error, std::string_view name);

// Appends a method call's arguments; answers a negative errno on failure.
using Append = std::function<int(sd_bus_message*)>;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Call on `executor`.
  static Result<std::shared_ptr<Bus>> open_system(asio::any_io_executor executor);
  ~Bus();

  const asio::any_io_executor& executor() const { return executor_; }

  // Sends a method call; the handler receives the reply or the error reply as an Error.
  template <class Token>
  auto async_call(std::string destination, std::string path, std::string interface, std::string member,
                  Append append, Token&& token) {
    return asio::async_initiate<Token, void(Result<Message>)>(
        [this](auto handler, std::string d, std::string p, std::string i, std::string m, Append a) {
          start_call(d, p, i, m, a,
                     [h = std::make_shared<decltype(handler)>(std::move(handler))](Result<Message> r) mutable {
                       (*h)(std::move(r));
                     });
        },
        token, std::move(destination), std::move(path), std::move(interface), std::move(member), std::move(append));
  }

  // A signal match; `fn` runs on the bus executor for each matching message until the
  // returned slot is dropped.
  using MatchFn = std::function<void(sd_bus_message*)>;
  class Match {
   public:
    Match() = default;
    Match(Match&&) noexcept;
    Match& operator=(Match&&) noexcept;
    ~Match();

   private:
    friend class Bus;
    sd_bus_slot* slot_ = nullptr;
    std::unique_ptr<MatchFn> fn_;
  };
  Result<Match> add_match(const std::string& rule, MatchFn fn);

 private:
  Bus(asio::any_io_executor executor, sd_bus* bus);
  void start_call(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& member, const Append& append, std::function<void(Result<Message>)> done);
  // Runs sd_bus_process until idle, then waits on the fd (and the bus's own time-out).
  void pump();
  void arm();

  asio::any_io_executor executor_;
  sd_bus* bus_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool broken_ = false;
  bool processing_ = false;
};

}  // namespace dvr::ble::dbus
