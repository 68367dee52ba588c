// The records that the central hands to its callbacks: an advertising peripheral and the
// Device Information of a connected one.
#pragma once

#include <cstdint>
#include <string>

namespace dvr::ble {

struct ScanResult {
  std::string id;  // peripheral id text: lower-case hyphenated UUID
  std::string name;
  int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  uint8_t battery_level = 0;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};

}  // namespace dvr::ble
