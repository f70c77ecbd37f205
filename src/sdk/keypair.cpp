/*
 * Builds Ed25519 key pairs from raw bytes or base58 text and signs messages with them through
 * OpenSSL. Text is decoded into a buffer that is wiped on exit and then passes the same checks as
 * raw bytes, which end in an owned OpenSSL key and a cached public key. Exactly one object owns
 * that key: moving hands it over and leaves null behind, and signing with a null key fails.
 */
#include "sdk/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sdk/base58.hpp"
#include "sdk/ed25519_point.hpp"

namespace sdk {
namespace {

platform::Error key_error(KeypairError kind, std::string text) {
  return platform::Error::with_payload(std::move(text), kind);
}

// Wipes a buffer that held secret bytes when it goes out of scope.
struct WipeOnExit {
  // Holds a reference, so the vector must not be resized while guarded: a reallocation would
  // release the old block unwiped.
  std::vector<uint8_t>& buf;
  // OPENSSL_cleanse is used because a plain memset just before release could be optimised away.
  ~WipeOnExit() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

}  // namespace

platform::Result<Keypair> Keypair::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 64) return key_error(KeypairError::TooShort, "candidate keypair byte array is too short");
  if (bytes.size() != 64) {
    return key_error(KeypairError::PublicKeyLength, "public key must be 32 bytes in length");
  }
  const std::span<const uint8_t, 32> secret(bytes.data(), 32);
  const std::span<const uint8_t, 32> given(bytes.data() + 32, 32);
  if (!is_on_curve(given)) return key_error(KeypairError::PointDecompression, "cannot decompress Edwards point");

  // From here on the key is a raw owned pointer, so each failing path has to free it before
  // returning.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  if (!key) return key_error(KeypairError::Crypto, "Ed25519 secret key was refused");
  std::array<uint8_t, 32> derived{};
  size_t len = derived.size();
  if (EVP_PKEY_get_raw_public_key(key, derived.data(), &len) != 1 || len != 32) {
    EVP_PKEY_free(key);
    return key_error(KeypairError::Crypto, "Ed25519 public key could not be derived");
  }
  // The two halves must agree; otherwise the caller would get a key pair whose public key differs
  // from the one in its input.
  if (!std::equal(derived.begin(), derived.end(), given.begin())) {
    EVP_PKEY_free(key);
    return key_error(KeypairError::PubkeyMismatch,
                     "keypair bytes do not specify same pubkey as derived from their secret key");
  }
  return Keypair(key, Pubkey(derived));
}

platform::Result<Keypair> Keypair::from_base58_string(std::string_view text) {
  // Base58 never yields more bytes than characters, so this buffer is enough
  // and the decoder writes nowhere else.
  std::vector<uint8_t> buf(std::max<size_t>(text.size(), 1));
  // Declared after buf, so it is destroyed first and wipes the bytes while the vector still owns
  // them.
  WipeOnExit wipe{buf};
  auto decoded = base58_decode_checked(text, buf);
  if (auto* err = std::get_if<Base58DecodeError>(&decoded)) {
    // The offending character is left out: it may be a mistyped secret digit.
    std::string why = err->kind == Base58DecodeError::Kind::NonAsciiCharacter
                          ? "provided string contained non-ascii character starting at byte "
                          : "provided string contained invalid character at byte ";
    return key_error(KeypairError::Base58Decode, why + std::to_string(err->index));
  }
  // Only the decoded bytes are passed on, not the whole buffer, so text that decodes to 63 bytes
  // fails as TooShort.
  return from_bytes(std::span<const uint8_t>(buf.data(), std::get<size_t>(decoded)));
}

// Nulling the source prevents a double free. The source keeps its public key but can no longer
// sign.
Keypair::Keypair(Keypair&& other) noexcept : key_(std::exchange(other.key_, nullptr)), pubkey_(other.pubkey_) {}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // Without this test, a self-move would free the key and then store the dangling pointer again.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    pubkey_ = other.pubkey_;
  }
  return *this;
}

// OpenSSL clears the private key material when the key is freed.
Keypair::~Keypair() { EVP_PKEY_free(key_); }

bool Keypair::sign_raw(std::span<const uint8_t> message, std::array<uint8_t, kSignatureBytes>& out) const {
  if (!key_) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  size_t len = out.size();
  static const uint8_t kEmpty = 0;  // a valid pointer for the empty message
  const uint8_t* msg = message.empty() ? &kEmpty : message.data();
  // Ed25519 hashes internally, so the digest type is null and the message goes through the
  // one-shot call. len enters as the capacity of out and returns as the length written.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, out.data(), &len, msg, message.size()) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

platform::Result<TypedSignature> Keypair::try_sign_message(std::span<const uint8_t> message) const {
  std::array<uint8_t, kSignatureBytes> sig{};
  if (!sign_raw(message, sig)) {
    return SignerError::with_text(SignerError::Kind::Custom, "Ed25519 signing failed").to_error();
  }
  return TypedSignature::from_ed25519(sig);
}

}  // namespace sdk
