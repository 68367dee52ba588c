// Top-level callback slots and their setters.
#include "callback.hpp"

#include "glue/errors.hpp"
#include "glue/gil.hpp"

namespace dvr::py {

void CallbackSlot::set(Ref func) {
  {
    check_may_wait("a callback slot's lock");
    std::lock_guard lock(mutex_);
    std::swap(object_, func);
    holds_.store(true, std::memory_order_release);
  }
  // `func` now holds the previous object; it is released here, outside the mutex.
}

Ref CallbackSlot::get() {
  check_may_wait("a callback slot's lock");
  std::lock_guard lock(mutex_);
  return object_;
}

// Made when the library loads and never destroyed: deliveries may run on worker threads until
// the process ends, and a slot made lazily could be copied half made into a forked child.
CallbackSlot* const slots = new CallbackSlot[4];

CallbackSlot& msg_resp_callback() { return slots[0]; }
CallbackSlot& eeg_data_callback() { return slots[1]; }
CallbackSlot& imu_data_callback() { return slots[2]; }
CallbackSlot& imp_data_callback() { return slots[3]; }

void deliver_msg_resp(std::string_view device_id, const std::function<std::optional<std::string>()>& render) {
  CallbackSlot& slot = msg_resp_callback();
  if (!slot.holds()) return;  // no callable: the message is not even rendered
  std::string text = render().value_or(std::string());
  // Lock order: the interpreter lock, then the slot's mutex (inside get()); the callable is
  // called after the mutex is released, since it may call a setter itself.
  Gil gil;
  if (!gil.acquired()) return;
  call_watched([&] {
    Ref callable = slot.get();
    if (!callable) return;
    Ref id = Ref::steal(expect(PyUnicode_FromStringAndSize(device_id.data(), static_cast<Py_ssize_t>(device_id.size()))));
    Ref json = Ref::steal(expect(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    Ref result = Ref::steal(
        call_watched([&] { return PyObject_CallFunctionObjArgs(callable.get(), id.get(), json.get(), nullptr); }));
    if (!result) PyErr_Clear();  // the callable's failure is dropped, as is its result
  });
}

void set_msg_resp_callback(Ref func) { msg_resp_callback().set(std::move(func)); }
void set_eeg_data_callback(Ref func) { eeg_data_callback().set(std::move(func)); }
void set_imu_data_callback(Ref func) { imu_data_callback().set(std::move(func)); }
void set_imp_data_callback(Ref func) { imp_data_callback().set(std::move(func)); }

}  // namespace dvr::py
