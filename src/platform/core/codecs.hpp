#pragma once
// Byte codecs shared by every layer: base58 (Bitcoin alphabet), base64
// (standard alphabet, padding required), the Borsh writer and the compact-u16
// length prefix of the Quorix wire form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::codecs {

using Bytes = std::vector<uint8_t>;

// The longest base58 text that is decoded at all. The conversion costs the
// square of the length, and base58 only ever carries small values (keys,
// signatures, a transaction, small account data): a longer text is refused
// before any work, so a peer cannot stall a thread with one long string.
inline constexpr size_t kMaxBase58DecodeChars = 4096;

std::string base58_encode(std::span<const uint8_t> data);
// nullopt when a character is outside the alphabet or the text is longer than
// kMaxBase58DecodeChars.
std::optional<Bytes> base58_decode(std::string_view text);
// Decodes into `out` when the result has exactly out.size() bytes; returns the
// decoded length (or nullopt on a bad character or an over-long text). Bytes
// past out.size() are not written, so callers can check sizes without a heap
// buffer.
std::optional<size_t> base58_decode_into(std::string_view text, std::span<uint8_t> out);

std::string base64_encode(std::span<const uint8_t> data);
// Refuses missing padding, characters outside the alphabet and non-zero
// trailing bits.
std::optional<Bytes> base64_decode(std::string_view text);

// Compact-u16: 7 bits per byte, low first, high bit = more; at most 3 bytes.
void compact_u16_encode(uint16_t value, Bytes& out);
// Reads at data[pos]; advances pos. nullopt on a truncated, over-long or
// non-minimal encoding, or a value above 65535.
std::optional<uint16_t> compact_u16_decode(std::span<const uint8_t> data, size_t& pos);

// Borsh: little-endian fixed-width integers, texts as u32 length + UTF-8.
class BorshWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  // false when the text is longer than a u32 length can state.
  bool string(std::string_view s);
  void raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  Bytes& bytes() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace platform::codecs
