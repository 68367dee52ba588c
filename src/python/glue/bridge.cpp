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

// The method names the bridge calls on every job, made once (interned: attribute lookups
// with them compare pointers).
struct Names {
  PyObject* cancelled = intern("cancelled");
  PyObject* done = intern("done");
  PyObject* set_result = intern("set_result");
  PyObject* set_exception = intern("set_exception");
  PyObject* create_future = intern("create_future");
  PyObject* add_done_callback = intern("add_done_callback");
  PyObject* remove_done_callback = intern("remove_done_callback");
  PyObject* call_soon_threadsafe = intern("call_soon_threadsafe");

  static PyObject* intern(const char* text) { return expect(PyUnicode_InternFromString(text)); }
};

// Made under the interpreter lock at the first use, kept for the process. (Such values are
// set once through a plain pointer, never as lazily made statics: see utils/fork.hpp.)
const Names& names() {
  static const Names* n = nullptr;
  if (n == nullptr) n = new Names();
  return *n;
}

// `obj.name(args...)`; a new reference, or null with the Python error set.
template <class... Args>
PyObject* call_method(PyObject* obj, PyObject* name, Args... args) {
  return PyObject_CallMethodObjArgs(obj, name, args..., nullptr);
}

PyObject* canceller_call(PyObject* self, PyObject* args, PyObject*) {
  return guarded([&] {
    PyObject* future = PyTuple_Size(args) == 1 ? PyTuple_GetItem(args, 0) : nullptr;
    if (future == nullptr) throw_type_error("expected the future");
    Ref cancelled = Ref::steal(check(call_method(future, names().cancelled)));
    if (cancelled.get() == Py_True) {
      std::shared_ptr<Pending> pending = Instance<JobCanceller>::of(self)->value().pending;
      // The signal belongs to the job's thread; emitting here would race the job.
      asio::post(pending->executor, [pending] { pending->signal.emit(asio::cancellation_type::terminal); });
    }
    return none();
  });
}

// Runs on the loop thread: completes the future unless it is done already (cancelled). The
// canceller comes off first: a future completed by its job has no job left to cancel, and
// the loop is spared running the callback.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 4) throw_type_error("expected (future, canceller, is_exception, value)");
    PyObject* future = args[0];
    Ref done = Ref::steal(check(call_method(future, names().done)));
    if (done.get() == Py_True) return none();
    check(Ref::steal(call_method(future, names().remove_done_callback, args[1])).get());
    PyObject* method = args[2] == Py_True ? names().set_exception : names().set_result;
    check(Ref::steal(call_method(future, method, args[3])).get());
    return none();
  });
}

PyMethodDef complete_future_def{"complete_future",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)),
                                METH_FASTCALL, nullptr};

PyObject* complete_future_fn() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) fn = expect(PyCFunction_NewEx(&complete_future_def, nullptr, nullptr));
  return fn;
}

PyObject* get_running_loop_fn() {
  // The import runs Python code, which may let another thread in: that thread may make its
  // own, and one of the two is kept (a reference to a module attribute; nothing is lost).
  static PyObject* fn = nullptr;
  if (fn == nullptr) {
    Ref asyncio = Ref::steal(check(PyImport_ImportModule("asyncio")));
    PyObject* made = check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    if (fn == nullptr) fn = made; else Py_DECREF(made);
  }
  return fn;
}

}  // namespace

// Every job whose future is not complete yet, and whether jobs are still admitted. Both ends
// of the exit hook's promise live here, with one error: a job asked for after the hook is
// refused, and a job still pending at the hook is failed, each with kShutDownText.
//
// Touched only under the interpreter lock, which orders it with every completion and which a
// fork from Python holds as well: a child gets a consistent copy, and the jobs it lists (its
// parent's, which no thread of the child runs) fail at the child's own exit.
class Jobs {
 public:
  // Lists the job; false once the bridge has shut down, the job's future failing instead.
  bool admit(const std::shared_ptr<Pending>& pending) {
    // Also refused once the runtimes have ended without the hook (a process whose program
    // threads all ended): no thread would run the job.
    if (shut_down_ || runtimes_ended()) {
      fail(*pending);
      return false;
    }
    pending->listed = pending;
    pending->prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = pending.get();
    tail_ = pending.get();
    return true;
  }

