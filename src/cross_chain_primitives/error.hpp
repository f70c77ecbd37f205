#pragma once
// The cross-chain error: what the cross-chain layer reports when an address,
// chain id, proof or RPC answer is unusable. Fourteen kinds; two of them carry
// a text. It travels inside platform::Error as its typed payload so callers
// can match the kind (see to_error()).

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"

namespace cross_chain_primitives {

class Error {
 public:
  enum class Kind : uint8_t {
    InvalidAddressFormat,
    InvalidChainId,
    InvalidConfigFile,
    InvalidDataFormat,  // carries a text
    InvalidProof,
    EmptyMerkleRoot,
    MerkleRootMismatch,
    InvalidTransactionFormat,
    MissingBlockNumber,
    NotFound,
    ExternalRpcError,
    ExternalTransactionFailed,
    RpcError,  // carries a text
    UnsupportedProofType,
  };

  // A kind without a text. For InvalidDataFormat and RpcError use the named
  // constructors below; passing them here leaves their text empty.
  explicit Error(Kind kind) : kind_(kind) {}
  static Error invalid_data_format(std::string text) { return Error(Kind::InvalidDataFormat, std::move(text)); }
  static Error rpc_error(std::string text) { return Error(Kind::RpcError, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text; empty for kinds without one.
  const std::string& text() const { return text_; }

  // "Invalid chain ID", "Invalid data format: <text>", ...
  std::string display() const;
  // The member name, and for the two text-carrying kinds `Name("text")`.
  std::string debug() const;

  // The general error value with display() as message and this as payload.
  platform::Error to_error() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace cross_chain_primitives
