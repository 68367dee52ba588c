// The kit data handler's enums: mains-noise types and downsampling operations.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::data_handler {

#define DVR_NOISE_TYPES(X) X(FIFTY, 0) X(SIXTY, 1) X(FIFTY_AND_SIXTY, 2)
DVR_DEFINE_ENUM(NoiseTypes, uint8_t, DVR_NOISE_TYPES)

#define DVR_DOWNSAMPLING_OPERATIONS(X) \
  X(Mean, 0) X(Median, 1) X(Max, 2) X(Min, 3) X(Sum, 4) X(First, 5) X(Last, 6) X(Extremes, 7)
DVR_DEFINE_ENUM(DownsamplingOperations, uint8_t, DVR_DOWNSAMPLING_OPERATIONS)

}  // namespace dvr::data_handler
