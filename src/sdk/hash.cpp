/*
 * Reads and writes 32-byte hashes as base58 text and computes SHA-256 digests through OpenSSL's
 * EVP interface. A hasher sets up its digest context on construction, takes appended bytes, and is
 * finished once by an rvalue call; the one-shot functions wrap that sequence.
 */
#include "sdk/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/core/codecs.hpp"
#include "sdk/pubkey.hpp"

namespace sdk {

platform::Result<Hash> Hash::from_str(std::string_view text) {
  auto fail = [](ParseHashError e) {
    return platform::Error::with_payload(
        e == ParseHashError::WrongSize ? "String is the wrong size" : "Invalid Base58 string", e);
  };
  // Checked before decoding, so over-long text costs no decoding work and reports WrongSize even
  // if it also holds invalid characters.
  if (text.size() > kMaxBase58Len) return fail(ParseHashError::WrongSize);
  std::array<uint8_t, kHashBytes> a{};
  auto len = platform::codecs::base58_decode_into(text, a);
  if (!len || *len > kHashBytes) return fail(ParseHashError::Invalid);
  if (*len != kHashBytes) return fail(ParseHashError::WrongSize);
  return Hash(a);
}

std::string Hash::display() const { return platform::codecs::base58_encode(bytes_); }

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a digest context leaves nothing sensible to return.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::hash(std::span<const uint8_t> bytes) {
  // An empty span may carry a null pointer; skipping it leaves the digest unchanged.
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

// Finalising ends the context, so the hasher must not be fed or finished again.
Hash Hasher::result() && {
  std::array<uint8_t, kHashBytes> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return Hash(out);
}

Hash hashv(std::initializer_list<std::span<const uint8_t>> parts) {
  Hasher h;
  for (auto p : parts) h.hash(p);
  return std::move(h).result();
}

Hash sha256(std::span<const uint8_t> bytes) { return hashv({bytes}); }

}  // namespace sdk
