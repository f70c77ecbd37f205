#pragma once
// Keypair: an Ed25519 key pair read from 64 bytes (32 secret, then 32
// public) or their base58 text. The secret lives only inside the OpenSSL key,
// which wipes it when freed; every buffer this code decodes a secret into is
// wiped before it is released. No error text carries key material.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/result.hpp"
#include "sdk/signer.hpp"

struct evp_pkey_st;

namespace sdk {

// Why bytes or text were refused as a keypair (payload of the error).
enum class KeypairError : uint8_t {
  Base58Decode,        // not base58
  TooShort,            // fewer than 64 bytes
  PublicKeyLength,     // more than 64 bytes: the public half is not 32 bytes
  PointDecompression,  // bytes 32..63 are not a curve point
  PubkeyMismatch,      // bytes 32..63 are not the key derived from the secret
  Crypto,              // the Ed25519 library refused the secret
};

class Keypair final : public Signer {
 public:
  // Checks in order: length < 64, length != 64, public half on the curve,
  // public half equal to the one derived from the secret.
  static platform::Result<Keypair> from_bytes(std::span<const uint8_t> bytes);
  // Decodes the text (any length) then from_bytes.
  static platform::Result<Keypair> from_base58_string(std::string_view text);

  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() override;

  Pubkey pubkey() const override { return pubkey_; }
  // Pure Ed25519 (RFC 8032) of `message`, as a type-0 typed signature.
  platform::Result<TypedSignature> try_sign_message(std::span<const uint8_t> message) const override;
  // The bare 64-byte signature; false only if OpenSSL fails.
  bool sign_raw(std::span<const uint8_t> message, std::array<uint8_t, kSignatureBytes>& out) const;

 private:
  Keypair(evp_pkey_st* key, Pubkey pubkey) : key_(key), pubkey_(pubkey) {}
  evp_pkey_st* key_ = nullptr;
  Pubkey pubkey_;
};

}  // namespace sdk
