// The hand's two register address maps, V1 (with the touch-sensor block) and V2.
//
// Each member's number is the register address the requests carry. The operations use the
// addresses as constants; the tables also make the Python classes RegisterAddressV1 and
// RegisterAddressV2 (16-bit members, no constructor), members in ascending address order.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace dvr::zorel {

// Rows are X(member, address), and whoever expands the table supplies X. The gap to the next row
// bounds a block's width: Position at 1010 and Speed at 1016 leave six registers. Proximity values
// take two addresses where forces take one, as with GetThumbSelfProximity1 at 4006 and
// GetThumbStatus at 4008, which fits their 32-bit fields in TouchSensorStatus. Finger blocks
// differ in length: the thumb has 9 registers (4000 to 4008), index, middle and ring have 16 each,
// and the pinky has 11 (4057 to 4067).
#define DVR_REGISTER_ADDRESS_V1(X) \
  X(EnterOta, 900) \
  X(SkuType, 901) \
  X(SetFactoryKey, 910) \
  X(SetSn, 920) \
  X(StallDuration, 936) \
  X(PwmSmall, 942) \
  X(PwmNormal, 948) \
  X(PwmFull, 954) \
  X(StallCurrentSmall, 960) \
  X(StallCurrentNormal, 966) \
  X(StallCurrentFull, 972) \
  X(SlaveId, 1000) \
  X(Baudrate, 1001) \
  X(Force, 1002) \
  X(SetReboot, 1009) \
  X(Position, 1010) \
  X(Speed, 1016) \
  X(Led, 1022) \
  X(Current, 1023) \
  X(Turbo, 1030) \
  X(TurboInterval, 1031) \
  X(TurboDuration, 1032) \
  X(AutoCalibration, 1033) \
  X(ManualCalibration, 1034) \
  X(ActionCmd, 1098) \
  X(ActionNum, 1099) \
  X(ActionData, 1100) \
  X(GetNowPosition, 2000) \
  X(GetNowSpeed, 2006) \
  X(GetNowCurrent, 2012) \
  X(GetMotorState, 2018) \
  X(GetVoltage, 2024) \
  X(GetButtonStatus, 2025) \
  X(GetFwVersion, 3000) \
  X(GetSn, 3010) \
  X(GetThumbNormalForce1, 4000) \
  X(GetThumbTangentialForce1, 4001) \
  X(GetThumbTangentialDirection1, 4002) \
  X(GetThumbNormalForce2, 4003) \
  X(GetThumbTangentialForce2, 4004) \
  X(GetThumbTangentialDirection2, 4005) \
  X(GetThumbSelfProximity1, 4006) \
  X(GetThumbStatus, 4008) \
  X(GetIndexNormalForce1, 4009) \
  X(GetIndexTangentialForce1, 4010) \
  X(GetIndexTangentialDirection1, 4011) \
  X(GetIndexNormalForce2, 4012) \
  X(GetIndexTangentialForce2, 4013) \
  X(GetIndexTangentialDirection2, 4014) \
  X(GetIndexNormalForce3, 4015) \
  X(GetIndexTangentialForce3, 4016) \
  X(GetIndexTangentialDirection3, 4017) \
  X(GetIndexSelfProximity1, 4018) \
  X(GetIndexSelfProximity2, 4020) \
  X(GetIndexMutualProximity, 4022) \
  X(GetIndexStatus, 4024) \
  X(GetMiddleNormalForce1, 4025) \
  X(GetMiddleTangentialForce1, 4026) \
  X(GetMiddleTangentialDirection1, 4027) \
  X(GetMiddleNormalForce2, 4028) \
  X(GetMiddleTangentialForce2, 4029) \
  X(GetMiddleTangentialDirection2, 4030) \
  X(GetMiddleNormalForce3, 4031) \
  X(GetMiddleTangentialForce3, 4032) \
  X(GetMiddleTangentialDirection3, 4033) \
  X(GetMiddleSelfProximity1, 4034) \
  X(GetMiddleSelfProximity2, 4036) \
  X(GetMiddleMutualProximity, 4038) \
  X(GetMiddleStatus, 4040) \
  X(GetRingNormalForce1, 4041) \
  X(GetRingTangentialForce1, 4042) \
  X(GetRingTangentialDirection1, 4043) \
  X(GetRingNormalForce2, 4044) \
  X(GetRingTangentialForce2, 4045) \
  X(GetRingTangentialDirection2, 4046) \
  X(GetRingNormalForce3, 4047) \
  X(GetRingTangentialForce3, 4048) \
  X(GetRingTangentialDirection3, 4049) \
  X(GetRingSelfProximity1, 4050) \
  X(GetRingSelfProximity2, 4052) \
  X(GetRingMutualProximity, 4054) \
  X(GetRingStatus, 4056) \
  X(GetPinkyNormalForce1, 4057) \
  X(GetPinkyTangentialForce1, 4058) \
  X(GetPinkyTangentialDirection1, 4059) \
  X(GetPinkyNormalForce2, 4060) \
  X(GetPinkyTangentialForce2, 4061) \
  X(GetPinkyTangentialDirection2, 4062) \
  X(GetPinkySelfProximity1, 4063) \
  X(GetPinkyMutualProximity1, 4065) \
  X(GetPinkyStatus, 4067) \
  X(SetThumbReset, 4100) \
  X(SetIndexReset, 4101) \
  X(SetMiddleReset, 4102) \
  X(SetRingReset, 4103) \
  X(SetPinkyReset, 4104) \
  X(SetThumbCalibration, 4105) \
  X(SetIndexCalibration, 4106) \
  X(SetMiddleCalibration, 4107) \
  X(SetRingCalibration, 4108) \
  X(SetPinkyCalibration, 4109) \
  X(SetTouchEnabledThumb, 4110) \
  X(SetTouchEnabledIndex, 4111) \
  X(SetTouchEnabledMiddle, 4112) \
  X(SetTouchEnabledRing, 4113) \
  X(SetTouchEnabledPinky, 4114) \
  X(GetTouchFwVersion, 4200) \
  X(GetTouchRawDataThumb, 4300) \
  X(GetTouchRawDataIndex, 4322) \
  X(GetTouchRawDataMiddle, 4344) \
  X(GetTouchRawDataRing, 4366) \
  X(GetTouchRawDataPinky, 4388)
