// The hand operations: each runs in the operation frame on the client's shared context and
// addresses the slave its caller names. Failures are the label and the error text; broken
// invariants (firmware checks, undefined enum numbers) are thrown as Panic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorel/enums.hpp"
#include "zorel/operation.hpp"
#include "zorel/results.hpp"

namespace dvr::zorel {

// Commands shared by several operations; they run inside an operation that holds the context.
Task<std::string> read_input_string_for_slave(ModbusCtx& ctx, uint8_t slave, uint16_t address, uint16_t count);
Task<void> set_finger_position(ModbusCtx& ctx, uint8_t slave, FingerId finger, uint16_t position,
                               uint16_t milliseconds);
Task<void> send_reboot_command(ModbusCtx& ctx, uint8_t slave);
Task<void> set_action_cmd(ModbusCtx& ctx, uint8_t slave, ActionCmd command, ActionSequenceId sequence);

// Identity and serial link.
Task<DeviceInfo> get_device_info(SharedModbusCtx shared, uint8_t slave);
Task<std::string> get_device_sn(SharedModbusCtx shared, uint8_t slave);
Task<std::string> get_device_fw_version(SharedModbusCtx shared, uint8_t slave);
Task<SkuType> get_sku_type(SharedModbusCtx shared, uint8_t slave);
Task<Baudrate> get_serialport_baudrate(SharedModbusCtx shared, uint8_t slave);
Task<SerialPortCfg> get_serialport_cfg(SharedModbusCtx shared, uint8_t slave);
Task<void> set_serialport_baudrate(SharedModbusCtx shared, uint8_t slave, Baudrate baudrate);
Task<void> set_slave_id(SharedModbusCtx shared, uint8_t slave, uint8_t new_id);
Task<void> reboot(SharedModbusCtx shared, uint8_t slave);

// State and telemetry.
Task<std::vector<uint16_t>> get_finger_positions(SharedModbusCtx shared, uint8_t slave);
Task<std::vector<int16_t>> get_finger_speeds(SharedModbusCtx shared, uint8_t slave);
Task<std::vector<int16_t>> get_finger_currents(SharedModbusCtx shared, uint8_t slave);
Task<std::vector<uint16_t>> get_motor_state(SharedModbusCtx shared, uint8_t slave);
Task<MotorStatusData> get_motor_status(SharedModbusCtx shared, uint8_t slave);
Task<ButtonPressEvent> get_button_event(SharedModbusCtx shared, uint8_t slave);
Task<uint16_t> get_voltage(SharedModbusCtx shared, uint8_t slave);

}  // namespace dvr::zorel
