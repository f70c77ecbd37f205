/*
 * Renders a cross-chain error as a message or as debug text and wraps it in the general error
 * type. The kind selects a table row, and carries_text() decides whether both forms include the
 * stored text.
 */
#include "cross_chain_primitives/error.hpp"

#include "platform/core/debug.hpp"

namespace cross_chain_primitives {
namespace {

struct Names {
  const char* name;
  const char* display;
};

// Rows must follow the order of Error::Kind, which indexes them directly. The two text-carrying
// rows end in ": " because display() appends the text straight after.
constexpr Names kNames[] = {
    {"InvalidAddressFormat", "Invalid address format"},
    {"InvalidChainId", "Invalid chain ID"},
    {"InvalidConfigFile", "Invalid config file"},
    {"InvalidDataFormat", "Invalid data format: "},
    {"InvalidProof", "Invalid proof"},
    {"EmptyMerkleRoot", "Empty merkle root in proof"},
    {"MerkleRootMismatch", "Merkle root mismatch: proof does not match current bank state"},
    {"InvalidTransactionFormat", "Invalid transaction format"},
    {"MissingBlockNumber", "The block number is missing"},
    {"NotFound", "Entry not found"},
    {"ExternalRpcError", "External RPC error"},
    {"ExternalTransactionFailed", "External transaction failed"},
    {"RpcError", "Failed to fetch from RPC: "},
    {"UnsupportedProofType", "The proof is not supported for this chain"},
};
// Catches a missing or extra row, but not two rows swapped.
static_assert(std::size(kNames) == 14);

bool carries_text(Error::Kind kind) { return kind == Error::Kind::InvalidDataFormat || kind == Error::Kind::RpcError; }

}  // namespace

std::string Error::display() const {
  std::string out = kNames[static_cast<size_t>(kind_)].display;
  // For example, rpc_error("timeout") gives "Failed to fetch from RPC: timeout"; NotFound stays
  // "Entry not found".
  if (carries_text(kind_)) out += text_;
  return out;
}

std::string Error::debug() const {
  const char* name = kNames[static_cast<size_t>(kind_)].name;
  if (!carries_text(kind_)) return name;
  return platform::debug::tuple(name, {platform::debug::quote(text_)});
}

platform::Error Error::to_error() const { return platform::Error::with_payload(display(), *this); }

}  // namespace cross_chain_primitives
