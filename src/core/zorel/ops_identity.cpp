// Identity and serial-link operations: model, serial number, firmware version, link settings.
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"
#include "zorel/text.hpp"

namespace dvr::zorel {
namespace {

// The identity registers have the same addresses in both maps.
constexpr uint16_t kSkuType = addr(RegisterAddressV1::SkuType);
// Written by set_slave_id_body and read by serialport_cfg_body. Every request is addressed by this
// id, so a new value changes how the hand must be called after its restart.
constexpr uint16_t kSlaveId = addr(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrate = addr(RegisterAddressV1::Baudrate);
constexpr uint16_t kFwVersion = addr(RegisterAddressV1::GetFwVersion);
// The read side of the serial number, fetched as input registers. factory_set_device_sn writes to
// a different register, SetSn.
constexpr uint16_t kSn = addr(RegisterAddressV1::GetSn);
// A register carries two bytes, so each text field read here is 20 bytes long, the same size the
// factory operations allow when writing.
constexpr uint16_t kTextWords = 10;

// The operations: failure label and firmware requirement. The reboot's check is made by the
// reboot command itself.
constexpr Operation kGetDeviceInfo{"Error getting device info: ", Firmware::Modbus};
constexpr Operation kGetDeviceSn{"Error getting device sn: ", Firmware::Modbus};
constexpr Operation kGetDeviceFwVersion{"Error getting device fw version: ", Firmware::Modbus};
constexpr Operation kGetSkuType{"Error getting sku type: ", Firmware::Modbus};
constexpr Operation kGetSerialportBaudrate{"Error getting serialport baudrate: ", Firmware::Modbus};
constexpr Operation kGetSerialportCfg{"Error getting serialport cfg: ", Firmware::Modbus};
constexpr Operation kSetSerialportBaudrate{"Error setting serialport baudrate: ", Firmware::Modbus};
// The label says device id while the body's own message says slave id: a refused id of 0 is
// reported as "Error setting serialport device id: invalid slave id: 0".
constexpr Operation kSetSlaveId{"Error setting serialport device id: ", Firmware::Modbus};
constexpr Operation kReboot{"Error rebooting: ", Firmware::Any};

// Sends up to three requests within one turn of the line: model, serial number, firmware version.
// It stops at the first that fails or yields an empty text, so the caller gets either a complete
// DeviceInfo or an error, not a partly filled one.
Task<DeviceInfo> device_info_body(CallCtx& ctx, uint8_t slave) {
  DVR_DEBUG(kApiTarget, "slave[{}] get_device_info...", slave);
  DVR_TRY(sku, ctx.read_holding_register_for_slave(slave, kSkuType));
  DVR_DEBUG(kApiTarget, "sku: {}", *sku);
  DeviceInfo info;
  // Only the low byte is decoded: a word of 0x0102 counts as 2. The record above logs the whole
  // word, so the high byte can still be seen there.
  info.sku_type = enum_from_low_byte<SkuType>(*sku);
  DVR_TRY(sn, read_input_string_for_slave(ctx, slave, kSn, kTextWords));
  DVR_DEBUG(kApiTarget, "SN: {}", debug_quoted(*sn));
  // An empty serial number ends the operation before the version is requested. get_device_sn
  // differs: text_body has no such check and returns an empty text as a success.
  if (sn->empty()) co_return fail("SN is empty");
  DVR_TRY(fw, read_input_string_for_slave(ctx, slave, kFwVersion, kTextWords));
  DVR_DEBUG(kApiTarget, "Firmware version: {}", debug_quoted(*fw));
  if (fw->empty()) co_return fail("Firmware version is empty");
  // The texts are moved only here, after the checks and log records that still read them.
  info.serial_number = std::move(*sn);
  info.firmware_version = std::move(*fw);
  DVR_DEBUG(kApiTarget, "DeviceInfo: {}", debug_quoted(device_info_to_json(info)));
  co_return info;
}

Task<std::string> text_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  co_return co_await read_input_string_for_slave(ctx, slave, address, kTextWords);
}

// E appears only in the return type and cannot be deduced, so callers name it, as in
// enum_body<SkuType>.
template <class E>
Task<E> enum_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  DVR_TRY(word, ctx.read_holding_register_for_slave(slave, address));
  co_return enum_from_low_byte<E>(*word);
}

Task<SerialPortCfg> serialport_cfg_body(CallCtx& ctx, uint8_t slave) {
  DVR_TRACE(kApiTarget, "get_serial_port_cfg");
  // Rate and id take two requests. The turn is held across both, so another operation waiting for
  // the line cannot change one of them in between.
  DVR_TRY(baud, ctx.read_holding_register_for_slave(slave, kBaudrate));
  DVR_TRY(id, ctx.read_holding_register_for_slave(slave, kSlaveId));
  // The struct takes the id first, although the rate was read first.
  co_return SerialPortCfg{low_byte(*id), enum_from_low_byte<Baudrate>(*baud)};
}

// The order matters: the new index is written first, then the hand is restarted. If the write
// fails, the body ends before the reboot command. If the reboot command fails, the operation
// reports an error although the index has already been written.
Task<void> set_serialport_baudrate_body(CallCtx& ctx, uint8_t slave, Baudrate baudrate) {
  DVR_WARN(kApiTarget, "set_serialport_baudrate: {}", enum_name(baudrate));
  // The hand stores the index, not the bit rate.
  DVR_TRY(written, ctx.write_single_register_for_slave(slave, kBaudrate, enum_number(baudrate)));
  co_return co_await send_reboot_command(ctx, slave);
}

Task<void> set_slave_id_body(CallCtx& ctx, uint8_t slave, uint8_t new_id) {
  // Modbus gives 1 to 247 to single devices, keeps 0 for broadcast and reserves 248 to 255. The
  // check has to come before the write, since a hand that took an id outside the range could no
  // longer be addressed normally.
  if (new_id < 1 || new_id > 247) co_return fail(fmt::format("invalid slave id: {}", new_id));
  DVR_WARN(kApiTarget, "set_slave_id: {}", new_id);
  // The request still goes to the old id, and new_id is only the value written. Once the hand has
  // restarted, callers must pass new_id as the slave.
  DVR_TRY(written, ctx.write_single_register_for_slave(slave, kSlaveId, new_id));
  // The hand answers under its old id until it has restarted.
  co_return co_await send_reboot_command(ctx, slave);
}

}  // namespace

