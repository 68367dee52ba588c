// libFuzzer target over the message engine: the payload decode step and the decoder of every
// message type, then the JSON form, both debug text forms and the encoder of what decoded.
// Invariants: nothing crashes, leaks or misbehaves; a decoded message re-encodes to exactly
// its computed length, and its encoding decodes and re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "messages/debug_text.hpp"
#include "messages/decode.hpp"
#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "proto/enums.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

using namespace dvr;

namespace {

std::vector<uint8_t> encode_erased(const messages::MessageDesc& desc, const void* msg) {
  std::vector<uint8_t> out(messages::encoded_len(desc, msg));
  uint8_t* end = messages::encode_to(desc, msg, out.data());
  if (end != out.data() + out.size()) std::abort();
  return out;
}

void exercise(const messages::MessageDesc& desc, const void* msg) {
  std::string text;
  (void)messages::append_json(text, desc, msg);
  text.clear();
  messages::append_debug_text(text, desc, msg, false);
  messages::append_debug_text(text, desc, msg, true);

  auto first = encode_erased(desc, msg);
  std::unique_ptr<void, void (*)(void*)> again(desc.ops->create(), desc.ops->destroy);
  if (!messages::decode_into(desc, again.get(), first)) std::abort();
  if (encode_erased(desc, again.get()) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::span<const uint8_t> payload(data + 3, size - 3);

  // The frame parser's entry: hand or kit frame with arbitrary module numbers.
  proto::set_use_control_box(data[0] & 0x80);
  auto type = (data[0] & 1) ? proto::MsgType::Zorel : proto::MsgType::Ulo;
  if (auto m = proto::decode_payload(type, data[1], data[2], payload)) {
    (void)proto::device_message_to_json(*m);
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
