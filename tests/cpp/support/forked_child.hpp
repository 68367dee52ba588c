// Runs a function in a forked child under a time limit, for the tests of process life.
#pragma once

#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dvr::testing {

// What became of a forked child.
inline constexpr int kChildHung = -1;

// Waits for the child `pid` for at most `limit`. Returns its exit status, 128 + the signal for a
// child killed by one, or kChildHung for a child still running after `limit` (it is killed then).
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `child` in a forked child, which exits with 0 when it returns true and 1 otherwise, and
// waits for it as wait_child does.
template <class Child>
int in_forked_child(Child child, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  return wait_child(pid, limit);
}

}  // namespace dvr::testing
