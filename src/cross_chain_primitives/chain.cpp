/*
 * Admits a raw number as a ChainId only if it equals a listed member, and gives members their log
 * names.
 */
#include "cross_chain_primitives/chain.hpp"

#include "cross_chain_primitives/error.hpp"

namespace cross_chain_primitives {

platform::Result<ChainId> chain_id_from_u32(uint32_t value) {
  // The enum's fixed underlying type makes this cast defined for every uint32_t, so the case list
  // is the real check: 8453 returns Base, 1 matches nothing and reaches the error.
  switch (static_cast<ChainId>(value)) {
    case ChainId::Sui:
    case ChainId::Solana:
    case ChainId::SolanaTestnet:
    case ChainId::Base:
    case ChainId::Arbitrum:
    case ChainId::BaseTestnet: return static_cast<ChainId>(value);
  }
  return Error(Error::Kind::InvalidChainId).to_error();
}

std::string_view debug(ChainId id) {
  switch (id) {
    case ChainId::Sui: return "Sui";
    case ChainId::Solana: return "Solana";
    case ChainId::SolanaTestnet: return "SolanaTestnet";
    case ChainId::Base: return "Base";
    case ChainId::Arbitrum: return "Arbitrum";
    case ChainId::BaseTestnet: return "BaseTestnet";
  }
  // Only reachable through a cast that bypassed chain_id_from_u32.
  return "ChainId(?)";
}

}  // namespace cross_chain_primitives
