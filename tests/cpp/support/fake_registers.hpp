// A register-map hand for the operation tests: holding and input registers behind a PtyPeer.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "support/pty_peer.hpp"

namespace dvr::testing {

// Serves as the peer's handler, so the peer's thread calls into it: it stops the peer when it
// goes, whichever of the two is destroyed first, and every access to its maps takes the lock.
class FakeRegisters {
 public:
  explicit FakeRegisters(PtyPeer& peer) : peer_(peer) {
    peer.set_handler([this](const Bytes& req, int) { return answer(req); });
  }
  ~FakeRegisters() { peer_.stop(); }
  FakeRegisters(const FakeRegisters&) = delete;
  FakeRegisters& operator=(const FakeRegisters&) = delete;

  void set_holding(uint16_t address, std::vector<uint16_t> words) { set(holding_, address, words); }
  void set_input(uint16_t address, std::vector<uint16_t> words) { set(input_, address, words); }
  void set_text(uint16_t address, const std::string& text) {
    std::vector<uint16_t> words(10, 0);
    for (std::size_t i = 0; i < text.size() && i < 20; ++i)
      words[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 ? 0 : 8));
    set_input(address, words);
  }
  std::optional<uint16_t> holding(uint16_t address) {
    std::lock_guard lock(mutex_);
    auto it = holding_.find(address);
    if (it == holding_.end()) return std::nullopt;
    return it->second;
  }
  // The reply count of the next read: fewer or more words than asked.
  void reply_words(std::optional<uint16_t> count) {
    std::lock_guard lock(mutex_);
    reply_count_ = count;
  }
  void silent(bool on) {
    std::lock_guard lock(mutex_);
    silent_ = on;
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }

 private:
  void set(std::map<uint16_t, uint16_t>& map, uint16_t address, const std::vector<uint16_t>& words) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < words.size(); ++i) map[static_cast<uint16_t>(address + i)] = words[i];
  }

  PtyPeer::Action answer(const Bytes& req) {
    std::lock_guard lock(mutex_);
    if (silent_) return {};
    const uint16_t address = static_cast<uint16_t>(req[2] << 8 | req[3]);
    const uint16_t quantity = static_cast<uint16_t>(req[4] << 8 | req[5]);
    switch (req[1]) {
      case 3:
      case 4: {
        auto& map = req[1] == 3 ? holding_ : input_;
        std::vector<uint16_t> words;
        const uint16_t n = reply_count_.value_or(quantity);
        for (uint16_t i = 0; i < n; ++i) {
          auto it = map.find(static_cast<uint16_t>(address + i));
          words.push_back(it == map.end() ? 0 : it->second);
        }
        return {read_reply(req[0], req[1], words), delay_};
      }
      case 6:
        holding_[address] = quantity;
        return {with_crc(Bytes(req.begin(), req.begin() + 6)), delay_};
      case 16:
        for (uint16_t i = 0; i < quantity; ++i)
          holding_[static_cast<uint16_t>(address + i)] = static_cast<uint16_t>(req[7 + 2 * i] << 8 | req[8 + 2 * i]);
        return {with_crc(Bytes(req.begin(), req.begin() + 6)), delay_};
      default:
        return {exception_reply(req[0], req[1], 1)};
    }
  }

  PtyPeer& peer_;
  std::mutex mutex_;
  std::map<uint16_t, uint16_t> holding_, input_;
  std::optional<uint16_t> reply_count_;
  bool silent_ = false;
  std::chrono::milliseconds delay_{0};
};

// A request as the tests name it: function, slave, address and the count or value.
struct Seen {
  uint8_t slave, function;
  uint16_t address, quantity;
  bool operator==(const Seen&) const = default;
};

inline std::vector<Seen> seen_requests(const PtyPeer& peer) {
  std::vector<Seen> out;
  for (auto& r : peer.request_bytes())
    out.push_back({r[0], r[1], static_cast<uint16_t>(r[2] << 8 | r[3]), static_cast<uint16_t>(r[4] << 8 | r[5])});
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{slave " << int(s.slave) << ", fn " << int(s.function) << ", " << s.address << ", " << s.quantity << "}";
}

}  // namespace dvr::testing
