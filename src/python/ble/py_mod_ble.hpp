// The `ble` child module: the Bluetooth LE enums, the five asynchronous functions and the
// seven callback setters.
#pragma once

#include "glue/python.hpp"

namespace dvr::py {

void build_ble_module(PyObject* module);

}  // namespace dvr::py
