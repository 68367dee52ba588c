// Waiting out the late-reply bounds a device keeps from an earlier test.
#pragma once

#include <chrono>
#include <thread>

#include "serial/serial_line.hpp"

namespace dvr::testing {

// A pseudo-terminal's number comes round again from test to test, and a device keeps the
// late-reply bounds of its slaves whatever node names it: a test's first request to a slave
// would wait out what an earlier test on that number left. Waits until every bound of `line`
// has passed (the longest is 1400 ms).
inline void await_quiet(const serial::SerialLine& line) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!line.quiet->passed(std::chrono::steady_clock::now()) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace dvr::testing
