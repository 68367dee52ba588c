// The sd-bus layer against a private dbus-daemon: calls and their replies read as values,
// error replies, and signal matches.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/sdbus.hpp"

// Runs the bus wrapper against a dbus-daemon started for each test, so that no result depends on
// the machine's real system bus. PrivateBus starts the daemon and reads its address from a pipe;
// the fixture then puts that address in the environment before it opens the connection. Each
// request goes through call, which drives a coroutine on the test's io_context until the reply
// arrives or five seconds pass. Signals are delivered only while that context runs, so the signal
// test has to keep running it.
extern char** environ;

namespace dvr::ble::dbus {
namespace {

// A dbus-daemon of our own, stopped by its process id.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, which is where --print-address=1 sends the
    // address.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    // A pid of -1 marks a failed start; the destructor signals only a positive pid, and the
    // address stays empty.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or fgets would never see end of file when the daemon
    // exits without printing a line.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[512] = {};
    if (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
      address_ = line;
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
    // Closing the stream also closes fds[0], which fdopen took over.
    if (out != nullptr) fclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting after the signal reaps the child, so no zombie process is left between tests.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Runs `task` until it finishes (the bus keeps a wait on its fd pending, so the context never
// runs out of work by itself), within a time limit.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> task) {
  // An empty optional after the run means the time limit was reached, which keeps a timeout apart
  // from a finished task.
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else result.emplace(std::move(value));
    io.stop();
  });
  // An earlier call leaves the context stopped, and run_for would then return at once. The spawned
  // task is already queued and is kept across the restart.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

class SdBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(daemon_.address().empty()) << "dbus-daemon did not start";
    // sd-bus takes the system bus address from this variable when the connection is opened, so it
    // has to be set first.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_.address().c_str(), 1);
    auto bus = Bus::open_system(io_.get_executor());
    ASSERT_TRUE(bus.has_value()) << bus.error().full();
    bus_ = *bus;
  }
  void TearDown() override {
    bus_.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  Result<List> call(const char* member, Append append = {}) {
    // Capturing by reference works because run_bounded blocks inside this same full expression,
    // which keeps the lambda, member and append alive while it drives the coroutine.
    return run_bounded(io_, [&]() -> asio::awaitable<Result<List>> {
      auto reply = co_await bus_->async_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             member, append, asio::use_awaitable);
      if (!reply) co_return std::unexpected(reply.error());
      co_return reply->read_all();
    }());
  }

  // Members are destroyed in reverse order, so the daemon outlives both the context and the
  // connection.
  PrivateBus daemon_;
  asio::io_context io_;
  std::shared_ptr<Bus> bus_;
};

TEST_F(SdBusTest, RepliesAreReadAsValues) {
  auto names = call("ListNames");
  ASSERT_TRUE(names.has_value()) << names.error().full();
  // The reply has a single argument, the array of names, so the list holds one value that is
  // itself a list.
  ASSERT_EQ(names->size(), 1u);
  ASSERT_NE((*names)[0].list(), nullptr);
  bool has_daemon = false;
  for (const auto& n : *(*names)[0].list())
    has_daemon |= n.str() != nullptr && *n.str() == "org.freedesktop.DBus";
  EXPECT_TRUE(has_daemon);

  // a{sv} with variants: the credentials of the daemon's own name.
  auto creds = call("GetConnectionCredentials",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "org.freedesktop.DBus"); });
  ASSERT_TRUE(creds.has_value()) << creds.error().full();
  ASSERT_EQ(creds->size(), 1u);
  const Value* uid = (*creds)[0].find("UnixUserID");
  ASSERT_NE(uid, nullptr);
  ASSERT_NE(uid->integer(), nullptr);
  // The daemon is a child of this process and runs under the same user, so its user id must equal
  // ours.
  EXPECT_EQ(*uid->integer(), static_cast<int64_t>(getuid()));
  EXPECT_EQ((*creds)[0].find("NoSuchKey"), nullptr);
}

TEST_F(SdBusTest, ErrorRepliesBecomeErrors) {
  auto owner = call("GetNameOwner", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "org.example.Nobody"); });
  ASSERT_FALSE(owner.has_value());
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the error name and a colon.
  EXPECT_EQ(owner.error().message.rfind("org.freedesktop.DBus.Error.NameHasNoOwner: ", 0), 0u) << owner.error().message;
  EXPECT_TRUE(is_error_reply(owner.error(), "org.freedesktop.DBus.Error.NameHasNoOwner"));
  // A name that only begins the same is another error.
  EXPECT_FALSE(is_error_reply(owner.error(), "org.freedesktop.DBus.Error.NameHas"));
  // An error that consists of the bare name, with no colon or text after it, matches too.
  EXPECT_TRUE(is_error_reply(Error("org.bluez.Error.AlreadyConnected"), "org.bluez.Error.AlreadyConnected"));
}

TEST_F(SdBusTest, MatchesSeeSignals) {
  std::vector<std::string> acquired;
  auto match = bus_->add_match("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                               [&](sd_bus_message* m) {
                                 auto args = Message::ref(m).read_all();
                                 // The first argument of NameOwnerChanged is the name that changed
                                 // hands; the old and new owners follow it.
                                 if (args && !args->empty() && (*args)[0].str() != nullptr)
                                   acquired.push_back(*(*args)[0].str());
                               });
  ASSERT_TRUE(match.has_value());
  // The match is in place before a call sent after it is handled.
  auto r = call("RequestName", [](sd_bus_message* m) { return sd_bus_message_append(m, "su", "org.example.Mine", 0u); });
  ASSERT_TRUE(r.has_value()) << r.error().full();
  // The last call stopped the context, so it needs a restart before it can deliver a signal that
  // is still on its way.
  io_.restart();
  // Waits in slices of 100 ms, at most 50 of them or about five seconds, and ends early once a
  // name has been recorded.
  for (int i = 0; i < 50 && acquired.empty(); ++i) io_.run_for(std::chrono::milliseconds(100));
  EXPECT_NE(std::find(acquired.begin(), acquired.end(), "org.example.Mine"), acquired.end());
}

}  // namespace
}  // namespace dvr::ble::dbus
