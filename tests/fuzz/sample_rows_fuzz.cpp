// libFuzzer target: kit sample messages, from their bytes to the rows a program takes. Each
// message that decodes is filed in a sample buffer of a small bound, and takes come in
// between; a plain model reads the same fields from the wire form itself, keeps the same
// bounded list, and makes the rows by the kit's rules. Decoded fields, joined channel bytes,
// kept entries and every row taken must agree with it.
//
// Input: byte 0 picks the kind (low two bits: flex, AFE, IMU, magnetometer) and the buffer's
// bound (next three bits: 1 to 8 entries); then records of one control byte (low four bits: how
// many entries to take after filing, none for 0; bit 4: clean), one length byte and that many
// message bytes (fewer at the end of the input).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "messages/decode.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "ulo/sample_buffer.hpp"
#include "ulo/sample_entry.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace up = dvr::ulo_proto;

enum class Kind : uint8_t { Flex, Afe, Imu, Mag };

// The fields of a sample message as the plain model reads them from its wire form.
struct Fields {
  uint32_t seq_num = 0;
  uint32_t lead_off_bits = 0;
  std::vector<Bytes> channels;  // flex and AFE: every occurrence, in order
  Bytes first;                  // IMU acceleration or magnetometer bytes: the last occurrence
  Bytes second;                 // IMU gyroscope bytes: the last occurrence

  // What the buffer keeps: the joined channels, or the IMU's or magnetometer's strings.
  Bytes kept_first(Kind kind) const {
    if (kind == Kind::Imu || kind == Kind::Mag) return first;
    Bytes joined;
    for (const Bytes& c : channels) joined.insert(joined.end(), c.begin(), c.end());
    return joined;
  }
};

