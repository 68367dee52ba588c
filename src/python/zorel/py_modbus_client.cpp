// PyModbusClient's constructor and methods: each method converts its arguments, clones the
// client's handle into a job that runs the hand operation of its name, and returns the
// asyncio future of the caller's running loop.
#include "zorel/py_modbus_client.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "glue/bridge.hpp"
#include "zorel/api.hpp"
#include "zorel/device_ota.hpp"
#include "zorel/dfu_callback.hpp"
#include "zorel/port.hpp"
#include "zorel/py_job.hpp"
#include "zorel/py_results.hpp"

namespace dvr::py {

using modbus::SharedModbusCtx;

namespace {

// Opens the port in the calling thread, registered with the bridge runtime, whose I/O
// then serves every exchange of the client's jobs. Needs no running loop.
ModbusClient make_client(std::string port_name, uint32_t baudrate, uint8_t slave_id) {
  asio::any_io_executor executor = bridge_runtime().executor();
  auto shared = zorel::open_shared_modbus_ctx(executor, port_name, baudrate, slave_id);
  if (!shared) throw_runtime_error(shared.error().full());
  return ModbusClient{std::move(*shared), std::move(executor)};
}

// A method over the operation `Op(shared, slave_id, args...)`: the parameters after the
// receiver are the operation's own, converted by their native types.
template <auto Op>
struct OpMethod;

template <class T, class... A, modbus::Task<T> (*Op)(SharedModbusCtx, uint8_t, A...)>
struct OpMethod<Op> {
  static Ref call(Shared<ModbusClient> self, uint8_t slave_id, A... args) {
    return spawn_future_on(self->executor, hand_job(Op(self->shared, slave_id, std::move(args)...)));
  }
};

template <auto Op>
constexpr auto method_of = &OpMethod<Op>::call;

// The callables are kept as they are: whether they can be called shows only when the
// update reports. The reports run on the bridge runtime, never on the loop's thread.
Ref start_dfu(Shared<ModbusClient> self, uint8_t slave_id, std::string dfu_file_path, uint64_t wait_secs,
              Ref dfu_state_cb, Ref dfu_progress_cb) {
  auto state_holder = std::make_shared<DfuPyCallback>(std::move(dfu_state_cb));
  auto progress_holder = std::make_shared<DfuPyCallback>(std::move(dfu_progress_cb));
  asio::any_io_executor reports = bridge_runtime().executor();
  return spawn_future_on(
      self->executor,
      hand_job(zorel::start_dfu_operation(self->shared, slave_id, std::move(dfu_file_path), wait_secs,
                                          dfu_state_callback(std::move(state_holder), slave_id, reports),
                                          dfu_progress_callback(std::move(progress_holder), slave_id, reports))));
}

}  // namespace

void ClassSpec<ModbusClient>::define(ClassBuilder<ModbusClient>& b) {
  b.constructor<&make_client, "(port_name, baudrate, slave_id)">();
  // In the order of the class's full method list; methods whose operations the core does not
  // offer yet are left out, not stubbed.
  b.method<method_of<&zorel::get_device_info>, "get_device_info", "(slave_id)">();
  b.method<method_of<&zorel::get_device_sn>, "get_device_sn", "(slave_id)">();
  b.method<method_of<&zorel::get_device_fw_version>, "get_device_fw_version", "(slave_id)">();
  b.method<method_of<&zorel::get_sku_type>, "get_sku_type", "(slave_id)">();
  b.method<method_of<&zorel::get_serialport_cfg>, "get_serialport_cfg", "(slave_id)">();
  b.method<method_of<&zorel::get_serialport_baudrate>, "get_serialport_baudrate", "(slave_id)">();
  b.method<method_of<&zorel::get_voltage>, "get_voltage", "(slave_id)">();
  b.method<method_of<&zorel::get_button_event>, "get_button_event", "(slave_id)">();
  b.method<method_of<&zorel::get_motor_state>, "get_motor_state", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_positions>, "get_finger_positions", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_speeds>, "get_finger_speeds", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_currents>, "get_finger_currents", "(slave_id)">();
  b.method<method_of<&zorel::get_motor_status>, "get_motor_status", "(slave_id)">();
  b.method<method_of<&zorel::reboot>, "reboot", "(slave_id)">();
  b.method<method_of<&zorel::set_serialport_baudrate>, "set_serialport_baudrate", "(slave_id, baudrate)">();
  b.method<method_of<&zorel::set_slave_id>, "set_slave_id", "(slave_id, new_id)">();
  b.method<&start_dfu, "start_dfu", "(slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)">();
}

}  // namespace dvr::py
