// Hand operations on a register-map hand: registers touched, conversions, labels, firmware
// checks, broken invariants, and one operation at a time per client.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <asio/io_context.hpp>

#include "support/fake_registers.hpp"
#include "support/hand_fixture.hpp"
#include "support/log_messages.hpp"
#include "support/run_task.hpp"
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/port.hpp"

namespace dvr::zorel {
namespace {

using namespace std::chrono_literals;
using testing::Seen;

// Log targets by which the tests pick messages out of the shared log record. They are compared as
// text, so a rename of the target in the code under test has to be repeated here, or the filtered
// lists come back without the expected lines.
constexpr const char* kClient = "do_vereva_riv::python::zorel::modbus_client";
constexpr const char* kApi = "do_vereva_riv::zorel::api";

class HandApiTest : public testing::HandFixture {
 protected:
  // Each entry is slave id, function code, address, and then the count for a read or the value for
  // a single write: {1, 3, 901, 1} reads one holding register, while {1, 6, 1001, 3} writes 3.
  // Requests pile up over the whole test, so later size checks include the earlier calls.
  std::vector<Seen> seen() const { return testing::seen_requests(peer); }
  // The client reports a failed operation at Info level, with its label in front. An empty list
  // therefore means that no operation ended in an ordinary error, which is how broken invariants
  // are told apart from failed calls.
  std::vector<std::string> failures() const { return testing::messages(logs, kClient, log::Level::Info); }
};

TEST_F(HandApiTest, DeviceInfoReadsModelSerialAndFirmware) {
  // 0x0102 is 258: the log shows the whole word, while the model comes from the low byte alone, 2,
  // which is MediumLeft.
  hand.set_holding(901, {0x0102});
  // The quote inside the serial number exercises the escaping: the SN line escapes it once, and
  // the DeviceInfo line, which quotes a JSON text, escapes it again.
  hand.set_text(3010, "A1\"x");
  hand.set_text(3000, "1.0");
  auto info = run(get_device_info(places(), 1));
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->sku_type, SkuType::MediumLeft);
  EXPECT_EQ(info->serial_number, "A1\"x");
  EXPECT_EQ(info->firmware_version, "1.0");
  // The model is a holding register (function 3), the two texts are input registers (function 4),
  // ten registers each, which leaves room for 20 bytes.
  EXPECT_EQ(seen(), (std::vector<Seen>{{1, 3, 901, 1}, {1, 4, 3010, 10}, {1, 4, 3000, 10}}));
  EXPECT_EQ(testing::messages(logs, kApi, log::Level::Debug),
            (std::vector<std::string>{
                "slave[1] get_device_info...", "sku: 258", R"(SN: "A1\"x")", R"(Firmware version: "1.0")",
                R"(DeviceInfo: "{\"sku_type\":\"MediumLeft\",\"serial_number\":\"A1\\\"x\",\"firmware_version\":\"1.0\"}")"}));
}

TEST_F(HandApiTest, DeviceInfoRefusesEmptyTexts) {
  hand.set_holding(901, {1});
  // Register 3010 has been given no text, so the serial number comes back empty and the operation
  // ends before it asks for the firmware version.
  auto info = run(get_device_info(places(), 1));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().full(), "Error getting device info: SN is empty");
  EXPECT_EQ(failures(), (std::vector<std::string>{"Error getting device info: SN is empty"}));
  EXPECT_EQ(seen().size(), 2u);  // 901 and 3010 only

  hand.set_text(3010, "SN");
  info = run(get_device_info(places(), 1));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().full(), "Error getting device info: Firmware version is empty");
  // The plain text reads return the empty text instead.
  EXPECT_EQ(*run(get_device_fw_version(places(), 1)), "");
  EXPECT_EQ(*run(get_device_sn(places(), 1)), "SN");
}

TEST_F(HandApiTest, UndefinedEnumNumbersAreBrokenInvariants) {
  // Each number is one past the last value its enum defines, so every getter below reads its
  // register successfully and fails only in the conversion.
  hand.set_holding(901, {5});
  hand.set_holding(1001, {4});
  hand.set_input(2025, {3});
  EXPECT_EQ(panic_of(get_sku_type(places(), 1)), "Invalid value for enum SkuType");
  EXPECT_EQ(panic_of(get_serialport_baudrate(places(), 1)), "Invalid value for enum Baudrate");
  // The baud rate is converted before the slave id is asked for, so the bad 1001 stops this call
  // as well.
  EXPECT_EQ(panic_of(get_serialport_cfg(places(), 1)), "Invalid value for enum Baudrate");
  EXPECT_EQ(panic_of(get_button_event(places(), 1)), "Invalid value for enum PressState");
  // An undefined number leaves the operation as a panic, not as an error result, so the client has
  // no failure to log.
  EXPECT_TRUE(failures().empty());
  // The client's lock was released each time.
  hand.set_holding(1001, {0x0103});
  // Only the low bytes count: 0x0103 in 1001 gives 3, which is Baud460800, and 0x0207 in 1000
  // gives slave id 7.
  hand.set_holding(1000, {0x0207});
  auto cfg = run(get_serialport_cfg(places(), 1));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->baudrate, Baudrate::Baud460800);
  EXPECT_EQ(cfg->slave_id, 7);
  EXPECT_EQ(seen().back(), (Seen{1, 3, 1000, 1}));  // 1001 read before 1000
}

