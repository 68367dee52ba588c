// The `zorel` child module: the hand's enums and register maps, PyModbusClient, the result
// classes and the module functions.
#pragma once

#include "glue/python.hpp"

namespace dvr::py {

// Fills the child module; the first failure is raised (and aborts the import).
void init_zorel_module(PyObject* module);

}  // namespace dvr::py
