/*
 * Reads the transaction part of an answer from JSON values into typed records and unions.
 * EncodedTransaction is the outermost reader and goes down through UiTransaction to UiMessage,
 * then to the legacy or batched records with their accounts, steps and instructions. Record
 * readers pass key and member pairs to one shared helper, while unions run whole readers as
 * trials, so a failure deep inside moves a union on to its next alternative.
 */
#include "transaction_status_client_types/encoded_transaction.hpp"

#include <array>
#include <string_view>

#include "platform/json/read.hpp"
#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types {

namespace json = platform::json;

namespace {

constexpr auto kBuffered = ReadSetting::buffered;
// read_unit_variant gives a position in this list, which the reader casts to the enum, so the
// order must match the enumerators: "base64" at 1 becomes Base64 = 1. The source names below
// follow the same rule.
constexpr std::array<std::string_view, 2> kBinaryEncodingNames = {"base58", "base64"};
constexpr std::array<std::string_view, 2> kSourceNames = {"transaction", "lookupTable"};

// The [text, encoding] pair of the Binary form.
platform::Status read_binary_pair(const json::Value& v, EncodedTransaction::Binary& out) {
  constexpr std::string_view kShort = "tuple variant EncodedTransaction::Binary with 2 elements";
  if (!v.is_array()) return json::invalid_type(v, "tuple variant EncodedTransaction::Binary");
  const json::Array& a = v.as_array();
  if (a.empty()) return json::invalid_length(v, 0, kShort);
  // The text is read before the second element is looked for, so [5] fails on its type, while
  // ["abc"] passes here and fails with length 1. The caller tests only for success, so neither
  // message leaves the union.
  if (auto st = json::read_json(a[0], out.data); !st) return st;
  if (a.size() < 2) return json::invalid_length(v, 1, kShort);
  if (auto st = read_json(a[1], out.encoding); !st) return st;
  if (a.size() > 2) return json::invalid_length(v, a.size(), "2 elements in sequence");
  return {};
}

// Tries `T` as one alternative of `out`'s variant.
template <class T, class U>
bool try_alternative(const json::Value& v, U& out) {
  // Reading into a local and moving it in on success keeps a half-read record out of `out`.
  T candidate{};
  if (!read_json(v, candidate)) return false;
  out.value = std::move(candidate);
  return true;
}

}  // namespace

platform::Status read_json(const json::Value& v, TransactionBinaryEncoding& out) {
  auto index = json::read_unit_variant(v, kBinaryEncodingNames);
  if (!index) return std::move(index).error();
  out = static_cast<TransactionBinaryEncoding>(*index);
  return {};
}

platform::Status read_json(const json::Value& v, ParsedAccountSource& out) {
  auto index = json::read_unit_variant(v, kSourceNames);
  if (!index) return std::move(index).error();
  out = static_cast<ParsedAccountSource>(*index);
  return {};
}

platform::Status read_json(const json::Value& v, ParsedAccount& out) {
  // The field order is also the order of the array form: ["K", true, false, null] gives pubkey,
  // writable, signer and no source.
  return detail::read_record_in(kBuffered, v, "ParsedAccount", json::field("pubkey", out.pubkey),
                                json::field("writable", out.writable), json::field("signer", out.signer),
                                json::field("source", out.source));
}

platform::Status read_json(const json::Value& v, UiParsedLegacyMessage& out) {
  return detail::read_record_in(kBuffered, v, "UiParsedLegacyMessage", json::field("accountKeys", out.account_keys),
                                json::field("recentBlockhash", out.recent_blockhash),
                                json::field("instructions", out.instructions));
}

platform::Status read_json(const json::Value& v, UiRawLegacyMessage& out) {
  return detail::read_record_in(kBuffered, v, "UiRawLegacyMessage", json::field("header", out.header),
                                json::field("accountKeys", out.account_keys),
                                json::field("recentBlockhash", out.recent_blockhash),
                                json::field("instructions", out.instructions));
}

