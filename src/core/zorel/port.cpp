// Port open and close of the hand's child module.
#include "zorel/port.hpp"

namespace dvr::zorel {

Result<SharedModbusCtx> open_shared_modbus_ctx(const asio::any_io_executor& executor, const std::string& port_name,
                                               uint32_t baud_rate, uint8_t slave_id) {
  auto ctx = modbus::open_modbus_ctx(executor, port_name, baud_rate, slave_id);
  // The error text is built once and used for both the log and the returned failure, so the two
  // carry the same cause.
  if (!ctx) {
    const std::string text = ctx.error().full();
    DVR_ERROR(kModuleTarget, "Failed to open Modbus: {}", text);
    return fail("Failed to open Modbus context: " + text);
  }
  return modbus::make_shared_modbus_ctx(std::move(*ctx));
}

Result<SharedModbusCtx> modbus_open(const asio::any_io_executor& executor, const std::string& port_name,
                                    Baudrate baudrate, uint8_t slave_id) {
  return open_shared_modbus_ctx(executor, port_name, baudrate_bits(baudrate), slave_id);
}

Task<void> modbus_close(CallPlaces call) {
  // The guard lives to the end of the coroutine, so the client stays locked while the port is
  // closing.
  utils::AsyncMutex::Guard hold = co_await call.claim_client();
  // A guard without the lock means the claim was cancelled: the port is left as it was and nothing
  // is logged.
  if (!hold.owns_lock()) co_return fail(modbus::kCancelledText);
  auto closed = co_await call.ctx().close();
  if (!closed) {
    const std::string text = closed.error().full();
    DVR_ERROR(kModuleTarget, "Failed to close Modbus: {}", text);
    co_return fail("Failed to close Modbus context: " + text);
  }
  co_return closed;
}

}  // namespace dvr::zorel
