/*
 * Converts bytes to and from base58, base64 and compact-u16, and appends little-endian integers
 * and length-prefixed strings for Borsh. Both base58 decoders share one big-number routine that
 * yields the value in reverse byte order plus a count of leading zeros, which each then puts back
 * in front. The decoders accept only one spelling of a value and return nullopt for malformed
 * input.
 */
#include "platform/core/codecs.hpp"

#include <algorithm>
#include <array>

namespace platform::codecs {
namespace {

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its digit value, or -1 outside the alphabet. The unsigned index keeps
// characters above 127 from indexing below zero.
constexpr std::array<int8_t, 256> make_table(const char* alphabet, int n) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < n; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB58Index = make_table(kB58, 58);
constexpr auto kB64Index = make_table(kB64, 64);

// Both conversions work in wide limbs rather than one digit at a time: base
// 58^5 limbs take 32 bits of input per step, and 32-bit limbs take five
// base58 characters per step, so a key or a signature costs a few dozen
// multiply-adds instead of several hundred divisions.
constexpr uint32_t kB58Limb = 58u * 58u * 58u * 58u * 58u;  // 656 356 768 < 2^30

// Big-number base conversion into `le` (base 256, little-endian, no high
// zero bytes). Returns false on a bad character or a text over the length cap.
bool b58_to_bytes(std::string_view text, std::vector<uint8_t>& le, size_t& zeros) {
  zeros = 0;
  le.clear();
  // Checked first because the work below grows with the square of the length.
  if (text.size() > kMaxBase58DecodeChars) return false;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint32_t> limbs;  // base 2^32, little-endian
  // A base58 character carries about 0.733 bytes and a limb holds four, hence 733 / 4000.
  limbs.reserve(text.size() * 733 / 4000 + 1);
  for (size_t i = zeros; i < text.size();) {
    uint64_t mul = 1;
    uint64_t add = 0;
    // The last group may be shorter than five, so `mul` grows with the characters actually read.
    // "21" gives mul = 58² and add = 1 * 58 + 0 = 58.
    for (size_t end = std::min(text.size(), i + 5); i < end; ++i) {
      int d = kB58Index[static_cast<uint8_t>(text[i])];
      if (d < 0) return false;
      mul *= 58;
      add = add * 58 + static_cast<uint64_t>(d);
    }
    uint64_t carry = add;
    // Computes limbs = limbs * mul + add. The carry stays below `mul`, thus below 2^30, so the sum
    // fits 64 bits and one new limb is enough at the end.
    for (auto& limb : limbs) {
      carry += static_cast<uint64_t>(limb) * mul;
      limb = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  le.reserve(limbs.size() * 4);
  // The top limb may leave high zero bytes; they are stripped below, so that leading zeros come
  // from `zeros` alone.
  for (uint32_t limb : limbs)
    for (int k = 0; k < 4; ++k) le.push_back(static_cast<uint8_t>(limb >> (8 * k)));
  while (!le.empty() && le.back() == 0) le.pop_back();
  return true;
}

}  // namespace

std::string base58_encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint32_t> limbs;  // base 58^5, little-endian
  // A byte needs about 1.38 base58 digits at most and a limb holds five, hence 138 / 500.
  limbs.reserve((data.size() - zeros) * 138 / 500 + 1);
  // Big-endian input, a partial first word so the rest come in whole words.
  size_t i = zeros;
  // Appends the next `bytes` (1 to 4) input bytes to the number: limbs = limbs * 256^bytes + word.
  // A limb is below 2^30, so shifted by up to 32 bits it still fits 64, but only if widened first.
  auto feed = [&](size_t bytes) {
    uint64_t carry = 0;
    for (size_t k = 0; k < bytes; ++k) carry = carry << 8 | data[i++];
    const unsigned shift = static_cast<unsigned>(8 * bytes);
    for (auto& limb : limbs) {
      carry += static_cast<uint64_t>(limb) << shift;
      limb = static_cast<uint32_t>(carry % kB58Limb);
      carry /= kB58Limb;
    }
    // A loop, since a carry just under 2^32 exceeds one limb and needs two.
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % kB58Limb));
      carry /= kB58Limb;
    }
  };
  // 33 bytes without leading zeros go in as one byte, then eight words.
  if (const size_t head = (data.size() - zeros) % 4) feed(head);
  while (i < data.size()) feed(4);

  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  // Most significant limb first. Lower limbs keep their leading '1's, which are real zero digits:
  // limbs {0, 1} print as "2" then "11111".
  for (size_t l = limbs.size(); l-- > 0;) {
    char group[5];
    uint32_t v = limbs[l];
    for (int k = 4; k >= 0; --k) {
      group[k] = kB58[v % 58];
      v /= 58;
    }
    int from = 0;
    if (l + 1 == limbs.size())  // the top limb has no leading zero digits
      while (from < 4 && group[from] == '1') ++from;
    out.append(group + from, group + 5);
  }
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  std::vector<uint8_t> le;
  size_t zeros;
  if (!b58_to_bytes(text, le, zeros)) return std::nullopt;
  Bytes out(zeros, 0);
  out.insert(out.end(), le.rbegin(), le.rend());
  return out;
}

// Returns the decoded length and writes `out` only when that equals its size, so the caller must
// compare the two; on a mismatch `out` is untouched.
std::optional<size_t> base58_decode_into(std::string_view text, std::span<uint8_t> out) {
  std::vector<uint8_t> le;
  size_t zeros;
  if (!b58_to_bytes(text, le, zeros)) return std::nullopt;
  size_t len = zeros + le.size();
  if (len == out.size()) {
    std::fill(out.begin(), out.begin() + static_cast<long>(zeros), 0);
    std::copy(le.rbegin(), le.rend(), out.begin() + static_cast<long>(zeros));
  }
  return len;
}

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left over fills two characters, the second padded with four zero bits: 0x4D becomes
  // "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padding is therefore mandatory; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // padding only at the end of the last group, and only in the last two places
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      // A digit after '=' is refused, as in "TQ=A".
      if (pad) return std::nullopt;
      int d = kB64Index[static_cast<uint8_t>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // The bits that padding discards must be zero, or several texts would decode to the same
    // bytes: "TQ==" passes, "TR==" does not.
    if (pad == 2 && (v & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (v & 0xFF)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02,
// and zero is a single 00.
void compact_u16_encode(uint16_t value, Bytes& out) {
  uint32_t v = value;
  while (true) {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v == 0) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

// Moves `pos` past the value on success only; on failure it stays where it was.
std::optional<uint16_t> compact_u16_decode(std::span<const uint8_t> data, size_t& pos) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos + i >= data.size()) return std::nullopt;
    uint8_t b = data[pos + i];
    // The third byte supplies bits 14 and 15 alone, so this also refuses a continuation bit there.
    if (i == 2 && b > 0x03) return std::nullopt;  // more than 16 bits
    // 80 00 would be a second spelling of 00.
    if (i > 0 && b == 0) return std::nullopt;     // non-minimal
    value |= uint32_t{static_cast<uint8_t>(b & 0x7F)} << (7 * i);
    if (!(b & 0x80)) {
      pos += i + 1;
      return static_cast<uint16_t>(value);
    }
  }
  return std::nullopt;
}

// Shifting fixes the byte order whatever the host's.
void BorshWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void BorshWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the byte count as a u32, then the bytes: "hi" gives 02 00 00 00 68 69. A length beyond 32
// bits returns false before anything is written.
bool BorshWriter::string(std::string_view s) {
  if (s.size() > 0xFFFFFFFFull) return false;
  u32(static_cast<uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return true;
}

}  // namespace platform::codecs
