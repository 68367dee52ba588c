// A client's shared Modbus context on a register-map hand behind a pseudo-terminal, with the
// log records captured: the common ground of the hand operation tests.
#pragma once

#include <chrono>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_registers.hpp"
#include "serial/serial_line.hpp"
#include "support/log_messages.hpp"
#include "support/quiet_line.hpp"
#include "support/run_task.hpp"
#include "zorel/config.hpp"
#include "zorel/port.hpp"

namespace dvr::testing {

class HandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DVR_REQUIRE_LOG_CAPTURE(logs);
    zorel::init_config(zorel::ZorelFirmwareType::V1Touch);
    auto opened = zorel::open_shared_modbus_ctx(io.get_executor(), peer.path(), 115200, 1);
    ASSERT_TRUE(opened) << opened.error().full();
    shared = *opened;
    await_quiet(*shared->ctx.line());
    // Replies come at once; a loaded machine must not turn them into time-outs.
    shared->ctx.set_attempt_timeout(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    // The peer's thread calls into `hand`: it stops before the members go.
    peer.stop();
    zorel::init_config(zorel::ZorelFirmwareType::V1Touch);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return run_task(io, std::move(task));
  }
  // The places of a call made now on the client, for an operation.
  modbus::CallPlaces places() const { return modbus::CallPlaces(shared); }
  // The client's context as a call holds it, for the commands that run inside an operation:
  // with its line's turn, taken now.
  modbus::CallCtx on_line() { return modbus::CallCtx(shared->ctx, run(serial::take_turn(shared->ctx.line()))); }
  // The text of the broken invariant the task ends with, or "no panic".
  template <class T>
  std::string panic_of(asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const Panic& p) {
      return p.what();
    }
    return "no panic";
  }

  LogCapture logs;
  asio::io_context io;
  PtyPeer peer;
  FakeRegisters hand{peer};
  zorel::SharedModbusCtx shared;
};

}  // namespace dvr::testing
