// Exception classes of the binding layer and the conversion of C++ outcomes.
#include "glue/errors.hpp"

#include <cstdio>

#include "utils/own_thread.hpp"

namespace dvr::py {
namespace {

// Moves failures between the interpreter's error indicator, owned exception objects and C++
// exceptions. fetch_exception and restore_exception are the two halves that the rest builds on:
// one empties the indicator into a single instance, the other fills it again. At an entry point,
// raise_current_exception translates what the body threw, and HeldInterrupt::raise_over may then
// replace that outcome with an interrupt put aside earlier by take_pending.
PyObject* make_exception_class(const char* name, PyObject* base, const char* doc) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    PyErr_Print();
    std::fprintf(stderr, "fatal: cannot create exception class %s\n", name);
    std::abort();
  }
  return type;  // kept for the process
}

}  // namespace

// Made at the first use, under the interpreter lock (at import, which sets them as attributes).
PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = make_exception_class("do_vereva_riv.InternalPanic", PyExc_BaseException,
                                "A broken invariant inside the module, raised by a synchronous call.");
  return type;
}

PyObject* crash_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = make_exception_class("do_vereva_riv.AsyncJobCrashed", PyExc_Exception,
                                "A broken invariant inside an asynchronous job.");
  return type;
}

[[noreturn]] void throw_type_error(std::string message) { throw_error(PyExc_TypeError, std::move(message)); }
[[noreturn]] void throw_runtime_error(std::string message) { throw_error(PyExc_RuntimeError, std::move(message)); }

[[noreturn]] void api_failed() {
  // Printing shows the cause, which the fixed panic text does not carry, and leaves the indicator
  // empty for the panic's own exception.
  if (PyErr_Occurred()) PyErr_Print();
  panic("Python API call failed");
}

Ref fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  // The fetched value may still be a bare message or null; normalizing makes it an instance that
  // can be chained or turned into text.
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is fetched apart from the value, so it is attached before its reference is
  // dropped; restore_exception reads it back from there.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

void restore_exception(Ref exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  // PyErr_Restore takes over all three references, and Py_TYPE only lends one.
  Py_INCREF(type);
  // A null traceback would not leave the exception's own in place: CPython 3.11 raises it
  // without one, 3.12 and later clear the one it holds.
  PyObject* tb = PyException_GetTraceback(exc.get());
  PyErr_Restore(type, exc.release(), tb);
}

std::string exception_text(PyObject* exc) {
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) {
    // A failing str() must not leave a second exception pending while the first is being
    // described.
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(utf8, size);
}

std::string type_name_of_type(PyTypeObject* type) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(utf8, size);
}

std::string type_name(PyObject* obj) { return type_name_of_type(Py_TYPE(obj)); }

thread_local HeldInterrupt* HeldInterrupt::current_ = nullptr;

bool HeldInterrupt::take_pending() {
  HeldInterrupt* call = current_;
  if (call == nullptr || OwnThread::current_life() != nullptr) return false;
  // An ordinary error such as ValueError stays pending for the caller; KeyboardInterrupt passes on
  // to be held.
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) return false;
  // Fetched even when one is already held, because answering true means that the indicator is
  // empty.
  Ref interrupt = fetch_exception();
  if (!call->interrupt_) call->interrupt_ = std::move(interrupt);  // a later one is dropped
  return true;
}

PyObject* HeldInterrupt::raise_over(PyObject* result) {
  if (!interrupt_) return result;
  // A call may not return a value with an exception set, so a successful result is given up; it is
  // null when the body failed.
  Py_XDECREF(result);
  Ref own_error = fetch_exception();
  // PyException_SetContext steals its reference, hence the release.
  if (own_error) PyException_SetContext(interrupt_.get(), own_error.release());
  restore_exception(std::move(interrupt_));
  return nullptr;
}

void raise_current_exception() {
  try {
    // Rethrowing lets the handlers below choose by type. std::bad_alloc must come before
    // std::exception, its base, or running out of memory would be raised as a panic.
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const PyError& e) {
    PyErr_SetString(e.type, e.message.c_str());
    if (e.cause) {
      // The cause needs an instance to hang on, so the error just set is taken out, given its
      // cause and put back.
      Ref raised = fetch_exception();
      // PyException_SetCause steals a reference, while the C++ exception being handled keeps its
      // own.
      Py_INCREF(e.cause.get());
      PyException_SetCause(raised.get(), e.cause.get());
      restore_exception(std::move(raised));
    }
  } catch (const Panic& p) {
    PyErr_SetString(panic_exception_type(), p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception_type(), e.what());
  } catch (...) {
    // A forced unwind matches none of the typed handlers and lands here, so it has to leave before
    // a Python error is set.
    rethrow_forced_unwind();
    PyErr_SetString(panic_exception_type(), "unknown C++ exception");
  }
}

}  // namespace dvr::py
