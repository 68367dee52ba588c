// The Bluetooth LE central's adapter-state and connection-state enums.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::ble {

// Lists each state once with its explicit number, from which the enums are defined; callback
// handlers receive these numbers as `uint8_t`, so renumbering a state changes what they see.
#define DVR_CENTRAL_ADAPTER_STATE(X) \
  X(Unknown, 0)                      \
  X(PoweredOn, 1)                    \
  X(PoweredOff, 2)
DVR_DEFINE_ENUM(CentralAdapterState, uint8_t, DVR_CENTRAL_ADAPTER_STATE)

#define DVR_CONNECTION_STATE(X) \
  X(Connecting, 0)              \
  X(Connected, 1)               \
  X(Disconnecting, 2)           \
  X(Disconnected, 3)
DVR_DEFINE_ENUM(ConnectionState, uint8_t, DVR_CONNECTION_STATE)

}  // namespace dvr::ble
