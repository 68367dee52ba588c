// The hand's sixteen enums as tables, their member-from-number rule and the bit-rate table.
//
// Every Python enum class of the hand is made from these tables: members in table order, a
// constructor that keeps the low 8 bits of a signed 32-bit value, "Invalid value for enum "
// and the class name for a byte that is no member's number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/enum_table.hpp"
#include "utils/error.hpp"

namespace dvr::zorel {

#define DVR_BAUDRATE(X) X(Baud115200, 0) X(Baud57600, 1) X(Baud19200, 2) X(Baud460800, 3)
DVR_DEFINE_ENUM(Baudrate, uint8_t, DVR_BAUDRATE)

#define DVR_BAUDRATE_CAN(X)                                                                    \
  X(Baud100Kbps, 0) X(Baud125Kbps, 1) X(Baud200Kbps, 2) X(Baud250Kbps, 3) X(Baud400Kbps, 4) \
  X(Baud500Kbps, 5) X(Baud800Kbps, 6) X(Baud1Mbps, 7) X(Baud2Mbps, 8) X(Baud4Mbps, 9) X(Baud5Mbps, 10)
DVR_DEFINE_ENUM(BaudrateCAN, uint8_t, DVR_BAUDRATE_CAN)

#define DVR_ZOREL_ERROR(X)                                                                          \
  X(None, 0) X(Unknown, 1) X(InvalidParams, 2) X(InvalidData, 3) X(ParseFailed, 4) X(AllocFailed, 5) \
  X(ReadFailed, 6) X(OperationFailed, 7) X(SystemIsBusy, 11)
DVR_DEFINE_ENUM(ZorelError, uint8_t, DVR_ZOREL_ERROR)

#define DVR_ZOREL_FIRMWARE_TYPE(X) X(RS485Protobuf, 0) X(V1Standard, 1) X(V1Touch, 2) X(V2Standard, 3)
DVR_DEFINE_ENUM(ZorelFirmwareType, uint8_t, DVR_ZOREL_FIRMWARE_TYPE)

#define DVR_SKU_TYPE(X) X(MediumRight, 1) X(MediumLeft, 2) X(SmallRight, 3) X(SmallLeft, 4)
DVR_DEFINE_ENUM(SkuType, uint8_t, DVR_SKU_TYPE)

#define DVR_FORCE_LEVEL(X) X(Small, 1) X(Normal, 2) X(Full, 3)
DVR_DEFINE_ENUM(ForceLevel, uint8_t, DVR_FORCE_LEVEL)

#define DVR_FINGER_ID(X) X(Thumb, 1) X(ThumbAux, 2) X(Index, 3) X(Middle, 4) X(Ring, 5) X(Pinky, 6)
DVR_DEFINE_ENUM(FingerId, uint8_t, DVR_FINGER_ID)

#define DVR_FINGER_UNIT_MODE(X) X(Normalized, 0) X(Physical, 1)
DVR_DEFINE_ENUM(FingerUnitMode, uint8_t, DVR_FINGER_UNIT_MODE)

#define DVR_MOTOR_STATE(X) X(Idle, 0) X(Running, 1) X(Stall, 2) X(Turbo, 3)
DVR_DEFINE_ENUM(MotorState, uint8_t, DVR_MOTOR_STATE)

#define DVR_LED_MODE(X) X(None, 0) X(Shutdown, 1) X(Keep, 2) X(Blink, 3) X(OneShot, 4) X(Blink0_5Hz, 5) X(Blink2Hz, 6)
DVR_DEFINE_ENUM(LedMode, uint8_t, DVR_LED_MODE)

#define DVR_LED_COLOR(X) X(Unchanged, 0) X(R, 1) X(G, 2) X(RG, 3) X(B, 4) X(RB, 5) X(GB, 6) X(RGB, 7)
DVR_DEFINE_ENUM(LedColor, uint8_t, DVR_LED_COLOR)

#define DVR_PRESS_STATE(X) X(None, 0) X(Down, 1) X(Up, 2)
DVR_DEFINE_ENUM(PressState, uint8_t, DVR_PRESS_STATE)

#define DVR_ACTION_SEQUENCE_ID(X)                                                                         \
  X(DefaultGestureOpen, 1) X(DefaultGestureFist, 2) X(DefaultGesturePinchTwo, 3) X(DefaultGesturePinchThree, 4) \
  X(DefaultGesturePinchSide, 5) X(DefaultGesturePoint, 6) X(CustomGesture1, 10) X(CustomGesture2, 11)          \
  X(CustomGesture3, 12) X(CustomGesture4, 13) X(CustomGesture5, 14) X(CustomGesture6, 15)
DVR_DEFINE_ENUM(ActionSequenceId, uint8_t, DVR_ACTION_SEQUENCE_ID)

#define DVR_ACTION_CMD(X) X(SetStart, 1) X(SetFinish, 2) X(ReadStart, 3) X(ReadFinish, 4) X(Save, 5) X(Run, 6)
DVR_DEFINE_ENUM(ActionCmd, uint8_t, DVR_ACTION_CMD)

#define DVR_ACTION_STATUS(X) X(Idle, 0) X(Running, 1) X(Completed, 2) X(Error, 3)
DVR_DEFINE_ENUM(ActionStatus, uint8_t, DVR_ACTION_STATUS)

#define DVR_DFU_STATE(X) X(Idle, 0) X(Starting, 1) X(Started, 2) X(Transfer, 3) X(Completed, 4) X(Aborted, 5)
DVR_DEFINE_ENUM(DfuState, uint8_t, DVR_DFU_STATE)

// "Invalid value for enum " and the class name: the one text of an undefined number.
template <class E>
std::string invalid_enum_text() {
  return "Invalid value for enum " + std::string(enum_type_name<E>());
}

// The member whose number is the low 8 bits of `value`; an undefined byte is a broken
// invariant (Panic) with invalid_enum_text. Used for numbers read from the hand and by the
// Python constructors (which pass their signed 32-bit argument).
template <class E>
E enum_from_low_byte(int64_t value) {
  const auto byte = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFF);
  if (auto e = enum_from_value<E>(byte)) return *e;
  panic(invalid_enum_text<E>());
}

template <class E>
constexpr uint8_t enum_number(E value) {
  return static_cast<uint8_t>(value);
}

// A member's bare name as log records and descriptions print it ("Thumb", "Baud460800").
template <class E>
std::string_view member_name(E value) {
  return enum_name(value);
}

// The bit rate of a Baudrate number (an index, not a rate; the order is not ascending).
constexpr uint32_t baudrate_bits(Baudrate b) {
  switch (b) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
  }
  return 115200;
}

// A finger's position in the per-finger register blocks and in six-value lists.
constexpr uint16_t finger_index(FingerId f) { return static_cast<uint16_t>(enum_number(f) - 1); }
// Fingers of a hand: the length of a per-finger register block.
inline constexpr std::size_t kFingerCount = 6;

}  // namespace dvr::zorel
