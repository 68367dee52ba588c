// Owned Python references.
#pragma once

#include <utility>

#include "glue/gil.hpp"
#include "glue/python.hpp"

namespace dvr::py {

// A strong reference, released on destruction. Needs the interpreter lock for every
// operation that touches the count (construction from a borrow, copy, destruction).
//
// A thread that the interpreter is ending (gil.hpp) releases none: its forced unwind runs
// these destructors without the interpreter lock, and its references are left alone (the
// process is ending). The destructor lets the unwind pass (noexcept(false)): a release may
// run Python code, which may be where the interpreter ends the thread.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() noexcept(false) {
    if (obj_ != nullptr && may_release_references()) call_watched([this] { Py_DECREF(obj_); });
  }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace dvr::py
