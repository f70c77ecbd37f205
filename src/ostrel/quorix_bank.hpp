#pragma once
// The Quorix bank program on the external chain. Its liquidity vault is the
// program-derived address of the single seed "vault" under this id.

#include "ostrel/svm_types.hpp"

namespace ostrel::quorix_bank {

// base58 "QuoriXBank111111111111111111111111111111111"
inline constexpr svm::Pubkey ID{{0x06, 0x20, 0x11, 0x94, 0x75, 0x39, 0xe5, 0x66, 0x53, 0x1a, 0x98,
                                 0x21, 0xdc, 0x9b, 0x50, 0x1f, 0x2f, 0x58, 0x28, 0x2c, 0x0d, 0xb8,
                                 0x36, 0xa8, 0x73, 0x44, 0xd9, 0x5a, 0x00, 0x00, 0x00, 0x00}};

inline constexpr std::string_view kVaultSeed = "vault";

}  // namespace ostrel::quorix_bank
