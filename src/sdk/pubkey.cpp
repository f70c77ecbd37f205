/*
 * Turns 32-byte keys into base58 text and back, and makes distinct keys from a counter. Parsing
 * runs through from_str, which checks the text length, decodes into a fixed array and wraps each
 * refusal with parse_error, so message and payload come from the same enum value.
 */
#include "sdk/pubkey.hpp"

#include <atomic>
#include <cstring>

#include "platform/core/codecs.hpp"

namespace sdk {

std::string_view display(ParsePubkeyError e) {
  switch (e) {
    case ParsePubkeyError::WrongSize: return "String is the wrong size";
    case ParsePubkeyError::Invalid: return "Invalid Base58 string";
  }
  return "Invalid Base58 string";
}

std::string debug(ParsePubkeyError e) { return e == ParsePubkeyError::WrongSize ? "WrongSize" : "Invalid"; }

std::optional<Pubkey> Pubkey::try_from(std::span<const uint8_t> bytes) {
  // Must precede the memcpy, which reads exactly 32 bytes whatever the span holds.
  if (bytes.size() != kPubkeyBytes) return std::nullopt;
  std::array<uint8_t, kPubkeyBytes> a;
  std::memcpy(a.data(), bytes.data(), kPubkeyBytes);
  return Pubkey(a);
}

namespace {
platform::Error parse_error(ParsePubkeyError e) { return platform::Error::with_payload(std::string(display(e)), e); }
}  // namespace

platform::Result<Pubkey> Pubkey::from_str(std::string_view text) {
  if (text.size() > kMaxBase58Len) return parse_error(ParsePubkeyError::WrongSize);
  std::array<uint8_t, kPubkeyBytes> a{};
  auto len = platform::codecs::base58_decode_into(text, a);
  // Tested before the inequality below, so a value that is too long reports Invalid and only a
  // shorter one reports WrongSize.
  if (!len || *len > kPubkeyBytes) return parse_error(ParsePubkeyError::Invalid);
  if (*len != kPubkeyBytes) return parse_error(ParsePubkeyError::WrongSize);
  return Pubkey(a);
}

Pubkey Pubkey::new_unique() {
  static std::atomic<uint64_t> counter{1};
  const uint64_t n = counter.fetch_add(1, std::memory_order_seq_cst);
  std::array<uint8_t, kPubkeyBytes> a{};
  // Highest byte first: n = 258 gives a[6] = 1 and a[7] = 2.
  for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return Pubkey(a);
}

std::string Pubkey::display() const { return write_as_base58(bytes_); }

std::string write_as_base58(std::span<const uint8_t, kPubkeyBytes> bytes) {
  return platform::codecs::base58_encode(bytes);
}

}  // namespace sdk