  // Takes a job off the list (its future is being completed). The caller holds a reference.
  void finish(Pending& pending) {
    if (!pending.listed) return;
    (pending.prev != nullptr ? pending.prev->next : head_) = pending.next;
    (pending.next != nullptr ? pending.next->prev : tail_) = pending.prev;
    pending.prev = pending.next = nullptr;
    pending.listed.reset();
  }

  // From now on refuses every job, and fails every job still pending.
  void shut_down() {
    shut_down_ = true;
    while (head_ != nullptr) {
      std::shared_ptr<Pending> pending = head_->listed;
      fail(*pending);  // takes it off the list
    }
  }

 private:
  // Never raises (the exit hook calls it): without the memory for the message, the class
  // alone is the failure.
  static void fail(Pending& pending) {
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", kShutDownText));
    if (!error) {
      PyErr_Clear();
      error = Ref::borrow(PyExc_RuntimeError);
    }
    schedule_completion(pending, std::move(error), true);
  }

  bool shut_down_ = false;
  Pending* head_ = nullptr;
  Pending* tail_ = nullptr;
};

// Kept for the process: jobs may be pending at its end.
Jobs* const job_list = new Jobs();

Jobs& jobs() { return *job_list; }

NewJob create_future(const asio::any_io_executor& executor) {
  if (!runs_serially(executor)) panic("a job's executor must be a strand of a runtime");
  Ref loop = Ref::steal(check(PyObject_CallNoArgs(get_running_loop_fn())));
  Ref future = Ref::steal(check(call_method(loop.get(), names().create_future)));
  auto pending = std::make_shared<Pending>(executor);
  Ref canceller = PyClass<JobCanceller>::create(JobCanceller{pending});
  check(Ref::steal(call_method(future.get(), names().add_done_callback, canceller.get())).get());
  pending->loop = loop.release();
  pending->future = Ref(future).release();
  pending->canceller = canceller.release();
  // Last, with no call into Python after it: the admission and the exit hook's shut-down are
  // ordered by the interpreter lock, which nothing here may let go of in between.
  if (!jobs().admit(pending)) return NewJob{nullptr, std::move(future)};
  return NewJob{std::move(pending), std::move(future)};
}

void schedule_completion(Pending& pending, Ref value, bool is_exception) {
  if (pending.future == nullptr) return;  // completed already (its future was taken then)
  jobs().finish(pending);
  Ref loop = Ref::steal(std::exchange(pending.loop, nullptr));
  Ref future = Ref::steal(std::exchange(pending.future, nullptr));
  Ref canceller = Ref::steal(std::exchange(pending.canceller, nullptr));
  Ref scheduled = Ref::steal(call_watched([&] {
    return call_method(loop.get(), names().call_soon_threadsafe, complete_future_fn(), future.get(), canceller.get(),
                       is_exception ? Py_True : Py_False, value.get());
  }));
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
    rethrow_forced_unwind();
    throw PyError{crash_exception_type(), std::string(kCrashPrefix) + "unknown exception", {}};
  }
}

}  // namespace bridge_detail

void ClassSpec<bridge_detail::JobCanceller>::define(ClassBuilder<bridge_detail::JobCanceller>& b) {
  b.slot(Py_tp_call, reinterpret_cast<void*>(&bridge_detail::canceller_call));
}

namespace {

PyObject* on_exit(PyObject*, PyObject*) {
  mark_interpreter_exiting();
  shutdown_runtimes();
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def{"stop_runtimes", &on_exit, METH_NOARGS, nullptr};

}  // namespace

RuntimeCell& bridge_runtime() { return bridge_runtime_cell(); }

void shutdown_runtimes() {
  // Under the interpreter lock, which every completion takes: each job either completed
  // before this or fails here, and a worker that finishes one later finds its future taken
  // (or the exit flag set) and leaves Python alone.
  bridge_detail::jobs().shut_down();
  // Workers may be waiting for the interpreter lock to complete a job: let them have it
  // while we wait for them (they find the exit flag set and skip Python). A worker still
  // inside Python after kExitPatience (a callback that blocks) is left behind. Only this
  // process's runtimes are stopped: a forked child never joins its parent's threads.
  GilRelease release;
  end_runtimes(OwnThread::Clock::now() + kExitPatience);
}

void install_exit_hook() {
  Ref atexit = Ref::steal(check(PyImport_ImportModule("atexit")));
  Ref fn = Ref::steal(check(PyCFunction_NewEx(&on_exit_def, nullptr, nullptr)));
  check(Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())).get());
}

}  // namespace dvr::py
