// The kit's setting enums as Python sees them: protocol numbers with SCREAMING_CASE names.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::ulo {

// Flex (and acceleration, Hall) sample rate.
#define DVR_KIT_SAMPLING_RATE(X)                                                            \
  X(SAMPLING_RATE_NONE, 0) X(SAMPLING_RATE_OFF, 1) X(SAMPLING_RATE_25, 2) X(SAMPLING_RATE_50, 3) \
  X(SAMPLING_RATE_100, 4) X(SAMPLING_RATE_200, 5)
DVR_DEFINE_ENUM(SamplingRate, uint8_t, DVR_KIT_SAMPLING_RATE)

#define DVR_KIT_AFE_SAMPLE_RATE(X) \
  X(AFE_SR_INVALID, 0) X(AFE_SR_OFF, 1) X(AFE_SR_125, 2) X(AFE_SR_250, 3) X(AFE_SR_500, 4) X(AFE_SR_1000, 5) X(AFE_SR_2000, 6)
DVR_DEFINE_ENUM(AfeSampleRate, uint8_t, DVR_KIT_AFE_SAMPLE_RATE)

// 400 follows 100 directly: the IMU has no 200 setting.
#define DVR_KIT_IMU_SAMPLE_RATE(X) \
  X(IMU_SR_UNUSED, 0) X(IMU_SR_OFF, 1) X(IMU_SR_25, 2) X(IMU_SR_50, 3) X(IMU_SR_100, 4) X(IMU_SR_400, 5)
DVR_DEFINE_ENUM(UloImuSampleRate, uint8_t, DVR_KIT_IMU_SAMPLE_RATE)

#define DVR_KIT_MAG_SAMPLE_RATE(X) \
  X(MAG_SR_UNUSED, 0) X(MAG_SR_OFF, 1) X(MAG_SR_10, 2) X(MAG_SR_20, 3) X(MAG_SR_50, 4) X(MAG_SR_100, 5)
DVR_DEFINE_ENUM(MagSampleRate, uint8_t, DVR_KIT_MAG_SAMPLE_RATE)

#define DVR_KIT_CTRL_BOX_PORT(X) \
  X(PORT_NONE, 0) X(PORT_A, 1) X(PORT_B, 2) X(PORT_C, 3) X(PORT_D, 4) X(PORT_E, 5) X(PORT_F, 6)
DVR_DEFINE_ENUM(CtrlBoxPort, uint8_t, DVR_KIT_CTRL_BOX_PORT)

}  // namespace dvr::ulo
