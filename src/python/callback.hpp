// The top-level callback slots: process-wide holders of one Python object each.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "glue/ref.hpp"

namespace dvr::py {

// A mutex around at most one stored Python object. Lock order: the interpreter lock first,
// then the slot's mutex; nothing calls into Python while holding the mutex. The mutex is
// only ever taken under the interpreter lock, which a fork from Python holds too, so no
// child inherits it held; holds() reads a flag instead, since deliveries ask it without
// the interpreter lock.
class CallbackSlot {
 public:
  // Stores `func` (a new strong reference) and releases the previous object after the
  // mutex is released, since releasing may run Python code that calls a setter again.
  // Needs the interpreter lock.
  void set(Ref func);
  // A new strong reference to the stored object, or an empty Ref. Needs the interpreter lock.
  Ref get();
  // Whether an object has been stored (never false again after that); any thread.
  bool holds() const { return holds_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  Ref object_;
  std::atomic<bool> holds_{false};
};

CallbackSlot& msg_resp_callback();
CallbackSlot& eeg_data_callback();
CallbackSlot& imu_data_callback();
CallbackSlot& imp_data_callback();

// Calls the message-response callable with (device_id, text), where `render` makes the JSON
// text (an empty text when it fails). Nothing is rendered while no callable is registered.
// A raising or non-callable object drops the delivery silently. Runs on worker threads.
void deliver_msg_resp(std::string_view device_id, const std::function<std::optional<std::string>()>& render);

// The four setters, registered as top-level functions.
void set_msg_resp_callback(Ref func);
void set_eeg_data_callback(Ref func);
void set_imu_data_callback(Ref func);
void set_imp_data_callback(Ref func);

}  // namespace dvr::py
