// A scriptable Modbus RTU slave on the far end of a pseudo-terminal, for the master's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <stdexcept>

namespace dvr::testing {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS written bit by bit, independent of the table-driven one under test.
uint16_t reference_crc16(const Bytes& bytes);
// `body` with its CRC appended, low byte first.
Bytes with_crc(Bytes body);

// Replies built by hand for the tests.
Bytes read_reply(uint8_t slave, uint8_t function, const std::vector<uint16_t>& words);
Bytes exception_reply(uint8_t slave, uint8_t function, uint8_t code);

class PtyPeer {
 public:
  struct Action {
    Bytes reply;                            // sent `delay` after the request; empty: stay silent
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Action(const Bytes& request, int index)>;

  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& path() const { return path_; }
  void set_handler(Handler handler);
  // Stops serving and joins the serving thread: after it the handler is never called again.
  // Whoever owns what the handler uses stops the peer before destroying it. Idempotent.
  void stop();
  // Writes bytes to the master's input at once, outside any exchange.
  void inject(const Bytes& bytes);
  // The bytes that have reached the master's input and wait there to be read (the terminal
  // passes written bytes on a little later).
  std::size_t waiting_for_master() const;

  struct Seen {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> requests() const;
  // The requests, once at least `count` have arrived or `limit` has passed: the peer's thread
  // may read a request after the exchange that sent it has ended (an unanswered one above all).
  std::vector<Seen> requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::vector<Bytes> request_bytes() const;

 private:
  void run();

  int master_ = -1;
  int slave_ = -1;  // kept open so the master never reads EIO when the client closes
  std::string path_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline uint16_t reference_crc16(const Bytes& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

inline Bytes with_crc(Bytes body) {
  const uint16_t crc = reference_crc16(body);
  body.push_back(crc & 0xFF);
  body.push_back(crc >> 8);
  return body;
}

inline Bytes read_reply(uint8_t slave, uint8_t function, const std::vector<uint16_t>& words) {
  Bytes b{slave, function, static_cast<uint8_t>(2 * words.size())};
  for (uint16_t w : words) {
    b.push_back(w >> 8);
    b.push_back(w & 0xFF);
  }
  return with_crc(b);
}

inline Bytes exception_reply(uint8_t slave, uint8_t function, uint8_t code) {
  return with_crc({slave, static_cast<uint8_t>(function | 0x80), code});
}

inline PtyPeer::PtyPeer() {
  char name[128];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  path_ = name;
  struct termios tio {};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  thread_ = std::thread([this] { run(); });
}

inline PtyPeer::~PtyPeer() {
  stop();
  close(master_);
  close(slave_);
}

inline void PtyPeer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

inline void PtyPeer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

inline void PtyPeer::inject(const Bytes& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

inline std::size_t PtyPeer::waiting_for_master() const {
  int n = 0;
  return ioctl(slave_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

inline std::vector<PtyPeer::Seen> PtyPeer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

inline std::vector<PtyPeer::Seen> PtyPeer::requests(std::size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto seen = requests();
    if (seen.size() >= count || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline std::vector<Bytes> PtyPeer::request_bytes() const {
  std::vector<Bytes> out;
  for (auto& s : requests()) out.push_back(s.bytes);
  return out;
}

inline void PtyPeer::run() {
  Bytes pending;
  // Replies waiting for their time, in the order they fall due: each delay runs on its own
  // clock from its request, so the peer keeps reading (and answering) while one is pending.
  std::multimap<std::chrono::steady_clock::time_point, Bytes> due;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      (void)!write(master_, due.begin()->second.data(), due.begin()->second.size());
      due.erase(due.begin());
    }
    int wait_ms = 5;
    if (!due.empty())
      wait_ms = static_cast<int>(std::clamp<long>(
          std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - now).count(), 0, 5));
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) continue;
    uint8_t buf[512];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    pending.insert(pending.end(), buf, buf + n);
    for (;;) {
      if (pending.size() < 2) break;
      // Requests: 8 bytes for functions 3, 4 and 6; a multiple write carries its byte count.
      std::size_t len = 8;
      if (pending[1] == 16) {
        if (pending.size() < 7) break;
        len = 9 + pending[6];
      }
      if (pending.size() < len) break;
      Bytes request(pending.begin(), pending.begin() + len);
      pending.erase(pending.begin(), pending.begin() + len);
      Handler handler;
      int index;
      const auto arrived = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request, arrived});
        index = static_cast<int>(seen_.size()) - 1;
        handler = handler_;
      }
      Action action = handler ? handler(request, index) : Action{};
      if (action.reply.empty()) continue;
      if (action.delay.count() > 0) due.emplace(arrived + action.delay, std::move(action.reply));
      else (void)!write(master_, action.reply.data(), action.reply.size());
    }
  }
}

}  // namespace dvr::testing
