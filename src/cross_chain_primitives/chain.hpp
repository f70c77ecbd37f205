#pragma once
// ChainId: the external chains of the cross-chain network, stored as their
// numeric chain id. No display form: logs show the member name (debug text).

#include <cstdint>
#include <string_view>

#include "platform/core/result.hpp"

namespace cross_chain_primitives {

enum class ChainId : uint32_t {
  Sui = 101,
  Solana = 900,
  SolanaTestnet = 902,
  Base = 8453,
  Arbitrum = 42161,
  BaseTestnet = 84532,
};

// The member with that value, or the cross-chain error InvalidChainId
// ("Invalid chain ID", payload cross_chain_primitives::Error).
platform::Result<ChainId> chain_id_from_u32(uint32_t value);

constexpr uint32_t to_u32(ChainId id) { return static_cast<uint32_t>(id); }

// The member name: "Sui", "Solana", ...
std::string_view debug(ChainId id);

}  // namespace cross_chain_primitives
