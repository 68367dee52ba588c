// The device-type enum: selects a frame's header layout and the payload schema.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::proto {

// Declared order is the Python class's attribute order: Calverin (2) follows HestinV2 (6),
// and 14 is unassigned.
#define DVR_MSG_TYPE(X) \
  X(Tessarn, 0)         \
  X(PaxLum, 1)          \
  X(Fardel, 3)          \
  X(FardelV1_5, 4)      \
  X(Hestin, 5)          \
  X(HestinV2, 6)        \
  X(Calverin, 2)        \
  X(Yeln, 7)            \
  X(VUX, 8)             \
  X(Tolvan, 9)          \
  X(Zorel, 10)          \
  X(Nuvrel, 11)         \
  X(Ulo, 12)            \
  X(Pimro, 13)          \
  X(Sarvik, 15)         \
  X(Oyme, 16)
DVR_DEFINE_ENUM(MsgType, uint8_t, DVR_MSG_TYPE)

}  // namespace dvr::proto
