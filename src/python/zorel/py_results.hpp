// Class declarations of the hand's result records, the hand enum classes' settings, and the
// conversion that turns a record into a new Python object.
#pragma once

#include <type_traits>

#include "glue/enum_class.hpp"
#include "zorel/registers.hpp"
#include "zorel/results.hpp"

namespace dvr::py {

// The register maps: member numbers are 16-bit addresses; no constructor, no int_value.
template <>
struct PyEnumConfig<zorel::RegisterAddressV1> : EnumRules<EnumCtor::None, 16> {};
template <>
struct PyEnumConfig<zorel::RegisterAddressV2> : EnumRules<EnumCtor::None, 16> {};

// The ten records that reach Python as instances of their own classes.
template <class T>
inline constexpr bool is_hand_record = false;

#define DVR_HAND_RECORD(Type)                                   \
  template <>                                                   \
  inline constexpr bool is_hand_record<zorel::Type> = true;     \
  template <>                                                   \
  struct ClassSpec<zorel::Type> {                               \
    static constexpr const char* name = #Type;                  \
    static void define(ClassBuilder<zorel::Type>& b);           \
  };

DVR_HAND_RECORD(SerialPortCfg)
DVR_HAND_RECORD(DeviceInfo)
DVR_HAND_RECORD(MotorStatusData)
DVR_HAND_RECORD(TouchSensorStatus)
DVR_HAND_RECORD(TouchRawData)
DVR_HAND_RECORD(LedInfo)
DVR_HAND_RECORD(ButtonPressEvent)
DVR_HAND_RECORD(ActionSequenceItem)
DVR_HAND_RECORD(ActionSequence)
DVR_HAND_RECORD(TurboConfig)
#undef DVR_HAND_RECORD

// The two records that are also method arguments (`set_turbo_config`, `set_led_info`): an
// instance of the class or of a subclass, its values copied under a shared borrow that is
// released at once, so the job keeps no Python object.
template <class T>
  requires(std::is_same_v<T, zorel::TurboConfig> || std::is_same_v<T, zorel::LedInfo>)
struct FromPy<T> {
  static Conv<T> convert(PyObject* obj) {
    auto held = PyClass<T>::shared(obj);
    if (!held) return std::unexpected(std::move(held.error()));
    return T(**held);
  }
};

// A record becomes a new instance of its class holding a copy.
template <class T>
  requires is_hand_record<T>
struct ToPy<T> {
  static Ref convert(const T& value) { return PyClass<T>::create(value); }
};

}  // namespace dvr::py
