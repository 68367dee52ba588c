// Binding of call arguments to named parameters.
#include "glue/args.hpp"

#include <string>

#include <fmt/format.h>

namespace dvr::py {
namespace {

// Matches a call's arguments to parameter names and raises TypeError when they do not fit. Both
// entry points work in the same order: positional values fill out from the front and null the
// rest, keywords then fill the null slots, and a last pass reports those still null. A null slot
// therefore means not given yet, and out needs one slot per name.
std::string plural(size_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

void bind_keyword(std::string_view fn, std::span<const std::string_view> names, PyObject* key, PyObject* value,
                  std::span<PyObject*> out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (utf8 == nullptr) {
    // A key with no UTF-8 form leaves an error pending; it is cleared so that the TypeError
    // replaces it.
    PyErr_Clear();
    throw_type_error(fmt::format("{}() keywords must be strings", fn));
  }
  std::string_view k(utf8, static_cast<size_t>(size));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != k) continue;
    // The slot was filled by position or by an earlier keyword. A passed None is not null, so it
    // counts as filled.
    if (out[i] != nullptr) throw_type_error(fmt::format("{}() got multiple values for argument '{}'", fn, k));
    out[i] = value;
    return;
  }
  throw_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", fn, k));
}

// Collects all the missing names before raising: for names a and b with only a given, the text
// ends in "missing 1 required positional argument: 'b'".
void check_complete(std::string_view fn, std::span<const std::string_view> names, std::span<PyObject*> out) {
  std::string missing;
  size_t count = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (out[i] != nullptr) continue;
    ++count;
    if (!missing.empty()) missing += ", ";
    missing += fmt::format("'{}'", names[i]);
  }
  if (count == 0) return;
  throw_type_error(fmt::format("{}() missing {}: {}", fn, plural(count, "required positional argument"), missing));
}

void bind_positional(std::string_view fn, std::span<const std::string_view> names, PyObject* const* args,
                     size_t nargs, std::span<PyObject*> out) {
  if (nargs > names.size())
    throw_type_error(fmt::format("{}() takes {} but {} {} given", fn, plural(names.size(), "positional argument"), nargs,
                                 nargs == 1 ? "was" : "were"));
  // Writes every slot, so out may come in uninitialised.
  for (size_t i = 0; i < names.size(); ++i) out[i] = i < nargs ? args[i] : nullptr;
}

}  // namespace

void bind_fastcall(std::string_view fn, std::span<const std::string_view> names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  bind_positional(fn, names, args, static_cast<size_t>(nargs), out);
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1 and the value
    // of b is args[1].
    for (Py_ssize_t i = 0; i < nkw; ++i)
      bind_keyword(fn, names, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
  }
  check_complete(fn, names, out);
}

void bind_tuple(std::string_view fn, std::span<const std::string_view> names, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> out) {
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  std::array<PyObject*, 32> pos{};
  // Checked here as well as in bind_positional, because the copy loop below fills pos before that
  // call.
  if (static_cast<size_t>(nargs) > names.size())
    throw_type_error(fmt::format("{}() takes {} but {} {} given", fn, plural(names.size(), "positional argument"),
                                 nargs, nargs == 1 ? "was" : "were"));
  for (Py_ssize_t i = 0; i < nargs; ++i) pos[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  bind_positional(fn, names, pos.data(), static_cast<size_t>(nargs), out);
  if (kwargs != nullptr) {
    // PyDict_Next lends its references, so the values in out stay borrowed and are valid only
    // while the caller's dict and tuple live.
    PyObject *key, *value;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) bind_keyword(fn, names, key, value, out);
  }
  check_complete(fn, names, out);
}

}  // namespace dvr::py
