// Message stream steps on a parser's subscription: JSON of each message, the lag text, the end.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "messages/encode.hpp"
#include "proto/message_stream.hpp"
#include "proto/msg_builder.hpp"
#include "support/run_task.hpp"

namespace dvr::proto {
namespace {

std::vector<uint8_t> app_to_dongle_frame(uint32_t msg_id) {
  ulo_proto::AppDongle msg;
  msg.msg_id = msg_id;
  return KIT_FRAME_BUILDER().build_frame(messages::encode(msg), 2);  // application -> dongle
}

struct Stream {
  utils::AsyncMutex mutex;
  MessageSubscription subscription;
  asio::io_context io;
  StreamStep next() { return testing::run_task(io, next_stream_step(mutex, subscription)); }
};

}  // namespace

TEST(MessageStreamTest, StepsGiveJsonThenLagThenEnd) {
  auto parser = std::make_unique<MessageParser>("kit", MsgType::Ulo);
  Stream stream{{}, parser->subscribe(), {}};

  parser->receive_data(app_to_dongle_frame(5));
  StreamStep first = stream.next();
  ASSERT_TRUE(first.json);
  EXPECT_EQ(*first.json, R"({"Ulo":{"App2Dongle":{"msgId":5}}})");

  // Three more messages than the channel holds: the oldest three are lost.
  for (uint32_t id = 1; id <= MESSAGE_CHANNEL_CAPACITY + 3; ++id) parser->receive_data(app_to_dongle_frame(id));
  StreamStep lag = stream.next();
  EXPECT_FALSE(lag.json);
  EXPECT_EQ(lag.error, "Lagged(3)");
  StreamStep oldest = stream.next();
  ASSERT_TRUE(oldest.json);
  EXPECT_EQ(*oldest.json, R"({"Ulo":{"App2Dongle":{"msgId":4}}})");

  // Once every sender is gone and the rest is drained, every step reports the end.
  parser.reset();
  for (size_t i = 1; i < MESSAGE_CHANNEL_CAPACITY; ++i) ASSERT_TRUE(stream.next().json);
  for (int i = 0; i < 2; ++i) {
    StreamStep end = stream.next();
    EXPECT_FALSE(end.json);
    EXPECT_EQ(end.error, "Stream ended unexpectedly");
  }
}

}  // namespace dvr::proto
