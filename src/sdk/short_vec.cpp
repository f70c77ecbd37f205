/*
 * Appends compact-u16 lengths, alone or followed by the bytes they count, to the caller's buffer.
 */
#include "sdk/short_vec.hpp"

#include "platform/core/codecs.hpp"

namespace sdk::short_vec {

platform::Status write_len(size_t len, std::vector<uint8_t>& out) {
  // Tested before the cast, which would turn 65536 into 0.
  if (len > kMaxLen) return platform::Error(kTooLong);
  platform::codecs::compact_u16_encode(static_cast<uint16_t>(len), out);
  return {};
}

platform::Status write_bytes(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  if (auto s = write_len(bytes.size(), out); !s) return s;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace sdk::short_vec
