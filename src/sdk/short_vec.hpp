#pragma once
// Compact-u16 lengths of the wire form: a list is its length in one to three
// bytes (7 bits each, low group first) followed by its elements. Lists longer
// than 65535 cannot be written; the error text is "length larger than u16".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/core/result.hpp"

namespace sdk::short_vec {

inline constexpr size_t kMaxLen = 0xFFFF;
inline constexpr const char* kTooLong = "length larger than u16";

// Bytes the length prefix of `len` takes; len must be <= kMaxLen.
constexpr size_t prefix_size(size_t len) { return len < 0x80 ? 1 : len < 0x4000 ? 2 : 3; }

// Appends the prefix; fails for len > kMaxLen.
platform::Status write_len(size_t len, std::vector<uint8_t>& out);

// Prefix and bytes of a byte list.
platform::Status write_bytes(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

}  // namespace sdk::short_vec
