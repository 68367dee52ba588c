// The message parser of kit and hand frames and its subscriptions.
#pragma once

#include "proto/device_decoder.hpp"
#include "proto/msg_parser.hpp"

namespace dvr::proto {

using MessageParser = BasicMessageParser<DeviceDecoder>;
using MessageSubscription = MessageParser::Receiver;

}  // namespace dvr::proto