platform::Status read_json(const json::Value& v, UiParsedBatchStep& out) {
  return detail::read_record_in(
      kBuffered, v, "UiParsedBatchStep", json::field("source", out.source),
      json::field("computeUnitLimit", out.compute_unit_limit), json::field("recentBlockhash", out.recent_blockhash),
      json::field("accountKeys", out.account_keys), json::field("stepSigners", out.step_signers),
      json::field("instructions", out.instructions));
}

platform::Status read_json(const json::Value& v, UiCompiledBatchStep& out) {
  // accountIndexes holds 16-bit numbers and innerSignerIndexes 8-bit ones, so 300 fits the first
  // list but not the second.
  return detail::read_record_in(
      kBuffered, v, "UiCompiledBatchStep", json::field("source", out.source), json::field("header", out.header),
      json::field("computeUnitLimit", out.compute_unit_limit), json::field("recentBlockhash", out.recent_blockhash),
      json::field("accountIndexes", out.account_indexes), json::field("innerSignerIndexes", out.inner_signer_indexes),
      json::field("instructions", out.instructions));
}

platform::Status read_json(const json::Value& v, UiParsedBatchedTransactionMessages& out) {
  return detail::read_record_in(
      kBuffered, v, "UiParsedBatchedTransactionMessages", json::field("recentBlockhash", out.recent_blockhash),
      json::field("computeUnitPrice", out.compute_unit_price), json::field("batchSigners", out.batch_signers),
      json::field("accountKeys", out.account_keys), json::field("steps", out.steps));
}

platform::Status read_json(const json::Value& v, UiRawBatchedTransactionMessages& out) {
  return detail::read_record_in(kBuffered, v, "UiRawBatchedTransactionMessages", json::field("header", out.header),
                                json::field("recentBlockhash", out.recent_blockhash),
                                json::field("computeUnitPrice", out.compute_unit_price),
                                json::field("batchSignerIndexes", out.batch_signer_indexes),
                                json::field("accountKeys", out.account_keys), json::field("steps", out.steps));
}

platform::Status read_json(const json::Value& v, UiMessage& out) {
  // Parsed is tried before raw and unknown keys are skipped, so a legacy object with an empty
  // accountKeys list can read as parsed even when it has a "header". The batched pair also differs
  // in a required key, batchSigners against batchSignerIndexes, so empty lists do not blur it.
  if (try_alternative<UiParsedLegacyMessage>(v, out) || try_alternative<UiRawLegacyMessage>(v, out) ||
      try_alternative<UiParsedBatchedTransactionMessages>(v, out) ||
      try_alternative<UiRawBatchedTransactionMessages>(v, out)) {
    return {};
  }
  return json::untagged_mismatch(v, "UiMessage");
}

platform::Status read_json(const json::Value& v, UiTransaction& out) {
  return detail::read_record_in(kBuffered, v, "UiTransaction", json::field("signatures", out.signatures),
                                json::field("message", out.message));
}

platform::Status read_json(const json::Value& v, UiAccountsList& out) {
  return detail::read_record_in(kBuffered, v, "UiAccountsList", json::field("signatures", out.signatures),
                                json::field("accountKeys", out.account_keys));
}

platform::Status read_json(const json::Value& v, EncodedTransaction& out) {
  if (v.is_string()) {
    out.value = EncodedTransaction::LegacyBinary{v.as_string()};
    return {};
  }
  // Both records tried below have two fields and accept arrays, so a two-element array could be
  // meant for them. The first element tells: in [["sig"], {..}] it is a list, not text, so the
  // pair fails and the records get their turn.
  if (EncodedTransaction::Binary binary; read_binary_pair(v, binary)) {
    out.value = std::move(binary);
    return {};
  }
  // UiTransaction needs a readable "message", so an object with just "signatures" and
  // "accountKeys" fails there and reads as UiAccountsList.
  if (try_alternative<UiTransaction>(v, out) || try_alternative<UiAccountsList>(v, out)) return {};
  return json::untagged_mismatch(v, "EncodedTransaction");
}

}  // namespace transaction_status_client_types