// The enum is made from the list, so a register is added or moved in the list alone. Each row but
// the last needs its backslash, and a // comment inside the list would swallow the rows after it,
// since lines are joined before comments are removed. Index, middle and ring share one layout 16
// apart, as the status registers 4024, 4040 and 4056 show. That step does not carry over to the
// thumb or the pinky, which have no third force group. The raw data blocks start 22 apart, from
// 4300 to 4388.
DVR_DEFINE_ENUM(RegisterAddressV1, uint16_t, DVR_REGISTER_ADDRESS_V1)

#define DVR_REGISTER_ADDRESS_V2(X) \
  X(EnterOta, 900) \
  X(SkuType, 901) \
  X(ResetGesture, 902) \
  X(ResetSettings, 903) \
  X(SetFactoryKey, 910) \
  X(SetSn, 920) \
  X(ThumbFlexCurrent, 930) \
  X(ThumbAuxCurrent, 931) \
  X(IndexCurrent, 932) \
  X(MiddleCurrent, 933) \
  X(RingCurrent, 934) \
  X(PinkyCurrent, 935) \
  X(ThumbAuxLockCurrent, 936) \
  X(UnitMode, 937) \
  X(FingerMinPosition, 938) \
  X(FingerMaxPosition, 940) \
  X(FingerMaxSpeed, 942) \
  X(FingerMaxCurrent, 944) \
  X(FingerMinPositionRead, 946) \
  X(FingerMaxPositionRead, 952) \
  X(FingerMaxSpeedRead, 958) \
  X(FingerMaxCurrentRead, 964) \
  X(SlaveId, 1000) \
  X(Baudrate, 1001) \
  X(BaudrateCAN, 1002) \
  X(SetReboot, 1009) \
  X(PositionAndTime, 1010) \
  X(PositionAndSpeed, 1022) \
  X(Speed, 1034) \
  X(Current, 1040) \
  X(Pwm, 1046) \
  X(PositionAndTimeSingle, 1052) \
  X(PositionAndSpeedSingle, 1055) \
  X(SpeedSingle, 1058) \
  X(CurrentSingle, 1060) \
  X(PwmSingle, 1062) \
  X(Led, 1064) \
  X(Turbo, 1065) \
  X(TurboInterval, 1066) \
  X(AutoCalibration, 1068) \
  X(ManualCalibration, 1069) \
  X(PositionByPercent, 1070) \
  X(ActionCmd, 1098) \
  X(ActionNum, 1099) \
  X(ActionData, 1100) \
  X(GetNowPosition, 2000) \
  X(GetNowSpeed, 2006) \
  X(GetNowCurrent, 2012) \
  X(GetMotorState, 2018) \
  X(GetButtonStatus, 2025) \
  X(GetFwVersion, 3000) \
  X(GetSn, 3010)
DVR_DEFINE_ENUM(RegisterAddressV2, uint16_t, DVR_REGISTER_ADDRESS_V2)

constexpr uint16_t addr(RegisterAddressV1 r) { return static_cast<uint16_t>(r); }
// The overload follows the enum's type, so an address comes from the map its member belongs to.
// This matters because a shared name may sit elsewhere in the other map: Speed is 1016 in V1 and
// 1034 in V2, Led 1022 and 1064. One address can also mean different things, as 936 is
// StallDuration in V1 and ThumbAuxLockCurrent in V2. Others agree, such as SlaveId at 1000. The
// members are 16 bits wide, so the cast loses nothing.
constexpr uint16_t addr(RegisterAddressV2 r) { return static_cast<uint16_t>(r); }

}  // namespace dvr::zorel
