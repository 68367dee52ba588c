// The `ulo` child module.
#pragma once

#include "glue/python.hpp"

namespace dvr::py {

void build_ulo_module(PyObject* module);

}  // namespace dvr::py
