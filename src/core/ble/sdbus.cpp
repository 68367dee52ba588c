// The sd-bus layer: bus set-up, the fd pump, method calls, matches and message reading.
#include "ble/sdbus.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <asio/post.hpp>

namespace dvr::ble::dbus {

namespace {

// sd-bus reports failure as a negative errno, so `r` is negated before strerror; -ENOTCONN becomes
// the text for ENOTCONN.
Error errno_error(const char* what, int r) { return Error(std::string(what) + ": " + std::strerror(-r)); }

Result<Value> read_value(sd_bus_message* m, char type, const char* contents);

// Collects values until the cursor reaches the end of the current container, or of the message
// when none is entered. It recurses with read_value, so the same loop serves message arguments,
// array items, struct fields, a variant's content and the two halves of a dict entry.
Result<List> read_sequence(sd_bus_message* m) {
  List out;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return std::unexpected(errno_error("Failed to read D-Bus message", r));
    if (r == 0) break;
    auto v = read_value(m, type, contents);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads a basic integer of D-Bus type `type` into `out` as a 64-bit integer.
template <class T>
int read_integer(sd_bus_message* m, char type, Value& out) {
  // sd-bus writes exactly the width of `type` here, so T must have that width. Widening keeps the
  // sign: an INT16 of -60 is stored as -60, a BYTE of 200 as 200.
  T x = 0;
  int r = sd_bus_message_read_basic(m, type, &x);
  out.v = static_cast<int64_t>(x);
  return r;
}

Result<Value> read_value(sd_bus_message* m, char type, const char* contents) {
  int r = 0;
  Value out;
  switch (type) {
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus stores a BOOLEAN through an int pointer; passing the address of a C++ bool would
      // let it write past the variable.
      int b = 0;
      r = sd_bus_message_read_basic(m, type, &b);
      out.v = b != 0;
      break;
    }
    case SD_BUS_TYPE_BYTE: r = read_integer<uint8_t>(m, type, out); break;
    case SD_BUS_TYPE_INT16: r = read_integer<int16_t>(m, type, out); break;
    case SD_BUS_TYPE_UINT16: r = read_integer<uint16_t>(m, type, out); break;
    case SD_BUS_TYPE_INT32:
    // A descriptor is kept as its bare number. The message still owns it, so it must be duplicated
    // to outlive the message.
    case SD_BUS_TYPE_UNIX_FD: r = read_integer<int32_t>(m, type, out); break;
    case SD_BUS_TYPE_UINT32: r = read_integer<uint32_t>(m, type, out); break;
    case SD_BUS_TYPE_INT64:
    case SD_BUS_TYPE_UINT64: r = read_integer<int64_t>(m, type, out); break;
    case SD_BUS_TYPE_DOUBLE: {
      double x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = x;
      break;
    }
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      // `s` points into the message's own memory, so the text is copied before the message can go
      // away.
      r = sd_bus_message_read_basic(m, type, &s);
      out.v = std::string(s != nullptr ? s : "");
      break;
    }
    case SD_BUS_TYPE_ARRAY: {
      // Byte arrays are copied in one block instead of one Value per byte.
      // sd_bus_message_read_array enters and leaves the array itself, so this path must skip the
      // exit_container call below.
      if (contents != nullptr && std::strcmp(contents, "y") == 0) {
        const void* data = nullptr;
        size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0) {
          auto* p = static_cast<const uint8_t*>(data);
          out.v = Bytes(p, p + size);
        }
        break;
      }
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) break;
      // For a{sv}, `contents` is "{sv}", whose brace marks a dict. Peeking inside the array then
      // gives the entry's inner signature "sv", which is what enter_container needs.
      bool is_dict = contents != nullptr && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN;
      if (is_dict) {
        Dict d;
        for (;;) {
          char et = 0;
          const char* ec = nullptr;
          r = sd_bus_message_peek_type(m, &et, &ec);
          // Zero means the end of the array and lets the exit below run; a negative result skips
          // that exit and is turned into an error at the bottom.
          if (r <= 0) break;
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, ec);
          if (r < 0) break;
          auto kv = read_sequence(m);
          if (!kv) return std::unexpected(kv.error());
          if (kv->size() != 2) return std::unexpected(Error("Malformed D-Bus dict entry"));
          d.push_back(DictEntry{std::move((*kv)[0]), std::move((*kv)[1])});
          r = sd_bus_message_exit_container(m);
          if (r < 0) break;
        }
        out.v = std::move(d);
      } else {
        auto items = read_sequence(m);
        if (!items) return std::unexpected(items.error());
        out.v = std::move(*items);
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      break;
    }
    case SD_BUS_TYPE_VARIANT:
    case SD_BUS_TYPE_STRUCT: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) break;
      auto items = read_sequence(m);
      if (!items) return std::unexpected(items.error());
      // The variant wrapper disappears: a variant holding INT16 -60 reads as the integer -60, so
      // callers need no extra step to unwrap property values.
      if (type == SD_BUS_TYPE_VARIANT) out = items->empty() ? Value{} : std::move(items->front());
      else out.v = std::move(*items);
      r = sd_bus_message_exit_container(m);
      break;
    }
    default:
      // Skipping moves the cursor past the unknown element so that the following ones still read
      // correctly; the value itself stays empty.
      r = sd_bus_message_skip(m, nullptr);
      break;
  }
  if (r < 0) return std::unexpected(errno_error("Failed to read D-Bus message", r));
  return out;
}

}  // namespace

