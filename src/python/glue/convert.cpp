// Conversions that need more than a line, and the raising of conversion failures.
#include "glue/convert.hpp"

namespace dvr::py {

// Carries conversion failures as values between the converters and the point where they are
// raised. A converter that meets an interpreter error calls pending_conv_error, which empties the
// error indicator and keeps the exception object in the ConvError. raise_conv_error is the other
// end: it throws a new exception with the old one as its cause, or puts the kept one back
// unchanged.
std::unexpected<ConvError> pending_conv_error() {
  Ref exc = fetch_exception();
  std::string text = exc ? exception_text(exc.get()) : std::string("unknown error");
  ConvError::Kind kind = ConvError::Kind::Python;
  if (exc && PyErr_GivenExceptionMatches(exc.get(), PyExc_TypeError)) kind = ConvError::Kind::Type;
  return std::unexpected(ConvError{kind, std::move(text), std::move(exc)});
}

Conv<bool> FromPy<bool>::convert(PyObject* obj) {
  // True and False are singletons and bool cannot be subclassed, so comparing pointers is enough.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // numpy's boolean scalar: its type is numpy.bool_ (numpy.bool in numpy 2).
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  // A type without a readable `__module__` is simply not numpy's; the lookup error must not stay
  // pending behind the returned ConvError.
  if (!module) PyErr_Clear();
  if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
    std::string name = type_name(obj);
    if (name == "bool_" || name == "bool") {
      // Without this slot PyObject_IsTrue would fall back on the length, or take the object as
      // true, instead of failing.
      if (PyType_GetSlot(Py_TYPE(obj), Py_nb_bool) == nullptr)
        return type_error("object of type '" + name + "' does not define a '__bool__' conversion");
      int truth = PyObject_IsTrue(obj);
      if (truth < 0) return pending_conv_error();
      return truth == 1;
    }
  }
  return downcast_error(obj, "PyBool");
}

Conv<double> FromPy<double>::convert(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid value, so it means failure only with an exception pending.
  if (v == -1.0 && PyErr_Occurred()) return pending_conv_error();
  return v;
}

Conv<std::string> FromPy<std::string>::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return downcast_error(obj, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  // A str holding a lone surrogate has no UTF-8 form and ends here.
  if (utf8 == nullptr) return pending_conv_error();
  // The explicit size keeps embedded NULs, which the Path conversion then looks for.
  return std::string(utf8, static_cast<size_t>(size));
}

Conv<Path> FromPy<Path>::convert(PyObject* obj) {
  Conv<std::string> text = FromPy<std::string>::convert(obj);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->find('\0') != std::string::npos) {
    // Set only to be fetched again on the next line: a ValueError becomes Kind::Python, so it is
    // raised without the argument's name.
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return pending_conv_error();
  }
  return Path{std::move(*text)};
}

void raise_conv_error(ConvError error, std::string_view name) {
  switch (error.kind) {
    case ConvError::Kind::Type: {
      // The named TypeError always chains the first one: the interpreter's own, or one made
      // here from the text the converter wrote (downcasts, `str` for a list, ...).
      Ref cause = std::move(error.original);
      // For an int passed as str parameter `x`, the cause reads "'int' object cannot be converted
      // to 'PyString'" and the raised error puts "argument 'x': " before it.
      if (!cause) {
        Ref text = Ref::steal(expect(PyUnicode_FromStringAndSize(error.message.data(),
                                                                 static_cast<Py_ssize_t>(error.message.size()))));
        cause = Ref::steal(expect(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr)));
      }
      throw PyError{PyExc_TypeError, "argument '" + std::string(name) + "': " + error.message, std::move(cause)};
    }
    case ConvError::Kind::Overflow:
      if (error.original) break;
      throw_error(PyExc_OverflowError, std::move(error.message));
    case ConvError::Kind::Python:
      break;
  }
  // The interpreter's own error, raised unchanged.
  restore_exception(std::move(error.original));
  throw ErrorAlreadySet{};
}

}  // namespace dvr::py

