// PyModbusClient: the Python class through which a program drives hands on one serial line.
#pragma once

#include "glue/class.hpp"
#include "modbus/modbus_ctx.hpp"

namespace dvr::py {

// The object's only content: the shared handle of its Modbus context. Jobs hold clones of
// it; the port closes when the last holder lets go.
struct ModbusClient {
  modbus::SharedModbusCtx shared;
};

template <>
struct ClassSpec<ModbusClient> {
  static constexpr const char* name = "PyModbusClient";
  static void define(ClassBuilder<ModbusClient>& b);
};

}  // namespace dvr::py
