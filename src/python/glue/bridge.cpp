// The asyncio bridge: futures, completion on the loop thread, cancellation, exit hook.
#include "glue/bridge.hpp"

#include <asio/post.hpp>

#include "glue/class.hpp"

namespace dvr::py {
namespace bridge_detail {

// The done-callback added to every job's future: a cancelled future cancels its job.
struct JobCanceller {
  std::shared_ptr<Pending> pending;
};

}  // namespace bridge_detail

template <>
struct ClassSpec<bridge_detail::JobCanceller> {
  static constexpr const char* name = "JobCanceller";
  static void define(ClassBuilder<bridge_detail::JobCanceller>& b);
};

namespace bridge_detail {
namespace {

PyObject* canceller_call(PyObject* self, PyObject* args, PyObject*) noexcept {
  return guarded([&] {
    PyObject* future = PyTuple_Size(args) == 1 ? PyTuple_GetItem(args, 0) : nullptr;
    if (future == nullptr) throw_type_error("expected the future");
    Ref cancelled = Ref::steal(check(PyObject_CallMethod(future, "cancelled", nullptr)));
    if (PyObject_IsTrue(cancelled.get()) == 1) {
      std::shared_ptr<Pending> pending = Instance<JobCanceller>::of(self)->value().pending;
      // The signal belongs to the job's strand; emitting elsewhere would race the job.
      asio::post(pending->strand, [pending] { pending->signal.emit(asio::cancellation_type::terminal); });
    }
    return none();
  });
}

// Runs on the loop thread: completes the future unless it is done already (cancelled).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&] {
    if (nargs != 3) throw_type_error("expected (future, is_exception, value)");
    Ref done = Ref::steal(check(PyObject_CallMethod(args[0], "done", nullptr)));
    if (PyObject_IsTrue(done.get()) == 1) return none();
    const char* method = args[1] == Py_True ? "set_exception" : "set_result";
    // "(O)": a bare "O" would spread a tuple value (the empty tuple of a void job) into arguments.
    check(Ref::steal(PyObject_CallMethod(args[0], method, "(O)", args[2])).get());
    return none();
  });
}

PyMethodDef complete_future_def{"complete_future",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)),
                                METH_FASTCALL, nullptr};

PyObject* complete_future_fn() {
  static PyObject* fn = expect(PyCFunction_NewEx(&complete_future_def, nullptr, nullptr));
  return fn;
}

PyObject* get_running_loop_fn() {
  static PyObject* fn = [] {
    Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  }();
  return fn;
}

}  // namespace

std::shared_ptr<Pending> create_future(const asio::any_io_executor& executor) {
  Ref loop = Ref::steal(check(PyObject_CallNoArgs(get_running_loop_fn())));
  Ref future = Ref::steal(check(PyObject_CallMethod(loop.get(), "create_future", nullptr)));
  auto pending = std::make_shared<Pending>(asio::make_strand(executor));
  if (runtimes_shut_down()) {
    Ref error = Ref::steal(check(PyObject_CallFunction(PyExc_RuntimeError, "s", kShutDownText)));
    check(Ref::steal(PyObject_CallMethod(future.get(), "set_exception", "O", error.get())).get());
    pending->refused = true;
    pending->future = future.release();  // the caller takes this reference back
    return pending;
  }
  Ref canceller = PyClass<JobCanceller>::create(JobCanceller{pending});
  check(Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", canceller.get())).get());
  pending->loop = loop.release();
  pending->future = future.release();
  return pending;
}

void complete(Pending& pending, const std::function<Ref()>& make) {
  Gil gil;
  if (!gil.acquired()) return;  // the interpreter is exiting
  Ref loop = Ref::steal(std::exchange(pending.loop, nullptr));
  Ref future = Ref::steal(std::exchange(pending.future, nullptr));
  if (!future) return;
  Ref value;
  bool is_exception = false;
  try {
    value = make();
  } catch (...) {
    raise_current_exception();
    value = fetch_exception();
    is_exception = true;
  }
  Ref scheduled = Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOOO", complete_future_fn(),
                                                 future.get(), is_exception ? Py_True : Py_False, value.get()));
  // A closed loop refuses the call: nobody can await this future any more.
  if (!scheduled) PyErr_Clear();
}

void rethrow_as_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const JobFailure& f) {
    throw PyError{f.type, f.message, {}};
  } catch (const PyError&) {
    throw;
  } catch (const std::exception& e) {
    throw PyError{crash_exception_type(), std::string(kCrashPrefix) + e.what(), {}};
  } catch (...) {
    throw PyError{crash_exception_type(), std::string(kCrashPrefix) + "unknown exception", {}};
  }
}

}  // namespace bridge_detail

void ClassSpec<bridge_detail::JobCanceller>::define(ClassBuilder<bridge_detail::JobCanceller>& b) {
  b.slot(Py_tp_call, reinterpret_cast<void*>(&bridge_detail::canceller_call));
}

namespace {

RuntimeCell& bridge_cell() {
  // Never destroyed: jobs may still be queued on it while the process exits.
  static auto* cell = new RuntimeCell("the bridge runtime");
  return *cell;
}

PyObject* on_exit(PyObject*, PyObject*) noexcept {
  mark_interpreter_exiting();
  shutdown_runtimes();
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def{"stop_runtimes", &on_exit, METH_NOARGS, nullptr};

}  // namespace

Runtime& bridge_runtime() { return bridge_cell().get(); }

void shutdown_runtimes() {
  // Workers may be waiting for the interpreter lock to complete a job: let them have it
  // while we wait for them (they find the exit flag set and skip Python). Only this
  // process's runtimes are stopped: a forked child never joins its parent's threads.
  GilRelease release;
  bridge_cell().close();
  sdk_runtime_cell().close();
}

bool runtimes_shut_down() { return bridge_cell().closed(); }

void install_exit_hook() {
  Ref atexit = Ref::steal(check(PyImport_ImportModule("atexit")));
  Ref fn = Ref::steal(check(PyCFunction_NewEx(&on_exit_def, nullptr, nullptr)));
  check(Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())).get());
}

}  // namespace dvr::py
