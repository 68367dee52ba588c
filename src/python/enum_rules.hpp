// Python enum class settings of the top module's enums. Every file that converts these enums
// must see these specialisations (include this header), or it would use the default rules.
#pragma once

#include "glue/enum_class.hpp"
#include "proto/msg_type.hpp"
#include "utils/log_level.hpp"

namespace dvr::py {

template <>
struct PyEnumConfig<log::LogLevel> : EnumRules<EnumCtor::None> {};

// MsgType takes its value as an unsigned byte: OverflowError above 255.
template <>
struct PyEnumConfig<proto::MsgType> : EnumRules<EnumCtor::UnsignedByte> {};

}  // namespace dvr::py
