// One device's receive state: frame parser, payload decoder and the broadcast channel that
// carries every decoded message, paired with the device id, to its subscribers.
//
// The payload decoding is a policy type so that the frame layer stands on its own:
//
//   struct Decoder {
//     using Message = ...;   // what is published (copied to every subscriber)
//     // Decodes one checked frame (frame.parser_type is Ulo or Zorel). An error is logged as
//     // "Failed to parse message, error: {}" with its fmt form, then the parser
//     // resynchronises behind the frame's prefix.
//     std::expected<Message, E> decode(const Frame& frame);  // E formattable with fmt
//   };
//
// The device decoder picks the kit or hand payload decoder by frame.parser_type and passes
// frame.source, frame.destination and frame.payload. For a hand message it also renders the
// JSON text at once (whatever the log level), logs it at debug level under kMsgParserTarget
// as "Decoded message: {}" and fails with the JSON error when rendering fails, so that such a
// message is never published.
//
// Copies share the channel: a copy holds a further sender and the same held receiver, starts
// with the bytes buffered at the moment of copying and parses on its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "proto/frame_parser.hpp"
#include "proto/msg_type.hpp"
#include "utils/broadcast.hpp"

namespace dvr::proto {

// Slots of a parser's channel.
inline constexpr std::size_t MESSAGE_CHANNEL_CAPACITY = 16384;

template <class Decoder>
class BasicMessageParser {
 public:
  using Message = typename Decoder::Message;
  using Published = std::pair<std::string, Message>;  // (device id, message)
  // Items are shared and immutable: every subscriber takes a reference, not a deep copy, so
  // the channel's lock is held only for a reference-count increment.
  using Item = std::shared_ptr<const Published>;
  using Sender = utils::BroadcastSender<Item>;
  using Receiver = utils::BroadcastReceiver<Item>;

  // Logs the header configuration at debug level, creates the channel with its held
  // receiver and reserves the receive buffer.
  BasicMessageParser(std::string device_id, MsgType type, Decoder decoder = Decoder{})
      : BasicMessageParser(std::move(device_id), FrameParser(type), std::move(decoder),
                           utils::make_broadcast<Item>(MESSAGE_CHANNEL_CAPACITY)) {}

  // Appends a chunk, decodes every complete frame and publishes each decoded message.
  // Faults are only logged. Not thread-safe: each user serialises its own calls.
  void receive_data(std::span<const uint8_t> chunk) {
    frames_.receive_data(chunk, [this](const Frame& frame) -> bool {
      auto decoded = decoder_.decode(frame);
      if (!decoded) {
        log_parse_failure(decoded.error());
        return false;
      }
      // Sending never waits, and the held receiver keeps it from failing.
      (void)sender_.send(std::make_shared<const Published>(device_id_, std::move(*decoded)));
      return true;
    });
  }

  // A new subscription that sees every message published from now on, by this parser or any
  // copy of it.
  Receiver subscribe() const { return sender_.subscribe(); }

  const std::string& device_id() const { return device_id_; }
  MsgType parser_type() const { return frames_.parser_type(); }
  const Sender& sender() const { return sender_; }
  const FrameParser& frames() const { return frames_; }

 private:
  BasicMessageParser(std::string device_id, FrameParser frames, Decoder decoder, std::pair<Sender, Receiver> channel)
      : device_id_(std::move(device_id)),
        frames_(std::move(frames)),
        decoder_(std::move(decoder)),
        sender_(std::move(channel.first)),
        receiver_(std::make_shared<Receiver>(std::move(channel.second))) {}

  std::string device_id_;
  FrameParser frames_;
  Decoder decoder_;
  Sender sender_;
  // Never read: it keeps the channel's receiver count above zero, so the channel always
  // holds its last MESSAGE_CHANNEL_CAPACITY messages.
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace dvr::proto
