// The `zorel` child module: its classes in their fixed order, then init_config, modbus_open,
// modbus_close and list_available_ports.
#include "zorel/py_mod_zorel.hpp"

#include <string>
#include <utility>

#include "glue/bridge.hpp"
#include "glue/module.hpp"
#include "port_list.hpp"
#include "utils/log.hpp"
#include "utils/logging_desktop.hpp"
#include "zorel/config.hpp"
#include "zorel/port.hpp"
#include "zorel/py_job.hpp"
#include "zorel/py_modbus_client.hpp"
#include "zorel/py_results.hpp"

namespace dvr::py {

using namespace dvr::zorel;

namespace {

// Installs the console formatter (first call only), logs the version line (every call) and
// stores the firmware type.
void init_config_fn(ZorelFirmwareType fw_type) {
  log::init_desktop_logging(log::Level::Info);
  DVR_LOG_AT(log::Level::Info, "do_vereva_riv::utils::logging_desktop", "src/utils/logging_desktop", 14,
             "do_vereva_riv version: 0.4.0");
  zorel::init_config(fw_type);
}

// The open runs inside the job, blocking the worker that runs it for as long as the system
// takes. The port is registered with the job's strand, which then serves the new client.
asio::awaitable<ModbusClient> open_job(asio::any_io_executor executor, std::string port_name, Baudrate baudrate,
                                       uint8_t slave_id) {
  auto shared = zorel::modbus_open(executor, port_name, baudrate, slave_id);
  if (!shared) throw JobFailure{PyExc_RuntimeError, shared.error().full()};
  co_return ModbusClient{std::move(*shared), std::move(executor)};
}

Ref modbus_open_fn(Path port_name, Baudrate baudrate, uint8_t slave_id) {
  asio::any_io_executor executor = bridge_runtime().executor();
  return spawn_future_on(executor, open_job(executor, std::move(port_name.text), baudrate, slave_id),
                         [](ModbusClient&& client) {
                           // A failed creation drops the handle, which closes the new port again.
                           return PyClass<ModbusClient>::create(std::move(client));
                         });
}

// Waits for the client's running and queued operations (its mutex), then disconnects.
Ref modbus_close_fn(Shared<ModbusClient> client) {
  return spawn_future_on(client->executor, hand_job(zorel::modbus_close(modbus::CallPlaces::for_close(client->shared))));
}

PyMethodDef zorel_functions[] = {
    function_def<&init_config_fn, "init_config", "(fw_type)">(),
    function_def<&modbus_open_fn, "modbus_open", "(port_name, baudrate, slave_id)">(),
    function_def<&modbus_close_fn, "modbus_close", "(client)">(),
    function_def<&list_available_ports, "list_available_ports", "()">(),
};

}  // namespace

void init_zorel_module(PyObject* module) {
  add_class<EnumBox<ZorelFirmwareType>>(module);
  add_class<EnumBox<Baudrate>>(module);
  add_class<EnumBox<BaudrateCAN>>(module);
  add_class<EnumBox<ZorelError>>(module);
  add_class<EnumBox<SkuType>>(module);
  add_class<EnumBox<FingerId>>(module);
  add_class<EnumBox<FingerUnitMode>>(module);
  add_class<EnumBox<MotorState>>(module);
  add_class<EnumBox<LedMode>>(module);
  add_class<EnumBox<LedColor>>(module);
  add_class<EnumBox<ForceLevel>>(module);
  add_class<EnumBox<PressState>>(module);
  add_class<EnumBox<ActionSequenceId>>(module);
  add_class<EnumBox<ActionCmd>>(module);
  add_class<EnumBox<ActionStatus>>(module);
  add_class<EnumBox<DfuState>>(module);
  add_class<EnumBox<RegisterAddressV1>>(module);
  add_class<EnumBox<RegisterAddressV2>>(module);
  add_class<ModbusClient>(module);
  add_class<SerialPortCfg>(module);
  add_class<DeviceInfo>(module);
  add_class<MotorStatusData>(module);
  add_class<TouchSensorStatus>(module);
  add_class<TouchRawData>(module);
  add_class<LedInfo>(module);
  add_class<ButtonPressEvent>(module);
  add_class<ActionSequenceItem>(module);
  add_class<ActionSequence>(module);
  add_class<TurboConfig>(module);
  for (PyMethodDef& def : zorel_functions) add_function(module, &def);
}

}  // namespace dvr::py
