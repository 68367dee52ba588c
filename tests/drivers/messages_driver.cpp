// Test-only driver of the message engine for the differential tests: reads lines
// "<package.Message> <payload hex>" from stdin and answers each with one line:
//   OK <re-encoded hex> <JSON>        the payload decoded (JSON form as the module writes it)
//   JSONERR <re-encoded hex> <text>   decoded, but the JSON form failed
//   ERR <description>                 the payload did not decode
// "-" stands for an empty hex string.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages/decode.hpp"
#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

using namespace dvr::messages;

namespace {

std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<uint8_t>& b) {
  if (b.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

}  // namespace

int main() {
  std::map<std::string, const MessageDesc*, std::less<>> types;
  for (auto* d : dvr::ulo_proto::all_messages()) types.emplace(d->full_name, d);
  for (auto* d : dvr::zorel_proto::all_messages()) types.emplace(d->full_name, d);

  std::string name, hex;
  while (std::cin >> name >> hex) {
    auto it = types.find(name);
    if (it == types.end()) {
      std::cout << "ERR unknown type " << name << "\n" << std::flush;
      continue;
    }
    const MessageDesc& desc = *it->second;
    std::unique_ptr<void, void (*)(void*)> msg(desc.ops->create(), desc.ops->destroy);
    auto payload = from_hex(hex);
    if (auto r = decode_into(desc, msg.get(), payload); !r) {
      std::cout << "ERR " << r.error().description << "\n" << std::flush;
      continue;
    }
    std::vector<uint8_t> out(encoded_len(desc, msg.get()));
    uint8_t* end = encode_to(desc, msg.get(), out.data());
    if (end != out.data() + out.size()) {
      std::cout << "ERR encoded length mismatch\n" << std::flush;
      continue;
    }
    std::string json;
    if (auto r = append_json(json, desc, msg.get()); !r) {
      std::cout << "JSONERR " << to_hex(out) << " " << r.error().message << "\n" << std::flush;
      continue;
    }
    std::cout << "OK " << to_hex(out) << " " << json << "\n" << std::flush;
  }
  return 0;
}