// Scans linearly and returns the first match; keys that are not text are passed over. The pointer
// refers into this Value, so it must not outlive it or a change to the dict.
const Value* Value::find(std::string_view key) const {
  const Dict* d = dict();
  if (d == nullptr) return nullptr;
  for (const auto& [k, val] : *d)
    if (const std::string* s = k.str(); s != nullptr && *s == key) return &val;
  return nullptr;
}

// Relies on the "name: message" text built in on_reply. The separator check stops prefix matches:
// for org.bluez.Error.Failed, a rest of ": busy" matches, but a rest of "X" does not.
bool is_error_reply(const Error& error, std::string_view name) {
  std::string_view text = error.message;
  return text.starts_with(name) && (text.size() == name.size() || text.substr(name.size()).starts_with(": "));
}

// Adds a reference, for messages that sd-bus merely lends to a callback; adopt() instead takes
// over a reference the caller already holds.
Message Message::ref(sd_bus_message* m) { return Message(sd_bus_message_ref(m)); }

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (m_ != nullptr) sd_bus_message_unref(m_);
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (m_ != nullptr) sd_bus_message_unref(m_);
}

Result<List> Message::read_all() const {
  // A complete rewind leaves any entered container and returns to the first argument, so repeated
  // calls give the same list. The cursor belongs to the shared sd-bus message, not to this handle.
  int r = sd_bus_message_rewind(m_, 1);
  if (r < 0) return std::unexpected(errno_error("Failed to read D-Bus message", r));
  return read_sequence(m_);
}

// sd-bus holds the address of the heap-allocated function as userdata. Moving the unique_ptr keeps
// that address, so a Match can be moved while its slot is active.
Bus::Match::Match(Match&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)), fn_(std::move(o.fn_)) {}
Bus::Match& Bus::Match::operator=(Match&& o) noexcept {
  if (this != &o) {
    // The old slot goes before the old function is replaced, because the slot still points at that
    // function.
    if (slot_ != nullptr) sd_bus_slot_unref(slot_);
    slot_ = std::exchange(o.slot_, nullptr);
    fn_ = std::move(o.fn_);
  }
  return *this;
}
Bus::Match::~Match() {
  if (slot_ != nullptr) sd_bus_slot_unref(slot_);
}

Result<std::shared_ptr<Bus>> Bus::open_system(asio::any_io_executor executor) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return std::unexpected(errno_error("Failed to connect to the system bus", r));
  std::shared_ptr<Bus> out(new Bus(std::move(executor), bus));
  // The first pump must wait until the shared_ptr exists, since arm() uses weak_from_this(). If it
  // fails, the Bus is still returned and its calls report a closed connection.
  out->pump();
  return out;
}

// asio gets a duplicate descriptor because both it and sd-bus close the one they own.
Bus::Bus(asio::any_io_executor executor, sd_bus* bus)
    : executor_(executor), bus_(bus), fd_(executor, ::dup(sd_bus_get_fd(bus))), timer_(executor) {}

Bus::~Bus() {
  asio::error_code ignored;
  fd_.close(ignored);
  sd_bus_flush_close_unref(bus_);
}

void Bus::pump() {
  // A match callback that ends up here again must not re-enter sd_bus_process: the running
  // loop processes whatever the callback queued.
  if (broken_ || processing_) return;
  int r = 0;
  processing_ = true;
  // A single sd_bus_process call does a limited piece of work and returns a positive value while
  // there may be more. Waiting on the fd before it reaches zero could leave messages already read
  // into memory unhandled.
  do {
    r = sd_bus_process(bus_, nullptr);
  } while (r > 0);
  processing_ = false;
  if (r < 0) {
    // The connection is gone; pending calls have been answered with errors by sd-bus.
    broken_ = true;
    return;
  }
  arm();
}

