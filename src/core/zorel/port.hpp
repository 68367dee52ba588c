// Opening a hand's port as a shared Modbus context, and closing it (modbus_open/modbus_close).
#pragma once

#include <cstdint>
#include <string>

#include <asio/any_io_executor.hpp>

#include "zorel/enums.hpp"
#include "zorel/operation.hpp"

namespace dvr::zorel {

inline constexpr const char* kModuleTarget = "do_vereva_riv::python::zorel::py_mod_zorel";

// Opens the port at `baud_rate` bits per second for `slave_id` and wraps it in a new shared
// context whose I/O runs on `executor`. On failure logs at error "Failed to open Modbus: "
// and the error, and returns "Failed to open Modbus context: " and the error. Synchronous:
// serves both the client's constructor (any bit rate) and modbus_open.
Result<SharedModbusCtx> open_shared_modbus_ctx(const asio::any_io_executor& executor, const std::string& port_name,
                                               uint32_t baud_rate, uint8_t slave_id);

// modbus_open's body: the bit rate from the Baudrate table.
Result<SharedModbusCtx> modbus_open(const asio::any_io_executor& executor, const std::string& port_name,
                                    Baudrate baudrate, uint8_t slave_id);

// modbus_close's body: waits at the call's place (CallPlaces::for_close: the client's mutex
// only) for the client's running and earlier operations, then disconnects. On failure logs
// at error "Failed to close Modbus: " and returns "Failed to close Modbus context: ", each
// followed by the error.
Task<void> modbus_close(CallPlaces call);

}  // namespace dvr::zorel
