// The hand's result classes: constructors, read-only field attributes, `description`,
// `desc()` where offered, and the computed properties of the motor and touch records.
#include "zorel/py_results.hpp"

#include <string>
#include <utility>
#include <vector>

namespace dvr::py {

using namespace dvr::zorel;

namespace {

// Adapts the record's own `description()` member to a free function, because `computed` takes its
// function as a template argument. One template serves each record type that has such a member, so
// a new result class needs no text code here.
template <class T>
std::string describe(const T& record) {
  return record.description();
}

// Gives the same text as the `description` attribute, but as a method call. A method's function
// takes its receiver as a `Shared` handle, as the client's methods do, where a computed
// attribute's takes a const reference.
template <class T>
std::string desc(Shared<T> self) {
  return self->description();
}

// Every result class gets `description`, five of them `desc()` as well.
template <class T>
void add_description(ClassBuilder<T>& b, bool with_desc) {
  // The word `template` is required: the type of `b` depends on T, and without it the compiler
  // would read the `<` as a less-than sign.
  b.template computed<&describe<T>>("description");
  // This is an ordinary `if`, not `if constexpr`, so `desc<T>` is instantiated for the classes
  // that pass false too and must compile for them; the flag only decides whether Python sees the
  // method.
  if (with_desc) b.template method<&desc<T>, "desc", "()">();
}

// The values go in by position. Both are uint16_t, so swapping them would still compile and
// silently exchange interval and duration. The braces do reject narrowing: a field made smaller
// than its parameter stops the build here.
TurboConfig make_turbo_config(uint16_t interval, uint16_t duration) { return {interval, duration}; }

// Builds a sequence from Python item objects, keeping their order and any duplicates; an empty
// list gives a sequence without items. Item indexes are stored as given, not renumbered or
// compared with the position in the list.
ActionSequence make_action_sequence(ActionSequenceId action_id, std::vector<Shared<ActionSequenceItem>> data) {
  // `data` starts empty because the argument holds handles to items while the record holds the
  // items themselves, so the vector cannot simply be moved in.
  ActionSequence seq{action_id, {}};
  seq.data.reserve(data.size());
  for (const auto& item : data) seq.data.push_back(*item);  // copied: the new object shares nothing
  return seq;
}

// The three lists are taken at whatever length they come and are not compared with each other.
// Speeds and strengths are signed, unlike positions, so negative numbers are accepted for those
// two only.
ActionSequenceItem make_action_sequence_item(uint8_t index, uint16_t duration, std::vector<uint16_t> positions,
                                             std::vector<int16_t> speeds, std::vector<int16_t> strengths) {
  // The lists arrived by value, so moving them hands over their buffers instead of copying the
  // elements again. Speeds and strengths share one type: only their order here keeps them apart.
  return {index, duration, std::move(positions), std::move(speeds), std::move(strengths)};
}

// Timestamp and button id are both int32_t, so their order must match the record's fields; the
// compiler would not notice an exchange.
ButtonPressEvent make_button_press_event(int32_t timestamp, int32_t button_id, PressState press_state) {
  return {timestamp, button_id, press_state};
}

// Colour comes before mode, here and in the Python signature. The two are different enum types, so
// an exchange would not compile.
LedInfo make_led_info(LedColor color, LedMode mode) { return {color, mode}; }

// Thirteen numbers: three triples (normal force, tangential force, tangential direction), three
// 32-bit proximities, then the status word. The order is repeated in the returned list and in the
// signature text of the class definition, and all must change together.
TouchSensorStatus make_touch_sensor_status(uint16_t normal_force1, uint16_t normal_force2, uint16_t normal_force3,
                                           uint16_t tangential_force1, uint16_t tangential_force2,
                                           uint16_t tangential_force3, uint16_t tangential_direction1,
                                           uint16_t tangential_direction2, uint16_t tangential_direction3,
                                           uint32_t self_proximity1, uint32_t self_proximity2,
                                           uint32_t mutual_proximity, uint16_t status) {
  // Filled by position. Within a triple the types are equal, so a misplaced name would compile and
  // put a reading under the wrong attribute.
  return {normal_force1,         normal_force2,         normal_force3,   tangential_force1,
          tangential_force2,     tangential_force3,     tangential_direction1, tangential_direction2,
          tangential_direction3, self_proximity1,       self_proximity2, mutual_proximity,
          status};
}

// One list per finger, thumb to pinky, each of any length. All five have the same type, so the
// order alone ties a list to its finger.
TouchRawData make_touch_raw_data(std::vector<uint32_t> thumb, std::vector<uint32_t> index,
                                 std::vector<uint32_t> middle, std::vector<uint32_t> ring,
                                 std::vector<uint32_t> pinky) {
  return {std::move(thumb), std::move(index), std::move(middle), std::move(ring), std::move(pinky)};
}

// `states` are numbers, not MotorState members: 3 and above become Turbo.
MotorStatusData make_motor_status_data(std::vector<uint8_t> positions, std::vector<int8_t> speeds,
                                       std::vector<int8_t> currents, std::vector<uint8_t> states) {
  // The first three lists are moved in as they are; `states` is left empty because its numbers
  // must first be converted one by one.
  MotorStatusData data{std::move(positions), std::move(speeds), std::move(currents), {}};
  data.states.reserve(states.size());
  // Conversion keeps the order, so entry i of `states` still belongs with entry i of the other
  // lists. Reading the attribute gives the converted states, not the numbers passed in.
  for (uint8_t s : states) data.states.push_back(MotorStatusData::state_from_number(s));
  return data;
}

// Serial number and firmware version are both strings, told apart by position only; neither text
// is checked for its form.
DeviceInfo make_device_info(SkuType sku_type, std::string serial_number, std::string firmware_version) {
  return {sku_type, std::move(serial_number), std::move(firmware_version)};
}

// Only builds a record: no client is involved, so creating one in Python changes no hand's
// settings.
SerialPortCfg make_serial_port_cfg(uint8_t slave_id, Baudrate baudrate) { return {slave_id, baudrate}; }

// These five wrappers turn member functions into the free-function form that `computed` takes; the
// rules for each answer stay in the records themselves.
bool is_normal(const TouchSensorStatus& s) { return s.is_normal(); }
bool is_abnormal(const TouchSensorStatus& s) { return s.is_abnormal(); }
bool is_idle(const MotorStatusData& m) { return m.is_idle(); }
bool is_opened(const MotorStatusData& m) { return m.is_opened(); }
bool is_closed(const MotorStatusData& m) { return m.is_closed(); }

}  // namespace

// Python code may subclass the records it hands in (`set_led_info` takes a LedInfo
// subclass), so every result class is an acceptable base.

void ClassSpec<TurboConfig>::define(ClassBuilder<TurboConfig>& b) {
  b.subclassable();
  // The names in the signature text are written by hand and must follow the order of the factory's
  // parameters, since the compiler cannot compare the two.
  b.constructor<&make_turbo_config, "(interval, duration)">();
  b.getter<&TurboConfig::interval>("interval");
  b.getter<&TurboConfig::duration>("duration");
  // False: this class offers the `description` attribute but no `desc()`.
  add_description(b, false);
}

void ClassSpec<ActionSequence>::define(ClassBuilder<ActionSequence>& b) {
  b.subclassable();
  b.constructor<&make_action_sequence, "(action_id, data)">();
  b.getter<&ActionSequence::action_id>("action_id");
  b.getter<&ActionSequence::data>("data");
  add_description(b, false);
}

void ClassSpec<ActionSequenceItem>::define(ClassBuilder<ActionSequenceItem>& b) {
  b.subclassable();
  b.constructor<&make_action_sequence_item, "(index, duration, positions, speeds, strengths)">();
  b.getter<&ActionSequenceItem::index>("index");
  b.getter<&ActionSequenceItem::duration>("duration");
  b.getter<&ActionSequenceItem::positions>("positions");
  b.getter<&ActionSequenceItem::speeds>("speeds");
  b.getter<&ActionSequenceItem::strengths>("strengths");
  add_description(b, true);
}

void ClassSpec<ButtonPressEvent>::define(ClassBuilder<ButtonPressEvent>& b) {
  b.subclassable();
  b.constructor<&make_button_press_event, "(timestamp, button_id, press_state)">();
  b.getter<&ButtonPressEvent::timestamp>("timestamp");
  b.getter<&ButtonPressEvent::button_id>("button_id");
  b.getter<&ButtonPressEvent::press_state>("press_state");
  add_description(b, false);
}

void ClassSpec<LedInfo>::define(ClassBuilder<LedInfo>& b) {
  b.subclassable();
  b.constructor<&make_led_info, "(color, mode)">();
  b.getter<&LedInfo::color>("color");
  b.getter<&LedInfo::mode>("mode");
  add_description(b, false);
}

void ClassSpec<TouchSensorStatus>::define(ClassBuilder<TouchSensorStatus>& b) {
  b.subclassable();
  // Adjacent literals join into one signature. The space that ends each of the first three keeps
  // the separator between names uniform across the joins.
  b.constructor<&make_touch_sensor_status,
                "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
                "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, "
                "self_proximity1, self_proximity2, mutual_proximity, status)">();
  b.getter<&TouchSensorStatus::normal_force1>("normal_force1");
  b.getter<&TouchSensorStatus::normal_force2>("normal_force2");
  b.getter<&TouchSensorStatus::normal_force3>("normal_force3");
  b.getter<&TouchSensorStatus::tangential_force1>("tangential_force1");
  b.getter<&TouchSensorStatus::tangential_force2>("tangential_force2");
  b.getter<&TouchSensorStatus::tangential_force3>("tangential_force3");
  b.getter<&TouchSensorStatus::tangential_direction1>("tangential_direction1");
  b.getter<&TouchSensorStatus::tangential_direction2>("tangential_direction2");
  b.getter<&TouchSensorStatus::tangential_direction3>("tangential_direction3");
  b.getter<&TouchSensorStatus::self_proximity1>("self_proximity1");
  b.getter<&TouchSensorStatus::self_proximity2>("self_proximity2");
  b.getter<&TouchSensorStatus::mutual_proximity>("mutual_proximity");
  b.getter<&TouchSensorStatus::status>("status");
  add_description(b, true);
  b.computed<&is_normal>("is_normal");
  b.computed<&is_abnormal>("is_abnormal");
}

void ClassSpec<TouchRawData>::define(ClassBuilder<TouchRawData>& b) {
  b.subclassable();
  b.constructor<&make_touch_raw_data, "(thumb, index, middle, ring, pinky)">();
  b.getter<&TouchRawData::thumb>("thumb");
  b.getter<&TouchRawData::index>("index");
  b.getter<&TouchRawData::middle>("middle");
  b.getter<&TouchRawData::ring>("ring");
  b.getter<&TouchRawData::pinky>("pinky");
  add_description(b, true);
}

void ClassSpec<MotorStatusData>::define(ClassBuilder<MotorStatusData>& b) {
  b.subclassable();
  b.constructor<&make_motor_status_data, "(positions, speeds, currents, states)">();
  b.getter<&MotorStatusData::positions>("positions", "Motor positions, [u8; 6]");
  b.getter<&MotorStatusData::speeds>("speeds", "Motor speed");
  b.getter<&MotorStatusData::currents>("currents", "Motor current");
  b.getter<&MotorStatusData::states>("states", "Motor PWM\nMotor state");
  add_description(b, true);
  b.computed<&is_idle>("is_idle");
  b.computed<&is_opened>("is_opened");
  b.computed<&is_closed>("is_closed");
}

void ClassSpec<DeviceInfo>::define(ClassBuilder<DeviceInfo>& b) {
  b.subclassable();
  b.constructor<&make_device_info, "(sku_type, serial_number, firmware_version)">();
  b.getter<&DeviceInfo::sku_type>("sku_type", "Hand SKU");
  b.getter<&DeviceInfo::serial_number>("serial_number", "Serial number");
  b.getter<&DeviceInfo::firmware_version>("firmware_version", "Firmware version");
  add_description(b, true);
}

void ClassSpec<SerialPortCfg>::define(ClassBuilder<SerialPortCfg>& b) {
  b.subclassable();
  b.constructor<&make_serial_port_cfg, "(slave_id, baudrate)">();
  // The literals join into one help text, with line breaks only at each `\n`; the last item
  // therefore runs on across two literals. Its Modbus rule matches the client, where
  // `refuse_broadcast` turns away reads from slave 0 but lets commands through.
  b.getter<&SerialPortCfg::slave_id>(
      "slave_id",
      "Slave ID for the protocol\n"
      "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
      "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for "
      "control commands)");
  b.getter<&SerialPortCfg::baudrate>("baudrate", "Baud rate for the serial communication");
  add_description(b, false);
}

}  // namespace dvr::py
