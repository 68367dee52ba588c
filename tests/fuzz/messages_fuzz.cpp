// libFuzzer target over the message engine: the payload decode step and the decoder of every
// message type, then the JSON form, both debug text forms and the encoder of what decoded.
// Invariants: nothing crashes, leaks or misbehaves; a decoded message re-encodes to exactly
// its computed length, and its encoding decodes and re-encodes to the same bytes; every JSON
// text rendered is one JSON value in UTF-8 by RFC 8259's grammar, with nothing after it. And the
// debug-text escaper over the raw input: its text is UTF-8 whatever the bytes, and for UTF-8
// bytes it reads back as exactly those bytes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages/debug_text.hpp"
#include "messages/decode.hpp"
#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "messages/text_format.hpp"
#include "proto/enums.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

using namespace dvr;

namespace {

void check_json(std::string_view text);

std::vector<uint8_t> encode_erased(const messages::MessageDesc& desc, const void* msg) {
  std::vector<uint8_t> out(messages::encoded_len(desc, msg));
  uint8_t* end = messages::encode_to(desc, msg, out.data());
  if (end != out.data() + out.size()) std::abort();
  return out;
}

void exercise(const messages::MessageDesc& desc, const void* msg) {
  std::string text;
  if (messages::append_json(text, desc, msg)) check_json(text);
  text.clear();
  messages::append_debug_text(text, desc, msg, false);
  messages::append_debug_text(text, desc, msg, true);

  auto first = encode_erased(desc, msg);
  std::unique_ptr<void, void (*)(void*)> again(desc.ops->create(), desc.ops->destroy);
  if (!messages::decode_into(desc, again.get(), first)) std::abort();
  if (encode_erased(desc, again.get()) != first) std::abort();
}

// The length of the well-formed UTF-8 character at s[i], or 0, judged by the code point the
// sequence encodes (the escaper reads the bytes by their ranges instead): no overlong form,
// surrogate or code point past U+10FFFF.
size_t character_at(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

bool well_formed(std::string_view s) {
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = character_at(s, i)) == 0) return false;
  return true;
}

// The well-formed characters of `s` in order, without U+FFFD: what a lossy reading keeps
// apart from its replacement characters.
std::string kept_characters(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = character_at(s, i);
    if (n == 0) {
      ++i;  // no character starts here
      continue;
    }
    if (s.substr(i, n) != "\xEF\xBF\xBD") out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A strict reader of JSON text (RFC 8259): it only says whether the text is one value, with
// white space around it at most.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool text() {
    space();
    if (!value(0)) return false;
    space();
    return at_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 200 || at_ == s_.size()) return false;
    switch (s_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool object(int depth) {
    ++at_;
    space();
    if (eat('}')) return true;
    do {
      space();
      if (at_ == s_.size() || s_[at_] != '"' || !string()) return false;
      space();
      if (!eat(':')) return false;
      space();
      if (!value(depth + 1)) return false;
      space();
    } while (eat(','));
    return eat('}');
  }
  bool array(int depth) {
    ++at_;
    space();
    if (eat(']')) return true;
    do {
      space();
      if (!value(depth + 1)) return false;
      space();
    } while (eat(','));
    return eat(']');
  }
  bool string() {
    ++at_;
    while (at_ < s_.size()) {
      const auto c = static_cast<uint8_t>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ == s_.size()) return false;
      const char e = s_[at_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++at_)
          if (at_ == s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool eat(char c) {
    if (at_ == s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  std::string_view s_;
  size_t at_ = 0;
};

void check_json(std::string_view text) {
  if (!well_formed(text) || !JsonReader(text).text()) std::abort();
}

// The text a debug string stands for: its quotes taken off and its escapes undone. A form the
// escaper never writes is a fault.
std::string unescape(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') std::abort();
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) std::abort();
    switch (s[i]) {
      case '0': out.push_back('\0'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'u': {
        const size_t close = s.find('}', i);
        if (i + 1 >= s.size() || s[i + 1] != '{' || close == std::string_view::npos || close - i - 2 > 6) std::abort();
        uint32_t cp = 0;
        for (size_t k = i + 2; k < close; ++k) {
          const char c = s[k];
          if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
          cp = cp * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        append_utf8(out, cp);
        i = close;
        break;
      }
      default:
        std::abort();
    }
  }
  return out;
}

// The escaper's text is UTF-8 whatever the bytes; it reads back as the bytes when they are
// UTF-8, and otherwise as their well-formed characters with U+FFFD in place of the rest (an
// ill-formed sequence passes as no character, not even as one it resembles).
void check_debug_string(std::string_view bytes) {
  std::string text;
  messages::append_debug_string(text, bytes);
  if (!well_formed(text)) std::abort();
  const std::string back = unescape(text);
  if (well_formed(bytes) ? back != bytes : !well_formed(back) || kept_characters(back) != kept_characters(bytes))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_debug_string(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < 3) return 0;
  std::span<const uint8_t> payload(data + 3, size - 3);

  // The frame parser's entry: hand or kit frame with arbitrary module numbers.
  proto::set_use_control_box(data[0] & 0x80);
  auto type = (data[0] & 1) ? proto::MsgType::Zorel : proto::MsgType::Ulo;
  if (auto m = proto::decode_payload(type, data[1], data[2], payload)) {
    if (auto json = proto::device_message_to_json(*m)) check_json(*json);
    (void)proto::debug_text(*m, data[1] & 1);
    std::visit([](const auto& d) { exercise(d.descriptor(), d.message()); }, m->value);
  } else {
    (void)m.error().debug_text(data[2] & 1);
  }

  // Any message type of either schema.
  auto ulo = ulo_proto::all_messages();
  auto zorel = zorel_proto::all_messages();
  size_t index = (static_cast<size_t>(data[1]) << 8 | data[2]) % (ulo.size() + zorel.size());
  const messages::MessageDesc& desc = index < ulo.size() ? *ulo[index] : *zorel[index - ulo.size()];
  std::unique_ptr<void, void (*)(void*)> msg(desc.ops->create(), desc.ops->destroy);
  if (messages::decode_into(desc, msg.get(), payload)) exercise(desc, msg.get());
  return 0;
}
