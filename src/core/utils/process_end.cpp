// The process watcher, which ends the library's threads once the program's threads have all
// ended, and the end of a child forked inside a foreign call.
#include "utils/process_end.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "utils/fork.hpp"
#include "utils/log.hpp"
#include "utils/own_thread.hpp"
#include "utils/runtime.hpp"

namespace dvr {

namespace {

// A process ends when its last thread ends. Python's main flow ends its process itself (exit()
// after finalising), but a process whose first thread has ended without exit() (a child forked
// from another thread, once that thread has returned) lives while any thread lives, and the
// library's threads, idle in their runtimes, must not be what keeps it.
//
// So each process has one watcher, started with the first of the library's threads there
// (also in a process that loaded the library after it was forked). It asks the kernel, in one
// read of /proc/self/status, whether the process's first thread has ended (its State is Z: a
// thread group's first thread stays a zombie until the whole group has ended) and how many
// threads the process has (Threads, which counts that zombie). Once the first thread has ended
// and every other thread is one of ours, the watcher ends the runtimes and returns: the
// process's last thread ends, and the process exits as by exit(0), as it would without the
// library. The end is bounded as the exit hook's is: once the watcher has decided, the
// runtimes refuse every call into Python (runtimes_ended), and a thread still inside one after
// kEndPatience is left; the watcher then exits the process itself, since a left thread would
// keep it. It looks again after 10 ms, and at doubling intervals up to a second while the
// process's thread count stays the same.
//
// The library's threads count themselves (own_thread.cpp) while their bodies run, which is
// inside the span in which the kernel lists them. A look reads our count, then the kernel's: a
// thread of ours that starts in between is listed by the kernel and not yet counted by us,
// which can only make a program thread seem to be left; one that ends in between would make
// one seem gone, so every start and end also bumps a count of changes, and a look during which
// it moved decides nothing.

// Where the watcher reads the process's state. A test stands in for a process that cannot
// read it by naming another file (DO_VEREVA_RIV_TEST_PROC_STATUS, read once, when the library
// loads, as the other test-only variables are: utils/test_knob.hpp).
const char* const status_path = [] {
  const char* test_path = std::getenv("DO_VEREVA_RIV_TEST_PROC_STATUS");
  return test_path != nullptr && *test_path != '\0' ? test_path : "/proc/self/status";
}();

// What one read of the process's status said.
struct Look {
  bool answered = false;  // false: it could not be read, or lacked the two fields
  int error = 0;          // why it could not be read (an errno value), when it could not
  bool first_thread_ended = false;
  long threads = 0;
};

Look look_at_process() {
  Look look;
  const int fd = ::open(status_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    look.error = errno;
    return look;
  }
  char text[8192];
  ssize_t n = 0, got = 0;
  while (n < static_cast<ssize_t>(sizeof text) - 1 && (got = ::read(fd, text + n, sizeof text - 1 - n)) > 0) n += got;
  look.error = got < 0 ? errno : 0;
  ::close(fd);
  text[n] = '\0';
  const char* state = std::strstr(text, "\nState:");
  const char* threads = std::strstr(text, "\nThreads:");
  if (state == nullptr || threads == nullptr) return look;
  state += std::strlen("\nState:");
  while (*state == ' ' || *state == '\t') ++state;
  look.first_thread_ended = *state == 'Z' || *state == 'X';
  look.threads = std::strtol(threads + std::strlen("\nThreads:"), nullptr, 10);
  look.answered = look.threads > 0;
  return look;
}

// Looks at the process until `ends(look, ours)` holds for a look that no start or end of a
// thread of ours overlapped (`ours`: our threads alive then); every 10 ms, backing off to a
// second while the process's thread count stays the same. Returns false once the runtimes
// have ended meanwhile (the exit hook ended them).
template <class Ends>
bool wait_for_end(Ends ends) {
  auto interval = std::chrono::milliseconds(10);
  for (long threads_seen = 0;;) {
    const uint64_t changes = own_thread_detail::changes();
    const long ours = own_thread_detail::alive();
    const Look look = look_at_process();
    if (look.answered && own_thread_detail::changes() == changes && ends(look, ours)) return true;
    // A look that could not be read (the process out of descriptors for a moment) backs off too.
    const bool changed = look.answered && look.threads != threads_seen;
    interval = changed ? std::chrono::milliseconds(10) : std::min(interval * 2, std::chrono::milliseconds(1000));
    if (look.answered) threads_seen = look.threads;
    std::this_thread::sleep_for(interval);
    if (runtimes_ended()) return false;
  }
}

// Ends the runtimes, boundedly; where a thread was left inside a foreign call, exits the
// process, which that thread would keep alive.
void end_the_process_runtimes() {
  if (!end_runtimes(OwnThread::Clock::now() + kEndPatience)) std::exit(0);
}

void watch() {
  own_thread_detail::Mark mark;  // the watcher counts itself among ours
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (runtimes_ended()) return;
  const bool ended = wait_for_end(
      [](const Look& look, long ours) { return look.first_thread_ended && look.threads - 1 <= ours; });
  if (ended) end_the_process_runtimes();
  // The process's last thread ends here.
}

// The generation (plus one) whose watcher has been started: one per process.
constinit std::atomic<uint64_t> watched_generation{0};

constexpr const char* kTarget = "do_vereva_riv::utils::process";

}  // namespace

void start_process_watcher() {
  const uint64_t mine = fork_generation() + 1;
  uint64_t seen = watched_generation.load();
  if (seen == mine || !watched_generation.compare_exchange_strong(seen, mine)) return;
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {
    watched_generation.store(seen);  // no thread to be had: the next thread of ours tries again
  }
}

void end_child_forked_in_call() {
  // This thread is ours and the child's first: it waits for every program thread the call may
  // have started in the child.
  wait_for_end([](const Look& look, long ours) { return look.threads <= ours; });
  end_the_process_runtimes();
  std::exit(0);
}

bool process_end_readable() {
  const Look look = look_at_process();
  // A process out of descriptors or memory for a moment can be asked later.
  const bool passing = look.error == EMFILE || look.error == ENFILE || look.error == ENOMEM ||
                       look.error == EAGAIN || look.error == EINTR;
  if (look.answered || passing) return true;
  DVR_ERROR(kTarget,
            "Cannot read {} ({}): the library cannot tell when this process's threads have ended, so it starts "
            "no thread of its own here, and its asynchronous calls fail",
            status_path, look.error != 0 ? std::strerror(look.error) : "no thread state in it");
  return false;
}

}  // namespace dvr
