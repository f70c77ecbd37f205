#pragma once
// Strict base58 decoding (Bitcoin alphabet) into a caller's buffer, with the
// position of the first bad character. Used where the error text matters
// (signatures) and where the decoded bytes are secret (keypairs): it writes
// nothing outside `out`, so the caller can wipe everything it decoded.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sdk {

struct Base58DecodeError {
  enum class Kind : uint8_t { BufferTooSmall, InvalidCharacter, NonAsciiCharacter };
  Kind kind;
  char character = 0;  // InvalidCharacter only
  size_t index = 0;    // byte position of the bad character

  std::string display() const;
  friend bool operator==(const Base58DecodeError&, const Base58DecodeError&) = default;
};

// Decoded length, or the first failure in reading order. A value that needs
// more than out.size() bytes is BufferTooSmall. out[0, length) holds the bytes.
std::variant<size_t, Base58DecodeError> base58_decode_checked(std::string_view text, std::span<uint8_t> out);

}  // namespace sdk