TEST_F(HandApiTest, LinkSettingsWriteThenReboot) {
  ASSERT_TRUE(run(set_serialport_baudrate(places(), 1, Baudrate::Baud460800)));
  EXPECT_EQ(seen(), (std::vector<Seen>{{1, 6, 1001, 3}, {1, 6, 1009, 1}}));

  // Ids from 1 to 247 are accepted. 248 and 0 lie just outside the range and are refused before
  // anything is sent, so the request count stays at the two from the baud rate change.
  auto refused = run(set_slave_id(places(), 1, 248));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Error setting serialport device id: invalid slave id: 248");
  EXPECT_EQ(run(set_slave_id(places(), 1, 0)).error().full(), "Error setting serialport device id: invalid slave id: 0");
  EXPECT_EQ(seen().size(), 2u);

  ASSERT_TRUE(run(set_slave_id(places(), 1, 247)));
  EXPECT_EQ(seen().back(), (Seen{1, 6, 1009, 1}));  // the reboot goes to the current id
  // Index 2 is the first request after the baud rate write and its reboot, since the refused ids
  // added none.
  EXPECT_EQ(seen()[2], (Seen{1, 6, 1000, 247}));
  // Writing a new id to the hand leaves the id kept in the client's context as it was.
  EXPECT_EQ(shared->ctx.slave_id(), 1);
  EXPECT_EQ(testing::messages(logs, kApi, log::Level::Warn),
            (std::vector<std::string>{"set_serialport_baudrate: Baud460800", "send reboot command", "set_slave_id: 247",
                                      "send reboot command"}));
  // The slave given in the call decides where the reboot goes, even though the context still holds
  // id 1.
  ASSERT_TRUE(run(reboot(places(), 3)));
  EXPECT_EQ(seen().back(), (Seen{3, 6, 1009, 1}));
}

TEST_F(HandApiTest, TelemetryConversions) {
  // The same words are read in two ways: positions stay unsigned, while speeds and currents are
  // reinterpreted as signed, so 65535 becomes -1, 32768 becomes -32768 and 65534 becomes -2. The
  // plain getters keep all 16 bits.
  hand.set_input(2000, {65535, 32768, 0, 1, 2, 3});
  hand.set_input(2006, {65535, 32768, 511, 1, 2, 3});
  hand.set_input(2012, {1, 65534, 0, 0, 0, 0});
  hand.set_input(2018, {7, 0, 1, 2, 3, 0x0104});
  hand.set_input(2025, {258});
  EXPECT_EQ(*run(get_finger_positions(places(), 1)), (std::vector<uint16_t>{65535, 32768, 0, 1, 2, 3}));
  EXPECT_EQ(*run(get_finger_speeds(places(), 1)), (std::vector<int16_t>{-1, -32768, 511, 1, 2, 3}));
  EXPECT_EQ(*run(get_finger_currents(places(), 1)), (std::vector<int16_t>{1, -2, 0, 0, 0, 0}));
  EXPECT_EQ(*run(get_motor_state(places(), 1)), (std::vector<uint16_t>{7, 0, 1, 2, 3, 0x0104}));

  // The status narrows each word to its low byte: 356 is 0x0164 and gives position 100, and the
  // speed 511 is 0x01FF and gives -1. The speed 32768 has a zero low byte, so it becomes 0.
  hand.set_input(2000, {356, 0, 0, 0, 0, 255});
  auto status = run(get_motor_status(places(), 1));
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(status->positions, (std::vector<uint8_t>{100, 0, 0, 0, 0, 255}));
  EXPECT_EQ(status->speeds, (std::vector<int8_t>{-1, 0, -1, 1, 2, 3}));
  EXPECT_EQ(status->currents, (std::vector<int8_t>{1, -2, 0, 0, 0, 0}));
  // A motor state above 3 counts as Turbo, as 7 and 0x0104 show here, so an unknown state does not
  // panic as an unknown model or baud rate does.
  EXPECT_EQ(status->states, (std::vector<MotorState>{MotorState::Turbo, MotorState::Idle, MotorState::Running,
                                                      MotorState::Stall, MotorState::Turbo, MotorState::Turbo}));
  // The 24 registers are four groups of six, in the order positions, speeds, currents, states,
  // starting at 2000, 2006, 2012 and 2018.
  EXPECT_EQ(seen().back(), (Seen{1, 4, 2000, 24}));  // one request for the whole block

  // 258 is 0x0102, and its low byte 2 is PressState::Up.
  auto button = run(get_button_event(places(), 1));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->press_state, PressState::Up);
  EXPECT_EQ(button->timestamp, 0);
  EXPECT_EQ(button->button_id, 0);
}

