// PyUloDevice and the kit's enum classes.
#pragma once

#include "glue/class.hpp"
#include "glue/enum_class.hpp"
#include "serial/serial_stream.hpp"
#include "ulo/enums.hpp"

namespace dvr::py {

struct PyUloDevice {
  // The port that start_data_stream opens and the commands write to; PySerialStream holds the same
  // type, so both share the start and write jobs.
  serial::SerialStreamState state;
};

template <>
struct ClassSpec<PyUloDevice> {
  static constexpr const char* name = "PyUloDevice";
  static constexpr bool process_bound = true;
  static void define(ClassBuilder<PyUloDevice>& b);
};

}  // namespace dvr::py
