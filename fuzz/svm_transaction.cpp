// The external chain's getTransaction answer and its wire transaction. The
// first byte picks:
//  even: the HTTP body, read as the client reads it (read_transaction_answer:
//        bounds, envelope, error object, result), then the chain logic's
//        checks (meta, error, the transaction's decoding) and the token
//        balance lookup of a swap;
//  odd:  the wire bytes, deserialized directly and through the base64 and
//        base58 forms of an answer's transaction, which must agree.

#include "ostrel/svm_transaction.hpp"
#include "fuzz.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "ostrel/svm_rpc_client.hpp"
#include "platform/core/codecs.hpp"

namespace {

namespace svm = ostrel::svm;

void answer(std::string_view body) {
  const svm::Signature signature{};
  auto tx = svm::read_transaction_answer(body, signature, "http://127.0.0.1:8899");
  if (!tx) return;
  auto meta = ostrel::OstrelLogic::extract_tx_and_meta(std::move(tx).value(), signature);
  if (!meta) return;
  // The vault against the first post balance's mint, as a swap looks it up.
  svm::Pubkey mint;
  if (meta->post_token_balances && !meta->post_token_balances->empty()) {
    if (auto m = svm::Pubkey::from_str(meta->post_token_balances->front().mint)) mint = *m;
  }
  auto balances = ostrel::OstrelLogic::get_token_balances(*meta, ostrel::liquidity_vault(), mint);
  (void)balances;
}

void wire(std::span<const uint8_t> bytes) {
  const bool direct = static_cast<bool>(svm::VersionedTransaction::deserialize(bytes));
  svm::EncodedTransaction encoded;
  encoded.form = svm::EncodedTransaction::Form::Binary;
  encoded.encoding = svm::TransactionBinaryEncoding::Base64;
  encoded.data = platform::codecs::base64_encode(bytes);
  FUZZ_CHECK(svm::decode(encoded).has_value() == direct, "base64 form decodes as the bytes do");
  // Base58 costs the square of the length; a transaction is at most 1232 bytes.
  if (bytes.size() > 2048) return;
  encoded.encoding = svm::TransactionBinaryEncoding::Base58;
  encoded.data = platform::codecs::base58_encode(bytes);
  if (encoded.data.size() <= platform::codecs::kMaxBase58DecodeChars) {
    FUZZ_CHECK(svm::decode(encoded).has_value() == direct, "base58 form decodes as the bytes do");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  fuzz::Input in(data, size);
  if (in.byte() & 1) wire(in.rest());
  else answer(in.rest_text());
  return 0;
}