TEST_F(HandApiTest, ShortAndLongReplies) {
  // The hand now answers with this many words whatever count was asked for. The status needs at
  // least 24, so 23 is an error and the 25 further down passes with the extra word ignored.
  hand.reply_words(23);
  auto status = run(get_motor_status(places(), 1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full(), "Error getting finger status: get_motor_status: invalid values length, 23");
  hand.reply_words(4);
  // The plain getters return as many values as arrive, so a caller cannot count on getting six.
  EXPECT_EQ(run(get_finger_positions(places(), 1))->size(), 4u);
  hand.reply_words(8);
  EXPECT_EQ(run(get_finger_speeds(places(), 1))->size(), 8u);
  hand.reply_words(25);
  EXPECT_TRUE(run(get_motor_status(places(), 1)));
}

TEST_F(HandApiTest, FirmwareChecks) {
  // The firmware type is set apart from any client, so a change applies to the next operation of a
  // client that is already open. The check comes before the request, which is why the hand sees
  // nothing.
  init_config(ZorelFirmwareType::V2Standard);
  EXPECT_EQ(panic_of(get_voltage(places(), 1)), "assertion failed: Self::is_modbus_v1()");
  EXPECT_TRUE(seen().empty());
  init_config(ZorelFirmwareType::RS485Protobuf);
  EXPECT_EQ(panic_of(get_finger_positions(places(), 1)), "assertion failed: Self::is_modbus()");
  EXPECT_EQ(panic_of(reboot(places(), 1)), "assertion failed: Self::is_modbus()");
  EXPECT_TRUE(seen().empty());
  init_config(ZorelFirmwareType::V2Standard);
  EXPECT_TRUE(run(get_finger_positions(places(), 1)));  // the same client goes on

  init_config(ZorelFirmwareType::V1Standard);
  hand.set_input(2024, {123});
  EXPECT_EQ(*run(get_voltage(places(), 1)), 123);
  EXPECT_EQ(testing::messages(logs, kApi, log::Level::Info).back(), "get_voltage: Ok(123)");
}

TEST_F(HandApiTest, FailedReadCarriesTheLabel) {
  init_config(ZorelFirmwareType::V1Standard);
  hand.silent(true);
  auto voltage = run(get_voltage(places(), 1));
  ASSERT_FALSE(voltage);
  const std::string text = "Error getting voltage level: read_input_registers(address: 2024, count: 1) failed after 3 attempts";
  // The returned error has the operation's label in front, but the API's own log line below shows
  // the bare cause, because it is written before the label is added.
  EXPECT_EQ(voltage.error().full(), text);
  EXPECT_EQ(failures(), (std::vector<std::string>{text}));
  EXPECT_EQ(testing::messages(logs, kApi, log::Level::Info),
            (std::vector<std::string>{"ZorelSDK initialized, fw_type: V1Touch", "ZorelSDK initialized, fw_type: V1Standard", "get_voltage",
                                      "get_voltage: Err(read_input_registers(address: 2024, count: 1) failed after 3 attempts)"}));
}

TEST_F(HandApiTest, OperationsOfOneClientRunOneAfterTheOther) {
  hand.set_holding(901, {1});
  hand.set_text(3010, "SN");
  hand.set_text(3000, "FW");
  // Slow replies keep the first operation busy over three requests, leaving the second plenty of
  // time to cut in if the lock covered single requests instead of whole operations.
  hand.delay(10ms);
  std::vector<std::string> done;
  asio::co_spawn(io, get_device_info(places(), 1), [&](std::exception_ptr, Result<DeviceInfo> r) {
    done.push_back(r ? "info" : r.error().full());
  });
  asio::co_spawn(io, get_sku_type(places(), 2), [&](std::exception_ptr, Result<SkuType> r) {
    done.push_back(r ? "sku" : r.error().full());
  });
  io.run_for(5s);
  EXPECT_EQ(done, (std::vector<std::string>{"info", "sku"}));
  // The request for slave 2 comes only after all three of slave 1, although both operations were
  // started together.
  EXPECT_EQ(seen(), (std::vector<Seen>{{1, 3, 901, 1}, {1, 4, 3010, 10}, {1, 4, 3000, 10}, {2, 3, 901, 1}}));
}

TEST_F(HandApiTest, SharedCommands) {
  init_config(ZorelFirmwareType::V2Standard);
  modbus::CallCtx ctx = on_line();
  ASSERT_TRUE(run(set_finger_position(ctx, 1, FingerId::Pinky, 500, 1000)));
  // The address 0x041C is 1052. Three registers, 6 bytes, follow: finger 5 for Pinky, position 500
  // as 0x01F4 and time 1000 as 0x03E8, each high byte first.
  EXPECT_EQ(peer.request_bytes().back(),
            testing::with_crc({1, 16, 0x04, 0x1C, 0, 3, 6, 0, 5, 0x01, 0xF4, 0x03, 0xE8}));
  ASSERT_TRUE(run(set_action_cmd(ctx, 1, ActionCmd::Run, ActionSequenceId::CustomGesture1)));
  // Command and sequence travel together in one word, so a single register write sets both.
  EXPECT_EQ(seen().back(), (Seen{1, 6, 1098, 0x060A}));
  EXPECT_EQ(testing::messages(logs, kApi, log::Level::Debug),
            (std::vector<std::string>{"set_finger_position, finger: Pinky, position: 500, milliseconds: 1000ms",
                                      "Slave[1], set_action_cmd: Run, CustomGesture1"}));

  // The reboot is sent once and an exception reply is success.
  peer.set_handler([](const testing::Bytes& req, int) { return testing::PtyPeer::Action{testing::exception_reply(req[0], req[1], 4)}; });
  ASSERT_TRUE(run(send_reboot_command(ctx, 1)));
  EXPECT_EQ(seen().back(), (Seen{1, 6, 1009, 1}));
  EXPECT_EQ(seen().size(), 3u);

  init_config(ZorelFirmwareType::V1Standard);
  EXPECT_EQ(panic_of(set_finger_position(ctx, 1, FingerId::Thumb, 1, 1)), "assertion failed: Self::is_modbus_v2()");
  // The version check stopped the call before the line was used, so the count is unchanged.
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(HandApiTest, OpenAndClose) {
  // Opening is not a coroutine: the failure is returned directly. The returned text and the logged
  // one differ slightly in wording, and both are checked.
  auto missing = modbus_open(io.get_executor(), "/dev/does-not-exist-dvr", Baudrate::Baud19200, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Failed to open Modbus context: No such file or directory (os error 2)");
  EXPECT_EQ(testing::messages(logs, "do_vereva_riv::python::zorel::py_mod_zorel", log::Level::Error),
            (std::vector<std::string>{"Failed to open Modbus: No such file or directory (os error 2)"}));

  auto opened = modbus_open(io.get_executor(), peer.path(), Baudrate::Baud460800, 1);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(run(modbus_close(CallPlaces::for_close(*opened))));
  // A closed client can still be called: the read ends in the usual error after its attempts
  // instead of crashing, and closing a second time succeeds.
  auto after = run(get_finger_positions(CallPlaces(*opened), 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().full(),
            "Error getting finger positions: read_input_registers(address: 2000, count: 6) failed after 3 attempts");
  EXPECT_TRUE(run(modbus_close(CallPlaces::for_close(*opened))));
}


// As the Python bridge runs them: each job on a strand of a thread pool, cancellation emitted
// on the job's strand. A job cancelled while it waits for the client's lock sends nothing
// and the queue moves on. The hand holds its reply to the first request until the test
// lets it go, so the first job keeps the lock through every step, however slowly a loaded
// machine runs them; each step waits for the state it needs rather than for a time.
TEST(HandFrameOnPoolTest, CancelledWaiterLeavesTheQueue) {
  // This test does not use the fixture, so it has to set the firmware type itself; otherwise it
  // would depend on what an earlier test left behind.
  init_config(ZorelFirmwareType::V1Touch);
  testing::PtyPeer peer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer.set_handler([released](const testing::Bytes& req, int index) {
    // The wait is bounded so that a failed assertion cannot hang the peer for good. It must stay
    // shorter than the attempt timeout set below, or the first request would be sent again and
    // spoil the request counts.
    if (index == 0) released.wait_for(10s);
    return testing::PtyPeer::Action{testing::read_reply(req[0], req[1], {2})};
  });
  asio::thread_pool pool(3);
  auto shared = open_shared_modbus_ctx(pool.get_executor(), peer.path(), 115200, 1);
  ASSERT_TRUE(shared);
  (*shared)->ctx.set_attempt_timeout(20s);
  // Polls on the test's own thread while the pool does the work, and gives up with false after 10
  // seconds.
  auto until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  auto spawn = [&](uint8_t slave, asio::cancellation_signal* signal, auto strand) {
    // The promise is shared because it cannot be copied, and the handler goes on living in the
    // pool after this function has returned.
    auto done = std::make_shared<std::promise<std::string>>();
    auto handler = [done](std::exception_ptr e, Result<SkuType> r) {
      done->set_value(e ? "crash" : r ? std::string(enum_name(*r)) : r.error().message);
    };
    if (signal)
      asio::co_spawn(strand, get_sku_type(CallPlaces(*shared), slave), asio::bind_cancellation_slot(signal->slot(), handler));
    else
      asio::co_spawn(strand, get_sku_type(CallPlaces(*shared), slave), handler);
    return done->get_future();
  };
  // Kept by name because the cancellation must later be posted to the very strand the second job
  // runs on: a cancellation signal may not be emitted while the job is running on another thread.
  auto s2 = asio::make_strand(pool.get_executor());
  asio::cancellation_signal cancel;
  // Each job has its own strand, so the pool could run them at the same time; only the client's
  // lock puts them in order.
  auto first = spawn(1, nullptr, asio::make_strand(pool.get_executor()));
  ASSERT_TRUE(until([&] { return peer.requests().size() == 1; }));  // the first holds the lock
  auto second = spawn(2, &cancel, s2);
  // Makes sure the second job is really queued for the lock, so the cancellation hits a waiter and
  // not a job that has yet to start.
  ASSERT_TRUE(until([&] { return (*shared)->mutex.waiting() == 1; }));
  asio::post(s2, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The first job still holds the lock here, since its reply has not been released, so the
  // cancelled job must finish without ever getting its turn.
  ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(second.get(), modbus::kCancelledText);
  EXPECT_EQ((*shared)->mutex.waiting(), 0u);
  auto third = spawn(3, nullptr, asio::make_strand(pool.get_executor()));
  // The third job queues up behind the same holder, which shows that the withdrawn waiter did not
  // block the queue for later ones.
  ASSERT_TRUE(until([&] { return (*shared)->mutex.waiting() == 1; }));
  release.set_value();

  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(third.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(first.get(), "MediumLeft");
  EXPECT_EQ(third.get(), "MediumLeft");
  std::vector<uint8_t> slaves;
  for (auto& r : testing::seen_requests(peer)) slaves.push_back(r.slave);
  // Slave 2 is absent: the cancelled job never reached the line.
  EXPECT_EQ(slaves, (std::vector<uint8_t>{1, 3}));
  *shared = {};
  // Waits for the pool to finish before the locals go, since the posted lambda refers to `cancel`,
  // which is declared after the pool and so is destroyed before it.
  pool.join();
}

}  // namespace
}  // namespace dvr::zorel
