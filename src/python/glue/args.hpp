// Argument extraction for functions, methods and constructors: positional or keyword
// parameters, all required.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "glue/errors.hpp"
#include "glue/python.hpp"

namespace dvr::py {

// Fills `out` (one slot per parameter, borrowed references) from a vectorcall argument
// array and its keyword names, or raises TypeError the way Python functions do.
void bind_fastcall(std::string_view fn, std::span<const std::string_view> names, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// The same from an argument tuple and keyword dict (the constructor slot's calling form).
void bind_tuple(std::string_view fn, std::span<const std::string_view> names, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> out);

}  // namespace dvr::py
