/*
 * Builds signing errors and renders them in two forms: a readable message and a variant-style
 * debug text. A factory sets the kind and the one field that belongs to it, and display() and
 * debug() switch on the kind to decide which field to read. A new kind therefore needs a case in
 * both switches, or it falls through to an empty string.
 */
#include "sdk/signer.hpp"

#include "platform/core/debug.hpp"

namespace sdk {

SignerError SignerError::transaction_error(sdk::TransactionError e) {
  SignerError s(Kind::TransactionError);
  s.tx_ = std::move(e);
  return s;
}

SignerError SignerError::with_text(Kind kind, std::string text) {
  SignerError s(kind);
  s.text_ = std::move(text);
  return s;
}

// PresignerError has a single value, so the argument needs no storage; a second value would need a
// field and a change in debug().
SignerError SignerError::presigner(PresignerError) { return SignerError(Kind::PresignerError); }

std::string SignerError::display() const {
  switch (kind_) {
    case Kind::KeypairPubkeyMismatch: return "keypair-pubkey mismatch";
    case Kind::NotEnoughSigners: return "not enough signers";
    // The held transaction error shows only in debug(); callers that need it from a platform error
    // read the payload.
    case Kind::TransactionError: return "transaction error";
    case Kind::Custom: return "custom error: " + text_;
    case Kind::PresignerError: return "presigner error";
    case Kind::Connection: return "connection error: " + text_;
    case Kind::InvalidInput: return "invalid input: " + text_;
    case Kind::NoDeviceFound: return "no device found";
    // Protocol and UserCancel show the text without a prefix, so an empty text gives an empty
    // message.
    case Kind::Protocol: return text_;
    case Kind::UserCancel: return text_;
    case Kind::TooManySigners: return "too many signers";
  }
  return {};
}

std::string SignerError::debug() const {
  namespace d = platform::debug;
  switch (kind_) {
    case Kind::KeypairPubkeyMismatch: return "KeypairPubkeyMismatch";
    case Kind::NotEnoughSigners: return "NotEnoughSigners";
    case Kind::TransactionError: return d::tuple("TransactionError", {tx_.debug()});
    case Kind::Custom: return d::tuple("Custom", {d::quote(text_)});
    case Kind::PresignerError: return d::tuple("PresignerError", {"VerificationFailure"});
    case Kind::Connection: return d::tuple("Connection", {d::quote(text_)});
    case Kind::InvalidInput: return d::tuple("InvalidInput", {d::quote(text_)});
    case Kind::NoDeviceFound: return "NoDeviceFound";
    case Kind::Protocol: return d::tuple("Protocol", {d::quote(text_)});
    case Kind::UserCancel: return d::tuple("UserCancel", {d::quote(text_)});
    case Kind::TooManySigners: return "TooManySigners";
  }
  return {};
}

platform::Error SignerError::to_error() const { return platform::Error::with_payload(display(), *this); }

}  // namespace sdk
