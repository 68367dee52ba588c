// The fork generation, counted by a fork handler that runs in each child.
#include "utils/process.hpp"

#include <pthread.h>

namespace dvr {
namespace {

std::atomic<uint64_t> generation{0};

void count_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads: a fork made before any use must be counted too.
const bool registered = [] {
  pthread_atfork(nullptr, nullptr, &count_fork_in_child);
  return true;
}();

}  // namespace

uint64_t fork_generation() {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace dvr
