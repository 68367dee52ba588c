// The log levels as Python names them (LogLevel.Error ... LogLevel.Trace).
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::log {

#define DVR_LOG_LEVEL(X) X(Error, 0) X(Warn, 1) X(Info, 2) X(Debug, 3) X(Trace, 4)
DVR_DEFINE_ENUM(LogLevel, uint8_t, DVR_LOG_LEVEL)

}  // namespace dvr::log
