// Compile-time texts: names and text signatures ("(a, b)") as template arguments.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace dvr::py {

template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
  constexpr std::string_view view() const { return {data, N - 1}; }
  constexpr const char* c_str() const { return data; }
};

// Number of parameters in a text signature such as "(port_name, baudrate)".
constexpr std::size_t count_params(std::string_view sig) {
  sig.remove_prefix(1);
  sig.remove_suffix(1);
  if (sig.empty()) return 0;
  return static_cast<std::size_t>(std::count(sig.begin(), sig.end(), ',')) + 1;
}

// The parameter names of a text signature, in order. It walks the text by index: GCC 12
// cannot prove at compile time that a pointer into a template argument is not null once
// null-pointer checks are kept (-fsanitize=null, part of -fsanitize=undefined, implies
// -fno-delete-null-pointer-checks), so string_view::find, which tests the pointer it
// found, is not a constant expression there.
template <FixedString Sig>
constexpr auto param_names() {
  constexpr std::string_view sig = Sig.view();
  constexpr std::size_t n = count_params(sig);
  std::array<std::string_view, n> names{};
  if constexpr (n > 0) {
    // Each name ends at a comma or at the closing parenthesis (the last character).
    std::size_t start = 1, index = 0;
    for (std::size_t i = 1; i < sig.size(); ++i) {
      if (sig[i] != ',' && i + 1 != sig.size()) continue;
      while (start < i && sig[start] == ' ') ++start;
      names[index++] = sig.substr(start, i - start);
      start = i + 1;
    }
  }
  return names;
}

// "name(a, b)\n--\n\n": the doc from which Python reads a text signature and an empty doc text.
template <FixedString Name, FixedString Sig>
struct SignatureDoc {
  static constexpr auto make() {
    constexpr std::string_view marker = "\n--\n\n";
    std::array<char, Name.view().size() + Sig.view().size() + marker.size() + 1> out{};
    auto it = std::copy(Name.view().begin(), Name.view().end(), out.begin());
    it = std::copy(Sig.view().begin(), Sig.view().end(), it);
    std::copy(marker.begin(), marker.end(), it);
    return out;
  }
  static constexpr auto storage = make();
  static constexpr const char* value = storage.data();
};

// "name($self, a, b)\n--\n\n" followed by the doc text: a method's doc, whose text
// signature Python reports as "($self, a, b)".
template <FixedString Name, FixedString Sig, FixedString Text = "">
struct MethodDoc {
  static constexpr auto make() {
    constexpr std::string_view self = Sig.view().size() > 2 ? "($self, " : "($self";
    constexpr std::string_view marker = "\n--\n\n";
    std::array<char, Name.view().size() + self.size() + Sig.view().size() - 1 + marker.size() + Text.view().size() + 1>
        out{};
    auto it = std::copy(Name.view().begin(), Name.view().end(), out.begin());
    it = std::copy(self.begin(), self.end(), it);
    it = std::copy(Sig.view().begin() + 1, Sig.view().end(), it);
    it = std::copy(marker.begin(), marker.end(), it);
    std::copy(Text.view().begin(), Text.view().end(), it);
    return out;
  }
  static constexpr auto storage = make();
  static constexpr const char* value = storage.data();
};

}  // namespace dvr::py
