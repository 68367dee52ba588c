// The firmware update's Python callbacks: holders of the two callables given to start_dfu
// and the closures that report to them from worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "glue/ref.hpp"
#include "utils/async_mutex.hpp"
#include "zorel/enums.hpp"

namespace dvr::py {

// One Python object behind a fair asynchronous mutex: reports to one callable never
// overlap and are delivered first come, first served. Lock order in a report: this mutex,
// then the interpreter lock. The object is released under the interpreter lock, on
// whichever thread lets go of the holder last.
struct DfuPyCallback {
  explicit DfuPyCallback(Ref obj) : object(std::move(obj)) {}
  ~DfuPyCallback();
  DfuPyCallback(const DfuPyCallback&) = delete;
  DfuPyCallback& operator=(const DfuPyCallback&) = delete;

  utils::AsyncMutex mutex;
  Ref object;
};
using SharedDfuPyCallback = std::shared_ptr<DfuPyCallback>;

// The update's reporting closures: each logs the report at debug ("DFU state: Started",
// "DFU progress: 42.00%") and queues one call of the Python object with (slave_id, state
// number) or (slave_id, fraction), run on `executor` after the reports queued before it; it
// never waits for the call.
std::function<void(zorel::DfuState)> dfu_state_callback(SharedDfuPyCallback holder, uint8_t slave_id,
                                                        asio::any_io_executor executor);
std::function<void(float)> dfu_progress_callback(SharedDfuPyCallback holder, uint8_t slave_id,
                                                 asio::any_io_executor executor);

}  // namespace dvr::py
