// PyUloDevice: the kit behind its dongle's serial port; eleven commands, each one framed
// protocol message written whole to the port.
#include "ulo/py_mod_ulo.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "py_msg_parser.hpp"
#include "py_serial.hpp"
#include "ulo/msg_builder.hpp"
#include "utils/log.hpp"

namespace dvr::py {
namespace {

namespace up = ulo_proto;

constexpr const char* kUloTarget = "do_vereva_riv::python::ulo::py_mod_ulo";

// Only builds the port state; the port is opened later, by start_data_stream.
PyUloDevice make_device(Path port_name, uint32_t baudrate) {
  return PyUloDevice{serial::SerialStreamState::create(std::move(port_name.text), baudrate)};
}

// The parser is borrowed for this call alone, since start_serial_data_stream makes its own copy
// before it returns. What the kit sends back is parsed by that copy.
Ref start_data_stream(Shared<PyUloDevice> self, Exclusive<PyMessageParser> py_parser) {
  return start_serial_data_stream(self->state, py_parser->parser);
}

// Every command's job: the frame written whole under the port slot's lock. Before the data
// stream has opened the port the command fails, naming the port, as a failed write does.
Ref send(const Shared<PyUloDevice>& self, std::vector<uint8_t> frame) {
  // The write takes its place in the port's line during this call, so two commands issued without
  // awaiting the first still go out in call order. The future reports the write, not an answer
  // from the kit.
  return py::serial_write_data(self->state, std::move(frame));
}

// Type is fixed at compile time, which gives b.method a distinct function for each payload-free
// dongle message.
template <up::DongleMsgType Type>
Ref dongle_command(Shared<PyUloDevice> self) {
  return send(self, ulo::dongle_command_frame(Type));
}

template <up::SensorCmd Cmd>
Ref device_command(Shared<PyUloDevice> self) {
  return send(self, ulo::device_command_frame(Cmd));
}

// Written out instead of using device_command so that the frame can be logged.
Ref get_port_stat(Shared<PyUloDevice> self) {
  DVR_INFO(kUloTarget, "get_port_stat");
  std::vector<uint8_t> frame = ulo::device_command_frame(up::SensorCmd::GetPortStat);
  DVR_INFO(kUloTarget, "get_port_stat: {}", frame);
  // The move comes after the log line, which still needs the bytes.
  return send(self, std::move(frame));
}

// The enumerator's number goes into the message unchanged, so the values of ulo::SamplingRate must
// be those the protocol field uses. The same holds for the other two setters.
Ref set_flex_config(Shared<PyUloDevice> self, ulo::SamplingRate fs) {
  up::FlexConfig config;
  config.sample_rate = static_cast<int32_t>(fs);
  return send(self, ulo::device_command_frame(up::SensorCmd::ReqNone, config));
}

// channel_bits is copied into the message as given.
Ref set_afe_config(Shared<PyUloDevice> self, ulo::AfeSampleRate fs, uint32_t channel_bits) {
  up::AfeConfig config;
  config.sample_rate = static_cast<int32_t>(fs);
  config.channel_bits = channel_bits;
  return send(self, ulo::device_command_frame(up::SensorCmd::ReqNone, config));
}

Ref set_imu_config(Shared<PyUloDevice> self, ulo::UloImuSampleRate fs) {
  up::ImuConfig config;
  // The mode is set on each call: Python picks only the rate, and the message carries AccGyro with
  // it.
  config.imu_mode = static_cast<int32_t>(up::ImuMode::AccGyro);
  config.imu_sr = static_cast<int32_t>(fs);
  return send(self, ulo::device_command_frame(up::SensorCmd::ReqNone, config));
}

}  // namespace

void ClassSpec<PyUloDevice>::define(ClassBuilder<PyUloDevice>& b) {
  b.constructor<&make_device, "(port_name, baudrate)">();
  // Opens the port and starts parsing on this side, so it has to succeed before the commands below
  // can be written; start_sensor_data_stream is itself such a command, sent to the kit.
  b.method<&start_data_stream, "start_data_stream", "(py_parser)">();
  b.method<&dongle_command<up::DongleMsgType::ConfigGet>, "get_dongle_info", "()">();
  b.method<&dongle_command<up::DongleMsgType::PairStat>, "get_dongle_pair_stat", "()">();
  b.method<&dongle_command<up::DongleMsgType::PairGet>, "get_dongle_pair_cfg", "()">();
  b.method<&device_command<up::SensorCmd::GetDeviceInfo>, "get_device_info", "()">();
  b.method<&get_port_stat, "get_port_stat", "()">();
  b.method<&device_command<up::SensorCmd::GetSensorConfig>, "get_sensor_cfg", "()">();
  b.method<&device_command<up::SensorCmd::StartDataStream>, "start_sensor_data_stream", "()">();
  b.method<&device_command<up::SensorCmd::StopDataStream>, "stop_sensor_data_stream", "()">();
  b.method<&set_flex_config, "set_flex_config", "(fs)">();
  b.method<&set_afe_config, "set_afe_config", "(fs, channel_bits)">();
  b.method<&set_imu_config, "set_imu_config", "(fs)">();
}

}  // namespace dvr::py
