#pragma once
// The answer of getTransaction: one confirmed transaction with its status
// meta, batched transactions included. Only read, never written.
//
// The answer object holds "slot" and "blockTime" beside the keys of the
// transaction part ("transaction", "meta", "version", "batchStepMetas",
// "batchStepReference"), all at the top level. "slot" is checked before any
// of the transaction part is read, so an answer lacking both "slot" and
// "transaction" names `slot`. The transaction part and everything in it is
// read as a buffered value (see reading.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"
#include "sdk/transaction_error.hpp"
#include "transaction_status_client_types/encoded_transaction.hpp"
#include "transaction_status_client_types/option_serializer.hpp"
#include "transaction_status_client_types/status_details.hpp"

namespace transaction_status_client_types {

// The outcome of a transaction: {"Ok": null} or {"Err": TransactionError}.
struct TransactionResult {
  std::optional<sdk::TransactionError> err;  // none: success
  bool is_ok() const { return !err.has_value(); }
  friend bool operator==(const TransactionResult&, const TransactionResult&) = default;
};

// Twelve keys; "status", "fee", "preBalances", "postBalances" and
// "computeUnitsConsumed" are required, the OptionSerializer members give
// None when absent or null except "returnData" (absent: Skip). The array
// form needs all twelve values.
struct UiTransactionStatusMeta {
  std::optional<sdk::TransactionError> err;
  TransactionResult status;
  uint64_t fee = 0;
  std::vector<uint64_t> pre_balances;
  std::vector<uint64_t> post_balances;
  OptionSerializer<std::vector<UiInnerInstructions>> inner_instructions;
  OptionSerializer<std::vector<std::string>> log_messages;
  OptionSerializer<std::vector<UiTransactionTokenBalance>> pre_token_balances;
  OptionSerializer<std::vector<UiTransactionTokenBalance>> post_token_balances;
  OptionSerializer<std::vector<Reward>> rewards;
  OptionSerializer<UiTransactionReturnData> return_data = OptionSerializer<UiTransactionReturnData>::skip();
  uint64_t compute_units_consumed = 0;
  friend bool operator==(const UiTransactionStatusMeta&, const UiTransactionStatusMeta&) = default;
};

// "legacy" or a version number 0 to 255; anything else fails with "data did
// not match any variant of untagged enum TransactionVersion".
struct TransactionVersion {
  std::optional<uint8_t> number;  // none: Legacy
  bool is_legacy() const { return !number.has_value(); }
  static TransactionVersion legacy() { return {}; }
  static TransactionVersion numbered(uint8_t n) { return TransactionVersion{n}; }
  friend bool operator==(const TransactionVersion&, const TransactionVersion&) = default;
};

// The batched transaction a step belongs to, and the step's place in it.
struct EncodedBatchStepReference {
  std::string batch_transaction_signature;  // text, unchecked
  uint32_t batch_step_index = 0;
  friend bool operator==(const EncodedBatchStepReference&, const EncodedBatchStepReference&) = default;
};

struct EncodedTransactionWithStatusMeta {
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;                           // absent or null: none
  std::optional<TransactionVersion> version;                             // absent or null: none
  std::optional<std::vector<UiTransactionStatusMeta>> batch_step_metas;  // one per step
  std::optional<EncodedBatchStepReference> batch_step_reference;
  friend bool operator==(const EncodedTransactionWithStatusMeta&, const EncodedTransactionWithStatusMeta&) = default;
};

struct EncodedConfirmedTransactionWithStatusMeta {
  uint64_t slot = 0;
  EncodedTransactionWithStatusMeta transaction;
  std::optional<int64_t> block_time;  // absent or null: none
  friend bool operator==(const EncodedConfirmedTransactionWithStatusMeta&,
                         const EncodedConfirmedTransactionWithStatusMeta&) = default;
};

platform::Status read_json(const platform::json::Value& v, TransactionResult& out);
platform::Status read_json(const platform::json::Value& v, UiTransactionStatusMeta& out);
platform::Status read_json(const platform::json::Value& v, TransactionVersion& out);
platform::Status read_json(const platform::json::Value& v, EncodedBatchStepReference& out);
// The object only: anything else (null included) fails with "invalid type:
// {found}, expected struct EncodedConfirmedTransactionWithStatusMeta".
platform::Status read_json(const platform::json::Value& v, EncodedConfirmedTransactionWithStatusMeta& out);

}  // namespace transaction_status_client_types
