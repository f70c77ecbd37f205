#pragma once
// Pubkey: 32 raw bytes naming an account or program. Any 32 bytes are a valid
// key (no curve check); text form is base58, and display and debug are the
// same text. Ordering is bytewise (unsigned, first byte first), which is the
// order a message sorts its account keys in.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace sdk {

// Why a key text was refused. Display texts are fixed; debug is the name.
enum class ParsePubkeyError : uint8_t { WrongSize = 0, Invalid = 1 };
std::string_view display(ParsePubkeyError e);
std::string debug(ParsePubkeyError e);

inline constexpr size_t kPubkeyBytes = 32;
// Longest base58 text of 32 bytes.
inline constexpr size_t kMaxBase58Len = 44;

class Pubkey {
 public:
  constexpr Pubkey() = default;
  constexpr explicit Pubkey(const std::array<uint8_t, kPubkeyBytes>& bytes) : bytes_(bytes) {}

  // A key of exactly 32 bytes; nullopt for any other length.
  static std::optional<Pubkey> try_from(std::span<const uint8_t> bytes);

  // Checks, in order: text longer than 44 bytes -> WrongSize (not decoded);
  // a bad character or a value over 32 bytes -> Invalid; a decoded length
  // other than 32 -> WrongSize. The error carries ParsePubkeyError as payload
  // and its display text as message.
  static platform::Result<Pubkey> from_str(std::string_view text);

  // Fresh key from a process-wide counter (first value 1): bytes 0..7 are the
  // counter big-endian, the rest zero. Thread-safe; never repeats in a process.
  static Pubkey new_unique();

  const std::array<uint8_t, kPubkeyBytes>& to_bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t, kPubkeyBytes> as_span() const { return bytes_; }

  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const Pubkey&, const Pubkey&) = default;
  friend std::strong_ordering operator<=>(const Pubkey&, const Pubkey&) = default;

 private:
  std::array<uint8_t, kPubkeyBytes> bytes_{};
};

inline std::string to_string(const Pubkey& k) { return k.display(); }

// Base58 of a 32-byte value; cannot fail.
std::string write_as_base58(std::span<const uint8_t, kPubkeyBytes> bytes);

}  // namespace sdk

template <>
struct std::hash<sdk::Pubkey> {
  size_t operator()(const sdk::Pubkey& k) const noexcept {
    size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | k.data()[i];
    return h ^ (static_cast<size_t>(k.data()[31]) << 3);
  }
};
