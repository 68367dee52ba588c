// Task runtimes and the process-wide SDK runtime.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "utils/error.hpp"
#include "utils/lazy.hpp"

namespace dvr {
namespace {

Lazy<std::shared_ptr<Runtime>>& sdk_cell() {
  // Never destroyed: the SDK runtime lives until the process ends.
  static auto* cell = new Lazy<std::shared_ptr<Runtime>>("SDK_RUNTIME");
  return *cell;
}

std::shared_ptr<Runtime>& build_sdk_runtime() {
  return sdk_cell().get([] {
    try {
      return std::make_shared<Runtime>(default_worker_count());
    } catch (const std::system_error& e) {
      panic(e.what());
    }
  });
}

}  // namespace

Runtime::Runtime(std::size_t threads) : threads_(threads), pool_(threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::shared_ptr<Runtime> sdk_runtime_handle() { return build_sdk_runtime(); }
Runtime& sdk_runtime() { return *build_sdk_runtime(); }
bool sdk_runtime_built() { return sdk_cell().built(); }
void stop_sdk_runtime() {
  if (sdk_cell().built()) sdk_runtime().stop();
}

}  // namespace dvr
