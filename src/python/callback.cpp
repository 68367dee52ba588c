// Top-level callback slots and their setters.
#include "callback.hpp"

namespace dvr::py {

void CallbackSlot::set(Ref func) {
  {
    std::lock_guard lock(mutex_);
    std::swap(object_, func);
  }
  // `func` now holds the previous object; it is released here, outside the mutex.
}

Ref CallbackSlot::get() {
  std::lock_guard lock(mutex_);
  return object_;
}

bool CallbackSlot::holds() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(object_);
}

// Created on first use and never destroyed: deliveries may run on worker threads until the
// process ends.
CallbackSlot& msg_resp_callback() {
  static auto* slot = new CallbackSlot();
  return *slot;
}
CallbackSlot& eeg_data_callback() {
  static auto* slot = new CallbackSlot();
  return *slot;
}
CallbackSlot& imu_data_callback() {
  static auto* slot = new CallbackSlot();
  return *slot;
}
CallbackSlot& imp_data_callback() {
  static auto* slot = new CallbackSlot();
  return *slot;
}

void set_msg_resp_callback(Ref func) { msg_resp_callback().set(std::move(func)); }
void set_eeg_data_callback(Ref func) { eeg_data_callback().set(std::move(func)); }
void set_imu_data_callback(Ref func) { imu_data_callback().set(std::move(func)); }
void set_imp_data_callback(Ref func) { imp_data_callback().set(std::move(func)); }

}  // namespace dvr::py
