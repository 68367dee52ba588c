// Rendering of error chains.
#include "utils/error.hpp"

#include <fmt/format.h>

namespace dvr {

Error Error::context(std::string outer) const {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(message);
  chain.insert(chain.end(), causes.begin(), causes.end());
  return Error(std::move(outer), std::move(chain));
}

std::string Error::full() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes.size() > 1;
  for (size_t n = 0; n < causes.size(); ++n) {
    out += '\n';
    // Continuation lines of a multi-line cause line up under its first character.
    const std::string_view indent = numbered ? "       " : "    ";
    out += numbered ? fmt::format("{:>5}: ", n) : std::string(indent);
    for (char c : causes[n]) {
      out += c;
      if (c == '\n') out += indent;
    }
  }
  return out;
}

}  // namespace dvr