Task<DeviceInfo> get_device_info(CallPlaces call, uint8_t slave) {
  // The slave id is captured by copy because the body runs only after the client and the line have
  // been claimed, when this function has already returned its task.
  return run_operation<DeviceInfo>(std::move(call), kGetDeviceInfo,
                                   [slave](CallCtx& ctx) { return device_info_body(ctx, slave); });
}

Task<std::string> get_device_sn(CallPlaces call, uint8_t slave) {
  return run_operation<std::string>(std::move(call), kGetDeviceSn,
                                    [slave](CallCtx& ctx) { return text_body(ctx, slave, kSn); });
}

Task<std::string> get_device_fw_version(CallPlaces call, uint8_t slave) {
  return run_operation<std::string>(std::move(call), kGetDeviceFwVersion,
                                    [slave](CallCtx& ctx) { return text_body(ctx, slave, kFwVersion); });
}

Task<SkuType> get_sku_type(CallPlaces call, uint8_t slave) {
  return run_operation<SkuType>(std::move(call), kGetSkuType,
                                [slave](CallCtx& ctx) { return enum_body<SkuType>(ctx, slave, kSkuType); });
}

Task<Baudrate> get_serialport_baudrate(CallPlaces call, uint8_t slave) {
  return run_operation<Baudrate>(std::move(call), kGetSerialportBaudrate,
                                 [slave](CallCtx& ctx) { return enum_body<Baudrate>(ctx, slave, kBaudrate); });
}

Task<SerialPortCfg> get_serialport_cfg(CallPlaces call, uint8_t slave) {
  return run_operation<SerialPortCfg>(std::move(call), kGetSerialportCfg,
                                      [slave](CallCtx& ctx) { return serialport_cfg_body(ctx, slave); });
}

Task<void> set_serialport_baudrate(CallPlaces call, uint8_t slave, Baudrate baudrate) {
  return run_operation<void>(std::move(call), kSetSerialportBaudrate, [slave, baudrate](CallCtx& ctx) {
    return set_serialport_baudrate_body(ctx, slave, baudrate);
  });
}

Task<void> set_slave_id(CallPlaces call, uint8_t slave, uint8_t new_id) {
  return run_operation<void>(std::move(call), kSetSlaveId,
                             [slave, new_id](CallCtx& ctx) { return set_slave_id_body(ctx, slave, new_id); });
}

Task<void> reboot(CallPlaces call, uint8_t slave) {
  // The command that ends both link setters is the whole body here, and its failure gets this
  // operation's label instead of theirs.
  return run_operation<void>(std::move(call), kReboot,
                             [slave](CallCtx& ctx) { return send_reboot_command(ctx, slave); });
}

}  // namespace dvr::zorel