// Reads the fields of `kind` from a message's bytes by the wire format's rules: varints (the
// last one counts, cut to 32 bits), length-delimited strings, and fixed 32- and 64-bit values
// skipped. Nothing for bytes it cannot read as a message; the engine refuses those too (or
// takes fields the model does not read).
std::optional<Fields> read_fields(Kind kind, std::span<const uint8_t> in) {
  size_t at = 0;
  auto varint = [&]() -> std::optional<uint64_t> {
    uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at == in.size()) return std::nullopt;
      const uint8_t b = in[at++];
      if (shift < 64) value |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  // Field numbers: the sequence number, lead-off bits (AFE), the channels (flex, AFE) or the
  // first string (IMU, magnetometer), and the second string (IMU).
  const uint64_t seq_field = kind == Kind::Flex ? 2 : 1;
  const uint64_t lead_off_field = kind == Kind::Afe ? 2 : 0;
  const uint64_t second_field = kind == Kind::Imu ? 6 : 0;
  Fields f;
  while (at < in.size()) {
    const auto key = varint();
    if (!key) return std::nullopt;
    const uint64_t number = *key >> 3;
    switch (*key & 7) {
      case 0: {
        const auto value = varint();
        if (!value) return std::nullopt;
        if (number == seq_field) f.seq_num = static_cast<uint32_t>(*value);
        if (number == lead_off_field) f.lead_off_bits = static_cast<uint32_t>(*value);
        break;
      }
      case 1:
        if (in.size() - at < 8) return std::nullopt;
        at += 8;
        break;
      case 2: {
        const auto len = varint();
        if (!len || *len > in.size() - at) return std::nullopt;
        const Bytes s(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + *len));
        at += *len;
        if (number == 4 && (kind == Kind::Flex || kind == Kind::Afe)) f.channels.push_back(s);
        if (number == 4 && (kind == Kind::Imu || kind == Kind::Mag)) f.first = s;
        if (number == second_field) f.second = s;
        break;
      }
      case 5:
        if (in.size() - at < 4) return std::nullopt;
        at += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  return f;
}

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The engine's record against the model's fields; the entry the buffer files from it.
template <class M>
dvr::ulo::SampleEntry check_decoded(Kind kind, const M& m, const Fields& f) {
  if (m.seq_num != f.seq_num) std::abort();
  if constexpr (requires { m.channel_adc_value; }) {
    if (m.channel_adc_value.size() != f.channels.size()) std::abort();
    for (size_t i = 0; i < f.channels.size(); ++i)
      if (bytes_of(m.channel_adc_value[i]) != f.channels[i]) std::abort();
    if (bytes_of(m.channel_adc_value.joined()) != f.kept_first(kind)) std::abort();
  }
  if constexpr (requires { m.lead_off_bits; })
    if (m.lead_off_bits != f.lead_off_bits) std::abort();
  if constexpr (requires { m.acc_raw_data; })
    if (m.acc_raw_data != f.first || m.gyro_raw_data != f.second) std::abort();
  if constexpr (requires { m.mag_raw_data; })
    if (m.mag_raw_data != f.first) std::abort();
  return dvr::ulo::SampleEntry::of(m);
}

// Decodes `bytes` as a message of `kind`; when the engine takes it, checks it against the
// model and files it.
bool file(Kind kind, std::span<const uint8_t> bytes, const Fields& f, dvr::ulo::SampleBuffer& buffer) {
  auto go = [&]<class M>(M*) {
    auto m = dvr::messages::decode<M>(bytes);
    if (!m) return false;
    buffer.push_and_trim(check_decoded(kind, *m, f));
    return true;
  };
  switch (kind) {
    case Kind::Flex: return go(static_cast<up::FlexData*>(nullptr));
    case Kind::Afe: return go(static_cast<up::AfeData*>(nullptr));
    case Kind::Imu: return go(static_cast<up::ImuData*>(nullptr));
    case Kind::Mag: return go(static_cast<up::MagData*>(nullptr));
  }
  return false;
}

// ---- the rows, by the kit's rules ----

int16_t le16(const Bytes& b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }

// Every 16-bit little-endian value of a string of whole (x, y, z) samples; none otherwise.
void xyz_values(const Bytes& b, std::vector<double>& row) {
  if (b.size() % 6 != 0) return;
  for (size_t at = 0; at < b.size(); at += 2) row.push_back(le16(b, at));
}

std::vector<double> model_row(Kind kind, const Fields& f) {
  const Bytes first = f.kept_first(kind);
  std::vector<double> row;
  switch (kind) {
    case Kind::Flex:
      // Channel by channel (six of them), each through the 12-byte groups.
      row.push_back(f.seq_num);
      if (first.size() % 12 == 0)
        for (size_t channel = 0; channel < 6; ++channel)
          for (size_t group = 0; group < first.size() / 12; ++group) row.push_back(le16(first, group * 12 + channel * 2));
      break;
    case Kind::Afe: {
      // Signed 24-bit big-endian counts, in microvolts.
      const double scale = std::bit_cast<double>(uint64_t{0x3E69D036D0A3D771});
      row = {static_cast<double>(f.seq_num), static_cast<double>(f.lead_off_bits)};
      if (first.size() % 3 == 0)
        for (size_t at = 0; at < first.size(); at += 3) {
          int32_t count = first[at] << 16 | first[at + 1] << 8 | first[at + 2];
          if (count >= 0x800000) count -= 0x1000000;
          row.push_back((count * scale) * 1e6);
        }
      break;
    }
    case Kind::Imu:
    case Kind::Mag:
      row.push_back(static_cast<int16_t>(f.seq_num & 0xFFFF));
      xyz_values(first, row);
      if (kind == Kind::Imu) xyz_values(f.second, row);
      break;
  }
  return row;
}

std::vector<double> taken_row(Kind kind, const dvr::ulo::SampleEntry& e) {
  if (kind == Kind::Flex || kind == Kind::Afe) {
    std::vector<double> row;
    (kind == Kind::Flex ? dvr::ulo::flex_row : dvr::ulo::afe_row)(e, row);
    return row;
  }
  std::vector<int16_t> row;
  (kind == Kind::Imu ? dvr::ulo::imu_row : dvr::ulo::mag_row)(e, row);
  return std::vector<double>(row.begin(), row.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto kind = static_cast<Kind>(data[0] & 3);
  dvr::ulo::BufferLength bound;
  bound.set(1 + (data[0] >> 2 & 7));
  dvr::ulo::SampleBuffer buffer(bound);
  std::deque<Fields> model;  // the entries the buffer should hold, oldest first

  for (size_t at = 1; at + 2 <= size;) {
    const uint8_t control = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const std::span<const uint8_t> message(data + at + 2, len);
    at += 2 + len;

    const std::optional<Fields> fields = read_fields(kind, message);
    if (fields && file(kind, message, *fields, buffer)) {
      model.push_back(*fields);
      while (model.size() > bound.get()) model.pop_front();
    }
    if (buffer.size() != model.size()) std::abort();

    const uint64_t take = control & 15;
    if (take == 0) continue;
    const bool clean = control & 16;
    const dvr::ulo::SampleEntries taken = buffer.take(take, clean);
    const size_t n = std::min<size_t>(take, model.size());
    if (taken.size() != n) std::abort();
    for (size_t i = 0; i < n; ++i) {
      const Fields& f = model[model.size() - n + i];
      const dvr::ulo::SampleEntry& e = taken[i];
      if (e.seq_num() != f.seq_num || e.lead_off_bits() != (kind == Kind::Afe ? f.lead_off_bits : 0)) std::abort();
      if (bytes_of(e.first()) != f.kept_first(kind) || bytes_of(e.second()) != (kind == Kind::Imu ? f.second : Bytes{}))
        std::abort();
      if (taken_row(kind, e) != model_row(kind, f)) std::abort();
    }
    if (clean) model.clear();
    else model.resize(model.size() - n);
  }
  return 0;
}
