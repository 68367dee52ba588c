// Error values: a message with the chain of its causes, and the panic type for broken invariants.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dvr {

// A failure travelling as a value. `causes` lists the underlying errors, outermost first.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  // Wraps this error under a new outer message; this error becomes the first cause.
  [[nodiscard]] Error context(std::string outer) const;

  // The message alone.
  [[nodiscard]] const std::string& text() const { return message; }

  // The message followed by "\n\nCaused by:" and each cause, indented by four spaces and
  // numbered (right-aligned in five places) when there are several.
  [[nodiscard]] std::string full() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// A broken invariant. Synchronous Python calls turn it into the binding layer's panic
// exception; asynchronous jobs into the bridge's crash exception.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace dvr
