/*
 * Looks up a chain's USDC token address and turns raw bytes into UTF-8 text. Both converters run
 * utf8_valid_up_to over the whole input before they build a string, so a failure never comes with
 * partial text. They differ in whether NULs are kept and whether the error tells the position. No
 * state is shared between calls.
 */
#include "common/helpers/quorix_helper.hpp"

#include <algorithm>

namespace common::quorix_helper {

platform::Result<std::string> get_chain_usdc_mint(uint32_t chain_id) {
  switch (chain_id) {
    case 101: return std::string("0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC");
    case 900: return std::string("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
    case 8453: return std::string("0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
    case 42161: return std::string("0xaf88d065e77c8cC2239327C5EDb3A432268e5831");
    default: return platform::Error("Invalid chain id supplied: " + std::to_string(chain_id));
  }
}

size_t utf8_valid_up_to(std::span<const uint8_t> b) {
  const size_t n = b.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Continuation bytes (0x80-0xBF), 0xC0, 0xC1 and 0xF5-0xFF cannot lead a sequence.
      return i;
    }
    // A sequence cut off by the end of the input is refused here, which also keeps the reads below
    // in bounds: for E2 82 alone, 0 + 3 > 2 gives 0.
    if (i + len > n) return i;
    // The result is the lead byte's index, not the offending byte's: 41 E2 28 A1 gives 1.
    if (b[i + 1] < lo || b[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return n;
}

platform::Result<std::string> bytes_to_string_without_padding(std::span<const uint8_t> bytes) {
  if (utf8_valid_up_to(bytes) != bytes.size()) return platform::Error("Invalid String");
  std::string out;
  out.reserve(bytes.size());
  // A NUL byte never occurs inside a multi-byte sequence, so dropping NUL
  // bytes drops exactly the U+0000 characters.
  std::copy_if(bytes.begin(), bytes.end(), std::back_inserter(out), [](uint8_t c) { return c != 0; });
  return out;
}

platform::Result<std::string> bytes_to_utf8_string(std::span<const uint8_t> bytes) {
  const size_t bad = utf8_valid_up_to(bytes);
  if (bad != bytes.size()) return platform::Error("invalid utf-8 sequence at byte " + std::to_string(bad));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace common::quorix_helper
