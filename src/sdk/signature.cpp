/*
 * Parses and prints plain 64-byte signatures, stores typed signatures of varying length, and
 * builds the errors that parsing reports. Base58 text passes a length check and a checked decode,
 * and each failure becomes a SignatureError carried as payload of a platform error. A typed
 * signature keeps its bytes in one of two stores chosen by length, and the other methods read them
 * through data() and len_. Reducing one to a plain signature either strips the type byte or hashes
 * the whole value.
 */
#include "sdk/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/core/codecs.hpp"

namespace sdk {

std::string_view display(CryptoError e) {
  switch (e) {
    case CryptoError::InvalidSecretKey: return "InvalidSecretKey";
    case CryptoError::InvalidPubkey: return "InvalidPubkey";
    case CryptoError::InvalidMessage: return "InvalidMessage";
    case CryptoError::InvalidSignature: return "InvalidSignature";
    case CryptoError::InvalidRecoveryID: return "InvalidRecoveryID";
    case CryptoError::InvalidSignatureType: return "InvalidSignatureType";
    case CryptoError::InvalidSignatureLength: return "InvalidSignatureLength";
  }
  return "InvalidSignature";
}

SignatureError SignatureError::base58(Base58DecodeError e) {
  SignatureError s(Kind::Base58DecodeError);
  s.base58_ = e;
  return s;
}

SignatureError SignatureError::base64(std::string text) {
  SignatureError s(Kind::Base64DecodeError);
  s.base64_text_ = std::move(text);
  return s;
}

SignatureError SignatureError::sanitization(SanitizeError e) {
  SignatureError s(Kind::SanitizationError);
  s.sanitize_ = e;
  return s;
}

SignatureError SignatureError::crypto(CryptoError e) {
  SignatureError s(Kind::CryptoError);
  s.crypto_ = e;
  return s;
}

std::string SignatureError::display() const {
  switch (kind_) {
    case Kind::InvalidSignatureType: return "Invalid signature type";
    case Kind::InvalidTypedSignatureLength: return "Invalid typed signature length";
    case Kind::InvalidTypedSignature: return "Invalid typed signature";
    case Kind::InvalidPublicKeyForTypedSignature: return "Invalid public key for typed signature";
    case Kind::InvalidSignatureFormat: return "Invalid signature format";
    case Kind::SessionExpired: return "Signature session expired";
    case Kind::SerializationError: return "Signature serialization failed";
    case Kind::JsonSerializationError: return "Signature JSON serialization failed";
    // The optional is empty when the error was built from the bare Kind instead of through
    // base58(), so the prefix then stands alone.
    case Kind::Base58DecodeError: return "Base58 decode error: " + (base58_ ? base58_->display() : std::string());
    case Kind::Base64DecodeError: return "Base64 decode error: " + base64_text_;
    case Kind::SanitizationError: return "Sanitization error: " + std::string(sdk::display(sanitize_));
    case Kind::CryptoError: return "Crypto error: " + std::string(sdk::display(crypto_));
  }
  return {};
}

namespace {
platform::Error signature_error(SignatureError e) {
  // The text has to be taken before e is moved into the payload.
  std::string text = e.display();
  return platform::Error::with_payload(std::move(text), std::move(e));
}
}  // namespace

platform::Result<Signature> Signature::from_str(std::string_view text) {
  constexpr size_t kMaxLen = 88;
  if (text.size() > kMaxLen) return signature_error(SignatureError(SignatureError::Kind::InvalidTypedSignatureLength));
  std::array<uint8_t, kSignatureBytes> bytes{};
  auto r = base58_decode_checked(text, bytes);
  // The decoder returns either an error or a length; the std::get below relies on this branch
  // having returned.
  if (auto* err = std::get_if<Base58DecodeError>(&r)) return signature_error(SignatureError::base58(*err));
  if (std::get<size_t>(r) != kSignatureBytes)
    return signature_error(SignatureError(SignatureError::Kind::InvalidTypedSignatureLength));
  return Signature(bytes);
}

std::string Signature::display() const { return platform::codecs::base58_encode(bytes_); }

TypedSignature::TypedSignature() = default;

// 65 bytes still fit inline, 66 go to the heap. data() picks the store by whether heap_ is empty,
// so a short value must leave heap_ untouched. len_ holds the true length, since inline_ is
// zero-padded after a shorter value.
TypedSignature::TypedSignature(std::span<const uint8_t> bytes) : len_(bytes.size()) {
  if (bytes.size() <= kInline) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
  } else {
    heap_.assign(bytes.begin(), bytes.end());
  }
}

// Relies on the default constructor having set len_ to 65: one type byte 0 plus 64 signature
// bytes.
TypedSignature TypedSignature::from_ed25519(std::span<const uint8_t, kSignatureBytes> signature) {
  TypedSignature t;
  t.inline_[0] = 0;
  std::copy(signature.begin(), signature.end(), t.inline_.begin() + 1);
  return t;
}

bool TypedSignature::is_default() const {
  // The length counts too: a shorter value of only zero bytes is not the default, although its
  // inline_ array looks the same.
  if (len_ != kInline || !heap_.empty()) return false;
  return std::all_of(inline_.begin(), inline_.end(), [](uint8_t b) { return b == 0; });
}

Signature TypedSignature::get_signature() const {
  std::array<uint8_t, kSignatureBytes> out{};
  const uint8_t* p = data();
  // A 65-byte value starting with 0 yields its last 64 bytes; one starting with 1, or a 66-byte
  // one, is hashed.
  if (len_ == kInline && p[0] == 0) {
    std::memcpy(out.data(), p + 1, kSignatureBytes);
    return Signature(out);
  }
  unsigned int n = 0;
  // SHA-512 gives 64 bytes, which fill out exactly.
  EVP_Digest(p, len_, out.data(), &n, EVP_sha512(), nullptr);
  return Signature(out);
}

bool operator==(const TypedSignature& a, const TypedSignature& b) {
  // Lengths are compared first, so memcmp stays within both buffers.
  return a.len_ == b.len_ && std::memcmp(a.data(), b.data(), a.len_) == 0;
}

}  // namespace sdk
