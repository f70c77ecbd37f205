#pragma once
// Text helpers for request-account fields and chain ids.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace common::quorix_helper {

// The USDC token address of chains 101, 900, 8453 and 42161; for any other
// number (test networks 902 and 84532 included) the error
// "Invalid chain id supplied: {chain_id}".
platform::Result<std::string> get_chain_usdc_mint(uint32_t chain_id);

// The bytes as UTF-8 text with every NUL removed (leading, inner, trailing);
// nothing else is touched. Bytes that are not UTF-8 anywhere, also after the
// first NUL, give the error "Invalid String".
platform::Result<std::string> bytes_to_string_without_padding(std::span<const uint8_t> bytes);

// The bytes whole as UTF-8 text, NULs kept; not UTF-8 gives the error
// "invalid utf-8 sequence at byte {index}".
platform::Result<std::string> bytes_to_utf8_string(std::span<const uint8_t> bytes);

// Index of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF refused); size() when
// all of it is well formed.
size_t utf8_valid_up_to(std::span<const uint8_t> bytes);

}  // namespace common::quorix_helper
