// Building, signing and encoding a sweep transaction against one bare
// OpenSSL Ed25519 signature over the same message bytes: the transaction
// work on top of the signature should stay small (well under 2x).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/core/codecs.hpp"
#include "sdk/keypair.hpp"
#include "sdk/message.hpp"
#include "sdk/transaction.hpp"

namespace {

// Inputs for the benchmarks below, filled in by the constructor and only read afterwards. The
// keypair bytes and the instruction's signing account come from the same secret, so one keypair is
// enough to sign the transaction.
struct Fixture {
  std::array<uint8_t, 32> secret{};
  std::vector<uint8_t> keypair_bytes;
  sdk::Instruction ix;
  sdk::Hash blockhash;

  Fixture() {
    secret.fill(0x3C);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
    std::array<uint8_t, 32> pub{};
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
    // Keypair bytes are the 32-byte secret followed by its 32-byte public key, 64 in all, so the
    // public key has to be derived first.
    keypair_bytes.assign(secret.begin(), secret.end());
    keypair_bytes.insert(keypair_bytes.end(), pub.begin(), pub.end());

    std::array<uint8_t, 32> program{}, pda{}, hash{};
    program.fill(0x42);
    pda.fill(0x99);
    hash.fill(0x11);
    const std::string tx_hash =
        "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
    std::vector<uint8_t> data = {4, 1};
    // The text goes in behind its length as four little-endian bytes: 88 characters give 58 00 00
    // 00 in hex, and data ends up 2 + 4 + 88 = 94 bytes long.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(tx_hash.size() >> (8 * i)));
    data.insert(data.end(), tx_hash.begin(), tx_hash.end());
    ix = {sdk::Pubkey(program),
          {sdk::AccountMeta::writable(sdk::Pubkey(pub), true), sdk::AccountMeta::writable(sdk::Pubkey(pda), false)},
          data};
    blockhash = sdk::Hash(hash);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_BareOpenSslEd25519Sign(benchmark::State& state) {
  const Fixture& f = fixture();
  auto kp = sdk::Keypair::from_bytes(f.keypair_bytes);
  auto msg = sdk::Message::new_with_blockhash({&f.ix, 1}, kp->pubkey(), f.blockhash);
  // Serialized before the loop, so that work stays out of the timing. The blockhash is already in
  // the message because a transaction signature covers it too.
  const std::vector<uint8_t> bytes = *msg->serialize();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.secret.data(), f.secret.size());
  std::array<uint8_t, 64> sig{};
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set again on each pass: EVP_DigestSign reads it as the room in sig and overwrites it with
    // the length written.
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, bytes.data(), bytes.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareOpenSslEd25519Sign);

// What the sweep path does once it has the keypair and the blockhash.
void BM_BuildSignEncodeSweep(benchmark::State& state) {
  const Fixture& f = fixture();
  auto kp = sdk::Keypair::from_bytes(f.keypair_bytes);
  if (!kp) std::abort();
  const sdk::Signers signers{&*kp};
  for (auto _ : state) {
    auto msg = sdk::Message::new_with_payer({&f.ix, 1}, kp->pubkey());
    // The message is moved into the transaction, so each pass has to build a new one; its
    // blockhash comes in only at sign().
    sdk::Transaction tx = sdk::Transaction::new_unsigned(std::move(*msg));
    if (!tx.sign(signers, f.blockhash)) std::abort();
    auto wire = tx.serialize();
    std::string text = platform::codecs::base64_encode(*wire);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildSignEncodeSweep);

void BM_KeypairFromBase58(benchmark::State& state) {
  // Encoded outside the loop, so only reading the text back into a keypair is timed.
  const std::string text = platform::codecs::base58_encode(fixture().keypair_bytes);
  for (auto _ : state) {
    auto kp = sdk::Keypair::from_base58_string(text);
    benchmark::DoNotOptimize(kp.ok());
  }
}
BENCHMARK(BM_KeypairFromBase58);

}  // namespace