// Registers the waits that lead back to pump(). The armed flags keep at most one read and one
// write wait outstanding, and the handlers hold weak pointers so that a pending wait does not keep
// the Bus alive.
void Bus::arm() {
  int events = sd_bus_get_events(bus_);
  std::weak_ptr<Bus> weak = weak_from_this();
  if (events >= 0 && (events & POLLIN) && !read_armed_) {
    read_armed_ = true;
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->read_armed_ = false;
      if (!ec) self->pump();
    });
  }
  if (events >= 0 && (events & POLLOUT) && !write_armed_) {
    write_armed_ = true;
    fd_.async_wait(asio::posix::stream_descriptor::wait_write, [weak](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->write_armed_ = false;
      if (!ec) self->pump();
    });
  }
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
    // sd-bus answers an absolute CLOCK_MONOTONIC time, the clock of steady_clock on Linux.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With `until` at 5,000,000 and a clock of 3 s and 250,000,000 ns, now_us is 3,250,000 and the
    // delay 1,750,000 µs. A deadline already past gives zero instead of wrapping around.
    uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    auto delay = std::chrono::microseconds(until > now_us ? until - now_us : 0);
    timer_.expires_after(delay);
    timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      if (auto self = weak.lock()) self->pump();
    });
  }
}

namespace {

// Heap state of one pending call, handed to sd-bus as userdata. It carries its own executor so
// that on_reply needs no access to the Bus.
struct CallOp {
  asio::any_io_executor executor;
  std::function<void(Result<Message>)> done;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Takes back ownership of the object that start_call released to sd-bus, so it is freed once the
  // posted completion has run.
  std::unique_ptr<CallOp> op(static_cast<CallOp*>(userdata));
  Result<Message> result = Message::ref(m);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    std::string text = e != nullptr && e->name != nullptr ? e->name : "D-Bus error";
    if (e != nullptr && e->message != nullptr) text += std::string(": ") + e->message;
    result = std::unexpected(Error(text));
  }
  // Completed later, not inside sd_bus_process: the awaiting coroutine resumes and may send
  // its next call, and sd-bus must not be entered again from its own callback.
  auto executor = op->executor;
  // The executor was copied out first because `op` is moved into the handler while the arguments
  // of this call are built.
  asio::post(executor, [op = std::move(op), result = std::move(result)]() mutable { op->done(std::move(result)); });
  return 0;
}

}  // namespace

void Bus::start_call(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const Append& append, std::function<void(Result<Message>)> done) {
  // Failures are posted rather than delivered directly, so the handler does not run before the
  // initiating call has returned.
  auto fail_later = [&](Error e) {
    asio::post(executor_, [done = std::move(done), e = std::move(e)]() mutable { done(std::unexpected(std::move(e))); });
  };
  if (broken_) return fail_later(Error("The D-Bus connection is closed"));
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(), interface.c_str(), member.c_str());
  if (r < 0) return fail_later(errno_error("Failed to create D-Bus call", r));
  // Owns the reference from creation, so early returns release the message; sd-bus takes its own
  // reference when the call is queued.
  Message call = Message::adopt(m);
  // An empty Append means a call without arguments.
  if (append) {
    r = append(m);
    if (r < 0) return fail_later(errno_error("Failed to write D-Bus call", r));
  }
  auto* op = new CallOp{executor_, std::move(done)};
  // A floating slot: sd-bus owns it and calls on_reply exactly once (reply, error or
  // time-out after its default 25 s).
  r = sd_bus_call_async(bus_, nullptr, m, &on_reply, op, 0);
  if (r < 0) {
    std::unique_ptr<CallOp> owned(op);
    return fail_later(errno_error("Failed to send D-Bus call", r));
  }
  // Pushes the call out and arms waits for the reply and its time-out. Inside a match callback
  // this returns at once, and the running loop does that work.
  pump();
}

namespace {
int on_match(sd_bus_message* m, void* userdata, sd_bus_error*) {
  (*static_cast<Bus::MatchFn*>(userdata))(m);
  // Zero lets sd-bus offer the same message to other matches; a positive value would stop there.
  return 0;
}
}  // namespace

Result<Bus::Match> Bus::add_match(const std::string& rule, MatchFn fn) {
  Match match;
  // The function needs its final heap address before the match is registered, since that address
  // becomes the userdata.
  match.fn_ = std::make_unique<MatchFn>(std::move(fn));
  // Asynchronous AddMatch: the daemon handles it before any call sent after it, so a
  // GetManagedObjects issued next cannot miss a signal.
  int r = sd_bus_add_match_async(bus_, &match.slot_, rule.c_str(), &on_match, nullptr, match.fn_.get());
  if (r < 0) return std::unexpected(errno_error("Failed to add D-Bus match", r));
  pump();
  return match;
}

}  // namespace dvr::ble::dbus
