// Conversions between Python objects and native values.
//
// Converters from Python never raise: they answer the value or a ConvError, and the entry
// point (`convert_arg`) writes the TypeError/OverflowError texts in one place. Conversions to
// Python make new objects; an interpreter failure there is a panic ("Python API call failed").
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "glue/errors.hpp"
#include "glue/ref.hpp"

namespace dvr::py {

struct ConvError {
  enum class Kind : uint8_t {
    Type,      // wrong type: raised as TypeError "argument 'x': <message>", caused by the first TypeError
    Overflow,  // out of range: raised as OverflowError "<message>", without the name
    Python,    // the interpreter's own error other than TypeError: raised unchanged
  };
  Kind kind;
  std::string message;
  Ref original;  // the interpreter's exception, when it produced one
};

template <class T>
using Conv = std::expected<T, ConvError>;

inline std::unexpected<ConvError> type_error(std::string message, Ref original = {}) {
  return std::unexpected(ConvError{ConvError::Kind::Type, std::move(message), std::move(original)});
}
inline std::unexpected<ConvError> overflow_error() {
  return std::unexpected(ConvError{ConvError::Kind::Overflow, "out of range integral type conversion attempted", {}});
}
// The downcast failure: "'int' object cannot be converted to 'FingerId'".
inline std::unexpected<ConvError> downcast_error(PyObject* obj, std::string_view target) {
  return type_error(fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), target));
}
// Takes the pending interpreter error as a conversion failure.
std::unexpected<ConvError> pending_conv_error();

template <class T, class = void>
struct FromPy;  // static Conv<T> convert(PyObject*)

// Integers: an int (or subclass), or any object with an index conversion; range-checked.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct FromPy<T> {
  static Conv<T> convert(PyObject* obj) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      Ref index = Ref::steal(PyNumber_Index(obj));
      if (!index) return pending_conv_error();
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return pending_conv_error();
      return static_cast<T>(v);
    } else {
      long long v = PyLong_AsLongLong(obj);
      if (v == -1 && PyErr_Occurred()) return pending_conv_error();
      if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max())))
        return overflow_error();
      return static_cast<T>(v);
    }
  }
};

// bool: True/False or a numpy boolean scalar; ints are refused.
template <>
struct FromPy<bool> {
  static Conv<bool> convert(PyObject* obj);
};

template <>
struct FromPy<double> {
  static Conv<double> convert(PyObject* obj);
};

// str: a str or subclass, as UTF-8.
template <>
struct FromPy<std::string> {
  static Conv<std::string> convert(PyObject* obj);
};

// A path, device name or address, or a text that goes to a device: a str like any other, but
// one holding a NUL is refused with the interpreter's own ValueError "embedded null byte", as
// Python's open() refuses it. The system calls read the text only up to the NUL: another port
// or file than the one named would be opened; a device would store the NUL as a character.
struct Path {
  std::string text;
};
template <>
struct FromPy<Path> {
  static Conv<Path> convert(PyObject* obj);
};

// Any object, kept by reference.
template <>
struct FromPy<Ref> {
  static Conv<Ref> convert(PyObject* obj) { return Ref::borrow(obj); }
};

// A bytes object (or subclass), viewed in place: valid while the argument is alive, that is
// for the synchronous part of the call.
struct Bytes {
  std::span<const uint8_t> data;
};
template <>
struct FromPy<Bytes> {
  static Conv<Bytes> convert(PyObject* obj) {
    if (!PyBytes_Check(obj)) return downcast_error(obj, "PyBytes");
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &buffer, &size) < 0) return pending_conv_error();
    return Bytes{{reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(size)}};
  }
};

// Sizes `out` for a sequence's reported length. A length that cannot be reserved (a
// sequence that claims more elements than memory holds) sets the interpreter's MemoryError,
// as list() of such a sequence does, and answers false.
template <class T>
bool reserve_for_length(std::vector<T>& out, Py_ssize_t length) {
  try {
    out.reserve(static_cast<size_t>(length));
    return true;
  } catch (const std::exception&) {  // std::length_error beyond max_size(), std::bad_alloc below
    PyErr_NoMemory();
    return false;
  }
}

