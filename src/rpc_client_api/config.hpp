#pragma once
// The request configurations that RpcClient sends as the last element of a
// params array, and the enumerations inside them. They are only written,
// never read. Each becomes a JSON object whose keys keep the order below,
// which is part of the wire form:
//
//   RpcAccountInfoConfig     {"encoding", "dataSlice", ["commitment"], "minContextSlot"}
//   RpcTransactionConfig     {"encoding", ["commitment"], "maxSupportedTransactionVersion"}
//   RpcSendTransactionConfig {"skipPreflight", "preflightCommitment", "encoding",
//                             "maxRetries", "minContextSlot"}
//
// An absent optional is written as null under its key, except the commitment
// of the account and transaction configs: it is merged into the object
// ("commitment": level) when present and leaves no key when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"

namespace rpc_client_api {

enum class CommitmentLevel : uint8_t { Processed = 0, Confirmed = 1, Finalized = 2 };
// "processed", "confirmed", "finalized".
std::string_view json_name(CommitmentLevel level);
std::string debug(CommitmentLevel level);  // the variant name

struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;

  static constexpr CommitmentConfig processed() { return {CommitmentLevel::Processed}; }
  static constexpr CommitmentConfig confirmed() { return {CommitmentLevel::Confirmed}; }
  static constexpr CommitmentConfig finalized() { return {CommitmentLevel::Finalized}; }
  friend bool operator==(const CommitmentConfig&, const CommitmentConfig&) = default;
};

enum class UiTransactionEncoding : uint8_t { Binary = 0, Base64 = 1, Base58 = 2, Json = 3, JsonParsed = 4 };
// "binary", "base64", "base58", "json", "jsonParsed": JSON and display text.
std::string_view json_name(UiTransactionEncoding encoding);
inline std::string display(UiTransactionEncoding encoding) { return std::string(json_name(encoding)); }

struct UiDataSliceConfig {
  uint64_t offset = 0;
  uint64_t length = 0;
};

using transaction_status_client_types::account::UiAccountEncoding;

struct RpcAccountInfoConfig {
  std::optional<UiAccountEncoding> encoding{};
  std::optional<UiDataSliceConfig> data_slice{};
  std::optional<CommitmentConfig> commitment{};
  std::optional<uint64_t> min_context_slot{};
};

struct RpcTransactionConfig {
  std::optional<UiTransactionEncoding> encoding{};
  std::optional<CommitmentConfig> commitment{};
  std::optional<uint8_t> max_supported_transaction_version{};
};

struct RpcSendTransactionConfig {
  bool skip_preflight = false;
  std::optional<CommitmentLevel> preflight_commitment{};
  std::optional<UiTransactionEncoding> encoding{};
  std::optional<uint64_t> max_retries{};
  std::optional<uint64_t> min_context_slot{};
};

// The JSON values, as described above. Writing cannot fail.
platform::json::Value to_value(CommitmentLevel level);
platform::json::Value to_value(const CommitmentConfig& config);
platform::json::Value to_value(UiTransactionEncoding encoding);
platform::json::Value to_value(const UiDataSliceConfig& slice);
platform::json::Value to_value(const RpcAccountInfoConfig& config);
platform::json::Value to_value(const RpcTransactionConfig& config);
platform::json::Value to_value(const RpcSendTransactionConfig& config);

}  // namespace rpc_client_api
