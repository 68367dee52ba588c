// PyModbusClient: the Python class through which a program drives hands on one serial line.
#pragma once

#include "glue/class.hpp"
#include "modbus/modbus_ctx.hpp"

namespace dvr::py {

// The shared handle of the client's Modbus context, and the executor its port was opened
// on, where the client's jobs run. Jobs hold clones of the handle; the port closes when the
// last holder lets go.
struct ModbusClient {
  modbus::SharedModbusCtx shared;
  asio::any_io_executor executor;
};

template <>
struct ClassSpec<ModbusClient> {
  static constexpr const char* name = "PyModbusClient";
  static constexpr bool process_bound = true;
  static void define(ClassBuilder<ModbusClient>& b);
};

}  // namespace dvr::py
