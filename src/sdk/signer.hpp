#pragma once
// Signer: anything that can sign a transaction (the worker's only one is the
// Keypair). SignerError is that interface's error; its display texts are the
// system's own and its debug text is the variant name with any held value in
// parentheses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction_error.hpp"

namespace sdk {

enum class PresignerError : uint8_t { VerificationFailure };

class SignerError {
 public:
  enum class Kind : uint8_t {
    KeypairPubkeyMismatch,
    NotEnoughSigners,
    TransactionError,
    Custom,
    PresignerError,
    Connection,
    InvalidInput,
    NoDeviceFound,
    Protocol,
    UserCancel,
    TooManySigners,
  };

  // Kinds without data (and the data kinds with an empty text).
  explicit SignerError(Kind kind) : kind_(kind) {}
  static SignerError transaction_error(sdk::TransactionError e);
  // Custom, Connection, InvalidInput, Protocol, UserCancel.
  static SignerError with_text(Kind kind, std::string text);
  static SignerError presigner(PresignerError e);

  Kind kind() const { return kind_; }
  const sdk::TransactionError& transaction_error() const { return tx_; }
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug() const;

  // A platform error with this display text as message and this value as payload.
  platform::Error to_error() const;

 private:
  Kind kind_;
  sdk::TransactionError tx_;
  std::string text_;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Pubkey pubkey() const = 0;
  // A typed signature of `message`; failures carry a SignerError payload.
  virtual platform::Result<TypedSignature> try_sign_message(std::span<const uint8_t> message) const = 0;
};

// The signers of one transaction, in order; not owned.
using Signers = std::vector<const Signer*>;

}  // namespace sdk