// Lists: any sequence but a str, element by element.
template <class T>
struct FromPy<std::vector<T>> {
  static Conv<std::vector<T>> convert(PyObject* obj) {
    if (PyUnicode_Check(obj)) return type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) return downcast_error(obj, "Sequence");
    std::vector<T> out;
    Py_ssize_t size = PyObject_Length(obj);
    if (size < 0) PyErr_Clear();
    else if (!reserve_for_length(out, size)) return pending_conv_error();
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return pending_conv_error();
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      Conv<T> v = FromPy<T>::convert(item.get());
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    if (PyErr_Occurred()) return pending_conv_error();
    return out;
  }
};

// Raises the Python exception for a failed conversion of parameter `name`. A TypeError gets
// the name, and the first TypeError (the interpreter's, or one made from `message`) as its
// __cause__.
[[noreturn]] void raise_conv_error(ConvError error, std::string_view name);

template <class T>
T convert_arg(PyObject* obj, std::string_view name) {
  Conv<T> v = FromPy<T>::convert(obj);
  if (!v) raise_conv_error(std::move(v.error()), name);
  return std::move(*v);
}

// --- native -> Python -------------------------------------------------------------

template <class T, class = void>
struct ToPy;  // static Ref convert(const T&)

template <class T>
Ref to_py(const T& value) {
  return ToPy<T>::convert(value);
}

template <>
struct ToPy<Ref> {
  static Ref convert(const Ref& r) { return r; }
};

template <>
struct ToPy<bool> {
  static Ref convert(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ToPy<T> {
  static Ref convert(T v) {
    if constexpr (std::is_signed_v<T>) return Ref::steal(expect(PyLong_FromLongLong(v)));
    else return Ref::steal(expect(PyLong_FromUnsignedLongLong(v)));
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct ToPy<T> {
  static Ref convert(T v) { return Ref::steal(expect(PyFloat_FromDouble(static_cast<double>(v)))); }
};

template <>
struct ToPy<std::string> {
  static Ref convert(const std::string& s) {
    return Ref::steal(expect(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
  }
};

template <>
struct ToPy<std::string_view> {
  static Ref convert(std::string_view s) {
    return Ref::steal(expect(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
  }
};

// Byte vectors become bytes.
template <>
struct ToPy<std::vector<uint8_t>> {
  static Ref convert(const std::vector<uint8_t>& b) {
    return Ref::steal(expect(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                       static_cast<Py_ssize_t>(b.size()))));
  }
};

// Other vectors, and spans, become lists, created at their final length.
template <class T>
struct ToPy<std::span<const T>> {
  static Ref convert(std::span<const T> v) {
    Ref list = Ref::steal(expect(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (size_t i = 0; i < v.size(); ++i) {
      Ref item = to_py(v[i]);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  }
};

template <class T>
struct ToPy<std::vector<T>> {
  static Ref convert(const std::vector<T>& v) { return ToPy<std::span<const T>>::convert(v); }
};

// Rows made on demand: `size()` rows, row i written by `write_row(i, row)` into a vector of
// `value_type`. Each row goes into one reused vector and becomes a list at once, so the rows
// are never all held natively.
template <class R>
concept RowSource = requires(const R& rows, std::vector<typename R::value_type>& row) {
  { rows.size() } -> std::convertible_to<size_t>;
  rows.write_row(size_t{0}, row);
};

template <RowSource R>
struct ToPy<R> {
  static Ref convert(const R& rows) {
    using T = typename R::value_type;
    Ref list = Ref::steal(expect(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    std::vector<T> row;
    for (size_t i = 0; i < rows.size(); ++i) {
      rows.write_row(i, row);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(std::span<const T>(row)).release());
    }
    return list;
  }
};

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace dvr::py
