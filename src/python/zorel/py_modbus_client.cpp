// PyModbusClient's constructor and methods: each method converts its arguments, clones the
// client's handle into a job that runs the hand operation of its name, and returns the
// asyncio future of the caller's running loop.
#include "zorel/py_modbus_client.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "glue/bridge.hpp"
#include "utils/log.hpp"
#include "zorel/api.hpp"
#include "zorel/device_ota.hpp"
#include "zorel/dfu_callback.hpp"
#include "zorel/port.hpp"
#include "zorel/py_job.hpp"
#include "zorel/py_results.hpp"

namespace dvr::py {

using modbus::CallPlaces;

namespace {

// Opens the port in the calling thread, registered with the bridge runtime, whose I/O
// then serves every exchange of the client's jobs. Needs no running loop. The open may wait
// (for another open of the device, for a program that keeps it exclusive, up to 200 ms): the
// other Python threads run meanwhile. Its log records take the interpreter lock back, on this
// thread.
ModbusClient make_client(Path port_name, uint32_t baudrate, uint8_t slave_id) {
  asio::any_io_executor executor = bridge_runtime().executor();
  auto shared = [&] {
    GilRelease others_run;
    return zorel::open_shared_modbus_ctx(executor, port_name.text, baudrate, slave_id);
  }();
  if (!shared) throw_runtime_error(shared.error().full());
  return ModbusClient{std::move(*shared), std::move(executor)};
}

// How a parameter of an operation is taken from Python: by its native type, except texts,
// which go to the hand and are refused with a NUL in them before anything is sent.
template <class A>
struct OpArg {
  using type = A;
  static A take(A&& value) { return std::move(value); }
};
template <>
struct OpArg<std::string> {
  using type = Path;
  static std::string take(Path&& text) { return std::move(text.text); }
};

// A method over the operation `Op(shared, slave_id, args...)`: the parameters after the
// receiver are the operation's own.
template <auto Op>
struct OpMethod;

// A method's own check failed: the text is logged at error level and raised at the call,
// before any job exists.
[[noreturn]] void refuse(const std::string& text) {
  DVR_ERROR(zorel::kClientTarget, "{}", text);
  throw_runtime_error(text);
}

// No hand answers slave 0, the broadcast address: a call that needs an answer (every read;
// every method with a result; an update) is refused at the call. Commands go to every hand.
void refuse_broadcast(uint8_t slave_id, const char* what) {
  if (slave_id == modbus::kBroadcastSlave) refuse(fmt::format("{}: {}", modbus::kBroadcastText, what));
}

template <class T, class... A, modbus::Task<T> (*Op)(CallPlaces, uint8_t, A...)>
struct OpMethod<Op> {
  static Ref call(Shared<ModbusClient> self, uint8_t slave_id, typename OpArg<A>::type... args) {
    if constexpr (!std::is_void_v<T>) refuse_broadcast(slave_id, "it can be sent commands, not read");
    // The call's places in line are taken here, at the call (see CallPlaces).
    return spawn_future_on(self->executor,
                           hand_job(Op(CallPlaces(self->shared), slave_id, OpArg<A>::take(std::move(args))...)));
  }
};

template <auto Op>
constexpr auto method_of = &OpMethod<Op>::call;

// The two paired position commands compare only their lists' lengths; the operation itself
// wants six of each.
Ref set_finger_positions_and_durations(Shared<ModbusClient> self, uint8_t slave_id, std::vector<uint16_t> positions,
                                       std::vector<uint16_t> durations) {
  if (positions.size() != durations.size()) refuse("Positions and durations must have the same length");
  return method_of<&zorel::set_finger_positions_and_durations>(std::move(self), slave_id, std::move(positions),
                                                               std::move(durations));
}

Ref set_finger_positions_and_speeds(Shared<ModbusClient> self, uint8_t slave_id, std::vector<uint16_t> positions,
                                    std::vector<uint16_t> speeds) {
  if (positions.size() != speeds.size()) refuse("Positions and speeds must have the same length");
  return method_of<&zorel::set_finger_positions_and_speeds>(std::move(self), slave_id, std::move(positions),
                                                            std::move(speeds));
}

// Every row must hold exactly 20 values (the first row that does not ends the call); the rows
// then travel as fixed rows, in order.
std::vector<zorel::ActionRow> to_action_rows(const std::vector<std::vector<uint16_t>>& sequences) {
  std::vector<zorel::ActionRow> rows(sequences.size());
  for (std::size_t r = 0; r < sequences.size(); ++r)
    for (std::size_t i = 0; i < zorel::kActionRowWords; ++i) rows[r][i] = sequences[r][i];
  return rows;
}

Ref transfer_action_sequence(Shared<ModbusClient> self, uint8_t slave_id, zorel::ActionSequenceId action_id,
                             std::vector<std::vector<uint16_t>> sequences) {
  for (const auto& row : sequences)
    if (row.size() != zorel::kActionRowWords) refuse("Each sequence must have exactly 20 elements");
  return method_of<&zorel::transfer_action_sequence>(std::move(self), slave_id, action_id, to_action_rows(sequences));
}

// The one-finger move; the core's timed-move command of the same name runs inside other
// operations.
constexpr modbus::Task<void> (*kSetFingerPosition)(CallPlaces, uint8_t, zorel::FingerId, uint16_t) =
    &zorel::set_finger_position;


// The callables are taken as they are, None included: a report to one that cannot be called
// logs the failure, report after report, and the update goes on (a caller passes None for the
// reports it does not want). The reports run on the bridge runtime, never on the loop's
// thread.
Ref start_dfu(Shared<ModbusClient> self, uint8_t slave_id, Path dfu_file_path, uint64_t wait_secs,
              Ref dfu_state_cb, Ref dfu_progress_cb) {
  refuse_broadcast(slave_id, "it cannot be updated");
  auto state_holder = std::make_shared<DfuPyCallback>(std::move(dfu_state_cb));
  auto progress_holder = std::make_shared<DfuPyCallback>(std::move(dfu_progress_cb));
  asio::any_io_executor reports = bridge_runtime().executor();
  return spawn_future_on(
      self->executor,
      hand_job(zorel::start_dfu_operation(CallPlaces(self->shared), slave_id, std::move(dfu_file_path.text), wait_secs,
                                          dfu_state_callback(std::move(state_holder), slave_id, reports),
                                          dfu_progress_callback(std::move(progress_holder), slave_id, reports))));
}

}  // namespace

void ClassSpec<ModbusClient>::define(ClassBuilder<ModbusClient>& b) {
  b.constructor<&make_client, "(port_name, baudrate, slave_id)">();
  // In the order of the class's full method list (the firmware update comes last).
  b.method<method_of<&zorel::get_device_info>, "get_device_info", "(slave_id)">();
  b.method<method_of<&zorel::get_device_sn>, "get_device_sn", "(slave_id)">();
  b.method<method_of<&zorel::get_device_fw_version>, "get_device_fw_version", "(slave_id)">();
  b.method<method_of<&zorel::get_touch_sensor_enabled>, "get_touch_sensor_enabled", "(slave_id)">();
  b.method<method_of<&zorel::get_touch_sensor_fw_versions>, "get_touch_sensor_fw_versions", "(slave_id)">();
  b.method<method_of<&zorel::get_sku_type>, "get_sku_type", "(slave_id)">();
  b.method<method_of<&zorel::get_serialport_cfg>, "get_serialport_cfg", "(slave_id)">();
  b.method<method_of<&zorel::get_serialport_baudrate>, "get_serialport_baudrate", "(slave_id)">();
  b.method<method_of<&zorel::get_force_level>, "get_force_level", "(slave_id)">();
  b.method<method_of<&zorel::get_voltage>, "get_voltage", "(slave_id)">();
  b.method<method_of<&zorel::get_auto_calibration_enabled>, "get_auto_calibration_enabled", "(slave_id)">();
  b.method<method_of<&zorel::get_turbo_mode_enabled>, "get_turbo_mode_enabled", "(slave_id)">();
  b.method<method_of<&zorel::get_turbo_config>, "get_turbo_config", "(slave_id)">();
  b.method<method_of<&zorel::get_led_info>, "get_led_info", "(slave_id)">();
  b.method<method_of<&zorel::get_button_event>, "get_button_event", "(slave_id)">();
  b.method<method_of<&zorel::get_motor_state>, "get_motor_state", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_positions>, "get_finger_positions", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_speeds>, "get_finger_speeds", "(slave_id)">();
  b.method<method_of<&zorel::get_finger_currents>, "get_finger_currents", "(slave_id)">();
  b.method<method_of<&zorel::get_motor_status>, "get_motor_status", "(slave_id)">();
  b.method<method_of<&zorel::get_touch_sensor_raw_data>, "get_touch_sensor_raw_data", "(slave_id)">();
  b.method<method_of<&zorel::get_touch_sensor_status>, "get_touch_sensor_status", "(slave_id)">();
  b.method<method_of<&zorel::get_action_sequence>, "get_action_sequence", "(slave_id, action_id)">();
  b.method<method_of<&zorel::run_action_sequence>, "run_action_sequence", "(slave_id, action_id)">();
  b.method<&transfer_action_sequence, "transfer_action_sequence", "(slave_id, action_id, sequences)">();
  b.method<method_of<&zorel::reboot>, "reboot", "(slave_id)">();
  b.method<method_of<&zorel::set_serialport_baudrate>, "set_serialport_baudrate", "(slave_id, baudrate)">();
  b.method<method_of<&zorel::set_slave_id>, "set_slave_id", "(slave_id, new_id)">();
  b.method<method_of<&zorel::set_force_level>, "set_force_level", "(slave_id, force_level)">();
  b.method<method_of<&zorel::set_position_auto_calibration>, "set_position_auto_calibration", "(slave_id, enabled)">();
  b.method<method_of<&zorel::calibrate_position>, "calibrate_position", "(slave_id)">();
  b.method<method_of<&zorel::set_turbo_mode_enabled>, "set_turbo_mode_enabled", "(slave_id, enabled)">();
  b.method<method_of<&zorel::set_turbo_config>, "set_turbo_config", "(slave_id, turbo_config)">();
  b.method<method_of<&zorel::set_led_info>, "set_led_info", "(slave_id, led_info)">();
  b.method<method_of<kSetFingerPosition>, "set_finger_position", "(slave_id, finger_id, position)">();
  b.method<method_of<&zorel::set_finger_position_with_millis>, "set_finger_position_with_millis",
           "(slave_id, finger_id, position, milliseconds)">();
  b.method<method_of<&zorel::set_finger_position_with_speed>, "set_finger_position_with_speed",
           "(slave_id, finger_id, position, speed)">();
  b.method<method_of<&zorel::set_finger_positions>, "set_finger_positions", "(slave_id, positions)">();
  b.method<&set_finger_positions_and_durations, "set_finger_positions_and_durations",
           "(slave_id, positions, durations)">();
  b.method<&set_finger_positions_and_speeds, "set_finger_positions_and_speeds", "(slave_id, positions, speeds)">();
  b.method<method_of<&zorel::set_finger_unit_mode>, "set_finger_unit_mode", "(slave_id, mode)">();
  b.method<method_of<&zorel::get_finger_unit_mode>, "get_finger_unit_mode", "(slave_id)">();
  b.method<method_of<&zorel::set_thumb_aux_lock_current>, "set_thumb_aux_lock_current", "(slave_id, lock_current)">();
  b.method<method_of<&zorel::get_thumb_aux_lock_current>, "get_thumb_aux_lock_current", "(slave_id)">();
  b.method<method_of<&zorel::set_finger_protect_current>, "set_finger_protect_current",
           "(slave_id, finger_id, current)">();
  b.method<method_of<&zorel::get_finger_protect_current>, "get_finger_protect_current", "(slave_id, finger_id)">();
  b.method<method_of<&zorel::get_finger_min_position>, "get_finger_min_position", "(slave_id, finger_id)">();
  b.method<method_of<&zorel::get_finger_max_position>, "get_finger_max_position", "(slave_id, finger_id)">();
  b.method<method_of<&zorel::get_finger_max_current>, "get_finger_max_current", "(slave_id, finger_id)">();
  b.method<method_of<&zorel::get_finger_max_speed>, "get_finger_max_speed", "(slave_id, finger_id)">();
  b.method<method_of<&zorel::set_finger_min_position>, "set_finger_min_position", "(slave_id, finger_id, position)">();
  b.method<method_of<&zorel::set_finger_max_position>, "set_finger_max_position", "(slave_id, finger_id, position)">();
  b.method<method_of<&zorel::set_finger_max_current>, "set_finger_max_current", "(slave_id, finger_id, current)">();
  b.method<method_of<&zorel::set_finger_max_speed>, "set_finger_max_speed", "(slave_id, finger_id, speed)">();
  b.method<method_of<&zorel::set_finger_speed>, "set_finger_speed", "(slave_id, finger_id, speed)">();
  b.method<method_of<&zorel::set_finger_current>, "set_finger_current", "(slave_id, finger_id, current)">();
  b.method<method_of<&zorel::set_finger_pwm>, "set_finger_pwm", "(slave_id, finger_id, pwm)">();
  b.method<method_of<&zorel::set_finger_speeds>, "set_finger_speeds", "(slave_id, speeds)">();
  b.method<method_of<&zorel::set_finger_currents>, "set_finger_currents", "(slave_id, currents)">();
  b.method<method_of<&zorel::set_finger_pwms>, "set_finger_pwms", "(slave_id, pwms)">();
  b.method<method_of<&zorel::touch_sensor_setup>, "touch_sensor_setup", "(slave_id, bits)">();
  b.method<method_of<&zorel::touch_sensor_reset>, "touch_sensor_reset", "(slave_id, bits)">();
  b.method<method_of<&zorel::touch_sensor_calibrate>, "touch_sensor_calibrate", "(slave_id, bits)">();
  b.method<method_of<&zorel::reset_default_gesture>, "reset_default_gesture", "(slave_id)">();
  b.method<method_of<&zorel::reset_default_settings>, "reset_default_settings", "(slave_id)">();
  b.method<method_of<&zorel::factory_set_key>, "factory_set_key", "(slave_id, key)", "Factory Functions">();
  b.method<method_of<&zorel::factory_set_device_sn>, "factory_set_device_sn", "(slave_id, sn)">();
  b.method<method_of<&zorel::factory_set_sku_type>, "factory_set_sku_type", "(slave_id, sku_type)">();
  b.method<method_of<&zorel::factory_set_stall_durations>, "factory_set_stall_durations", "(slave_id, durations)">();
  b.method<method_of<&zorel::factory_set_stall_currents>, "factory_set_stall_currents",
           "(slave_id, level, currents)">();
  b.method<method_of<&zorel::factory_set_finger_pwms>, "factory_set_finger_pwms", "(slave_id, level, pwms)">();
  b.method<method_of<&zorel::factory_get_stall_durations>, "factory_get_stall_durations", "(slave_id)">();
  b.method<method_of<&zorel::factory_get_stall_currents>, "factory_get_stall_currents", "(slave_id, level)">();
  b.method<method_of<&zorel::factory_get_finger_pwms>, "factory_get_finger_pwms", "(slave_id, level)">();
  b.method<&start_dfu, "start_dfu", "(slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)">();
}

}  // namespace dvr::py
