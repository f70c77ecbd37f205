/*
 * Decodes base58 text into a caller's buffer and words the decoding failures. The decoder looks up
 * each character in a table built at compile time from the alphabet, and grows a big number in
 * place inside the output buffer. It returns either the length or an error value, which `display`
 * turns into text.
 */
#include "sdk/base58.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sdk {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps an ASCII code to its digit value, with -1 for characters outside the alphabet, as 0 is the
// valid digit '1'. The loop stops at 58 to leave out the string's terminating NUL.
constexpr std::array<int8_t, 128> kIndex = [] {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// A character in quotes the way debug text shows one.
std::string quote_char(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

}  // namespace

std::string Base58DecodeError::display() const {
  switch (kind) {
    case Kind::BufferTooSmall: return "buffer provided to decode base58 encoded string into was too small";
    case Kind::InvalidCharacter:
      return "provided string contained invalid character " + quote_char(character) + " at byte " +
             std::to_string(index);
    case Kind::NonAsciiCharacter:
      return "provided string contained non-ascii character starting at byte " + std::to_string(index);
  }
  return {};
}

std::variant<size_t, Base58DecodeError> base58_decode_checked(std::string_view text, std::span<uint8_t> out) {
  using K = Base58DecodeError::Kind;
  // out[0, len) holds the value little-endian while reading.
  size_t len = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Must precede the lookup, since the table has 128 entries.
    if (c > 127) return Base58DecodeError{K::NonAsciiCharacter, 0, i};
    const int digit = kIndex[c];
    if (digit < 0) return Base58DecodeError{K::InvalidCharacter, static_cast<char>(c), i};
    // Multiplies the number so far by 58 and adds the digit, byte by byte. For "5R" (digits 4 and
    // 24), the second round computes 4 * 58 + 24 = 256, stores 0 and carries 1 into a new byte;
    // reversed at the end, this gives the bytes 1, 0.
    uint32_t carry = static_cast<uint32_t>(digit);
    for (size_t k = 0; k < len; ++k) {
      carry += static_cast<uint32_t>(out[k]) * 58;
      out[k] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry) {
      if (len == out.size()) return Base58DecodeError{K::BufferTooSmall, 0, 0};
      out[len++] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
  }
  // Each leading '1' is one leading zero byte.
  for (size_t i = 0; i < text.size() && text[i] == '1'; ++i) {
    // Leading '1' characters add nothing to the number, so their zero bytes are appended here, at
    // the most significant end, and the reversal brings them to the front: "112" gives 0, 0, 1.
    if (len == out.size()) return Base58DecodeError{K::BufferTooSmall, 0, 0};
    out[len++] = 0;
  }
  std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
  return len;
}

}  // namespace sdk
