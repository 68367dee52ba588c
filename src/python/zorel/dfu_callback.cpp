// Reporting a firmware update to Python: holders, closures and the callback tasks.
#include "zorel/dfu_callback.hpp"

#include <string>

#include <asio/bind_executor.hpp>
#include <fmt/format.h>

#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "utils/log.hpp"
#include "zorel/operation.hpp"

namespace dvr::py {

namespace {

std::string repr_text(PyObject* obj) {
  if (!obj) return "None";
  Ref r = Ref::steal(call_watched([&] { return PyObject_Repr(obj); }));
  if (!r) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(r.get(), &size);
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// Calls the object with (slave_id, value); a raised exception is logged with its type,
// value and traceback and dropped. Interpreter lock held.
void call_with(PyObject* callable, uint8_t slave_id, Ref value) {
  Ref slave = Ref::steal(PyLong_FromUnsignedLong(slave_id));
  Ref result;
  if (slave && value) {
    Ref args = Ref::steal(PyTuple_Pack(2, slave.get(), value.get()));
    if (args) result = Ref::steal(call_watched([&] { return PyObject_Call(callable, args.get(), nullptr); }));
  }
  if (result) return;
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(exc), b = Ref::steal(tb);
  if (log::enabled(log::Level::Error)) {
    const std::string traceback = b ? "Some(" + repr_text(b.get()) + ")" : "None";
    DVR_ERROR(zorel::kClientTarget, "Failed to call Python callback: PyErr {{ type: {}, value: {}, traceback: {} }}",
              repr_text(t.get()), repr_text(v.get()), traceback);
  }
}

// Queues one report on the holder's fair mutex at once, in the order the update made its
// reports; the call runs on `executor` when its turn comes, so one callable sees an update's
// reports in order however the runtime's threads pick the work up.
template <class MakeValue>
void queue_report(const SharedDfuPyCallback& holder, uint8_t slave_id, const asio::any_io_executor& executor,
                  MakeValue make_value) {
  holder->mutex.async_lock(asio::bind_executor(executor, [holder, slave_id, make_value](std::error_code ec) {
    if (ec) return;
    utils::AsyncMutex::Guard turn(holder->mutex);
    Gil gil;
    if (!gil.acquired()) return;  // the interpreter is exiting: nobody to tell
    call_watched([&] { call_with(holder->object.get(), slave_id, make_value()); });
  }));
}

}  // namespace

DfuPyCallback::~DfuPyCallback() {
  Gil gil;
  if (gil.acquired())
    object = Ref();
  else
    (void)object.release();  // no interpreter lock can be had any more: leak it
}

std::function<void(zorel::DfuState)> dfu_state_callback(SharedDfuPyCallback holder, uint8_t slave_id,
                                                        asio::any_io_executor executor) {
  return [holder = std::move(holder), slave_id, executor = std::move(executor)](zorel::DfuState state) {
    DVR_DEBUG(zorel::kClientTarget, "DFU state: {}", enum_name(state));
    auto number = static_cast<unsigned long>(state);
    queue_report(holder, slave_id, executor, [number] { return Ref::steal(PyLong_FromUnsignedLong(number)); });
  };
}

std::function<void(float)> dfu_progress_callback(SharedDfuPyCallback holder, uint8_t slave_id,
                                                 asio::any_io_executor executor) {
  return [holder = std::move(holder), slave_id, executor = std::move(executor)](float fraction) {
    DVR_DEBUG(zorel::kClientTarget, "DFU progress: {:.2f}%", fraction * 100.0f);
    queue_report(holder, slave_id, executor, [fraction] { return Ref::steal(PyFloat_FromDouble(fraction)); });
  };
}

}  // namespace dvr::py
