#pragma once
// Signature: 64 plain bytes naming a transaction, shown in base58 (display =
// debug). TypedSignature: a type byte then the signature bytes, as carried on
// the wire; type 0 is Ed25519 (65 bytes in all). Up to 65 bytes are stored
// in the value itself, longer ones on the heap; equality is by bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "sdk/base58.hpp"
#include "sdk/sanitize.hpp"

namespace sdk {

enum class CryptoError : uint8_t {
  InvalidSecretKey,
  InvalidPubkey,
  InvalidMessage,
  InvalidSignature,
  InvalidRecoveryID,
  InvalidSignatureType,
  InvalidSignatureLength,
};
std::string_view display(CryptoError e);  // the variant name

class SignatureError {
 public:
  enum class Kind : uint8_t {
    InvalidSignatureType,
    InvalidTypedSignatureLength,
    InvalidTypedSignature,
    InvalidPublicKeyForTypedSignature,
    InvalidSignatureFormat,
    SessionExpired,
    SerializationError,
    JsonSerializationError,
    Base58DecodeError,
    Base64DecodeError,
    SanitizationError,
    CryptoError,
  };

  explicit SignatureError(Kind kind) : kind_(kind) {}
  static SignatureError base58(Base58DecodeError e);
  static SignatureError base64(std::string text);
  static SignatureError sanitization(SanitizeError e);
  static SignatureError crypto(CryptoError e);

  Kind kind() const { return kind_; }
  const std::optional<Base58DecodeError>& base58_error() const { return base58_; }
  std::string display() const;

 private:
  Kind kind_;
  std::optional<Base58DecodeError> base58_;
  std::string base64_text_;
  SanitizeError sanitize_ = SanitizeError::InvalidValue;
  CryptoError crypto_ = CryptoError::InvalidSignature;
};

inline constexpr size_t kSignatureBytes = 64;

class Signature {
 public:
  constexpr Signature() = default;
  constexpr explicit Signature(const std::array<uint8_t, kSignatureBytes>& b) : bytes_(b) {}

  // Longer than 88 bytes -> InvalidTypedSignatureLength (not decoded); a
  // decoding failure -> Base58DecodeError; decoded length other than 64 ->
  // InvalidTypedSignatureLength. Payload: SignatureError.
  static platform::Result<Signature> from_str(std::string_view text);

  const std::array<uint8_t, kSignatureBytes>& to_bytes() const { return bytes_; }
  std::span<const uint8_t, kSignatureBytes> as_span() const { return bytes_; }
  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::array<uint8_t, kSignatureBytes> bytes_{};
};

inline std::string to_string(const Signature& s) { return s.display(); }

class TypedSignature {
 public:
  static constexpr size_t kInline = 65;

  TypedSignature();  // 65 zero bytes: an unsigned slot
  explicit TypedSignature(std::span<const uint8_t> bytes);
  static TypedSignature from_ed25519(std::span<const uint8_t, kSignatureBytes> signature);

  size_t size() const { return len_; }
  const uint8_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  std::span<const uint8_t> bytes() const { return {data(), len_}; }
  bool is_inline() const { return heap_.empty(); }
  // 65 zero bytes.
  bool is_default() const;

  // Bytes 1..64 of a 65-byte type-0 value; otherwise the SHA-512 digest of
  // all bytes (type byte included).
  Signature get_signature() const;

  friend bool operator==(const TypedSignature& a, const TypedSignature& b);

 private:
  std::array<uint8_t, kInline> inline_{};
  std::vector<uint8_t> heap_;
  size_t len_ = kInline;
};

}  // namespace sdk
