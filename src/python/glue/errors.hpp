// Python exceptions as C++ values, the panic and crash exception classes, and the one place
// that turns C++ outcomes into a raised Python exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "glue/python.hpp"
#include "glue/ref.hpp"
#include "utils/error.hpp"
#include "utils/forced_unwind.hpp"

namespace dvr::py {

// A Python exception is already pending on this thread; the entry returns NULL.
struct ErrorAlreadySet {};

// A Python exception to raise: `type` is a borrowed exception class (PyExc_*), `cause` an
// optional exception instance attached as __cause__.
struct PyError {
  PyObject* type;
  std::string message;
  Ref cause;
};

[[noreturn]] inline void throw_error(PyObject* type, std::string message) {
  throw PyError{type, std::move(message), {}};
}
[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_runtime_error(std::string message);

// Throws ErrorAlreadySet when `result` is null (a failed API call with its error set).
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw ErrorAlreadySet{};
  return result;
}
inline int check(int result) {
  if (result < 0) throw ErrorAlreadySet{};
  return result;
}

// A Python API call that should not fail did: print the pending error and panic with
// "Python API call failed".
[[noreturn]] void api_failed();
inline PyObject* expect(PyObject* result) {
  if (result == nullptr) api_failed();
  return result;
}

// The binding layer's panic exception (a BaseException subclass) and the asyncio bridge's
// crash exception (an Exception subclass); created on first use, kept for the process.
PyObject* panic_exception_type();
PyObject* crash_exception_type();
inline constexpr std::string_view kCrashPrefix = "asynchronous job crashed: ";

// Sets the Python exception for the C++ exception being handled. Call only inside a
// catch block. A forced unwind (the interpreter ending a daemon thread that asked for its
// lock while it finalises) is rethrown, never turned into a Python exception: swallowing it
// aborts the process.
void raise_current_exception();

// An interrupt (a BaseException that is not an Exception: SystemExit, KeyboardInterrupt) raised
// by Python code that one of the module's calls ran on the calling thread, where the module
// cannot let it through at once (a logging handler called for one of its records): it is held
// until the call returns, and raised from the call then, as Python raises it from a logging
// call. The first one of a call is kept. Each call from Python holds its own (nested calls
// included); nothing is held on the library's own threads, nor outside a call.
class HeldInterrupt {
 public:
  HeldInterrupt() : outer_(current_) { current_ = this; }
  ~HeldInterrupt() { current_ = outer_; }
  HeldInterrupt(const HeldInterrupt&) = delete;
  HeldInterrupt& operator=(const HeldInterrupt&) = delete;

  // With an exception pending on this thread: takes it into the running call's hold when it is
  // an interrupt and the thread is in a call from Python that may hold it. False (the exception
  // still pending) otherwise.
  static bool take_pending();
  // The call's result, or, when an interrupt is held, the failure with that interrupt raised
  // (an error the call raised itself becomes its context).
  PyObject* raise_over(PyObject* result);

 private:
  static thread_local HeldInterrupt* current_;
  HeldInterrupt* outer_;
  Ref interrupt_;
};

// Runs `body` and returns its result; any C++ exception becomes a Python exception and the
// failure value (nullptr, or -1 for int-returning slots). Every entry point from Python goes
// through here.
//
// Neither this nor any entry point is noexcept: a forced unwind must pass through them (a
// noexcept frame on its way terminates the process).
template <class R, class F>
R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return failure;
  }
}

template <class F>
PyObject* guarded(F&& body) {
  HeldInterrupt held;
  return held.raise_over(guarded<PyObject*>(nullptr, [&] { return body().release(); }));
}

// The type name an error message shows for an object ("int", "MessageParser").
std::string type_name(PyObject* obj);
std::string type_name_of_type(PyTypeObject* type);

// Takes the pending exception, if any, as one owned value, clearing the indicator.
Ref fetch_exception();
// Makes `exc` (an exception instance) the pending exception, with the traceback it carries:
// raised again from here, it still shows where it was first raised.
void restore_exception(Ref exc);
// The str() of an exception value, or a fallback text when it cannot be made.
std::string exception_text(PyObject* exc);

}  // namespace dvr::py
