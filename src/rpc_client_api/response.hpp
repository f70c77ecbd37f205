#pragma once
// The envelope of the Quorix RPC answers that carry a slot context, and the
// simulation result of a failed preflight. Only read, never written.
//
// Every reader takes the generic value the transport built and reads a record
// from an object by exact keys (unknown keys skipped whatever their value;
// then the first absent required key, in table order, fails with "missing
// field `{}`") or from an array of exactly one value per member; any other
// kind fails with "invalid type: {}, expected struct {Name}". The first
// failure ends the read.
//
//   Response<T>            context (required), value (required; for
//                          T = optional<UiAccount> an absent key is no account)
//   RpcResponseContext     slot (u64), apiVersion (optional semantic version)
//   RpcBlockhash           blockhash (text, unchecked), lastValidBlockHeight (u64)
//   RpcSimulateTransactionResult  err, logs, accounts, unitsConsumed,
//                          returnData, innerInstructions, replacementBlockhash
//                          (all optional)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "rpc_client_api/semver.hpp"
#include "sdk/transaction_error.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"
#include "transaction_status_client_types/status_details.hpp"

namespace rpc_client_api {

using RpcApiVersion = SemVer;

struct RpcResponseContext {
  uint64_t slot = 0;
  std::optional<RpcApiVersion> api_version{};

  // `RpcResponseContext { slot: 5, api_version: None }`
  std::string debug() const;
  friend bool operator==(const RpcResponseContext&, const RpcResponseContext&) = default;
};

template <class T>
struct Response {
  RpcResponseContext context{};
  T value{};
};

struct RpcBlockhash {
  std::string blockhash{};
  uint64_t last_valid_block_height = 0;

  std::string debug() const;
  friend bool operator==(const RpcBlockhash&, const RpcBlockhash&) = default;
};

struct RpcSimulateTransactionResult {
  std::optional<sdk::TransactionError> err{};
  std::optional<std::vector<std::string>> logs{};
  // A null entry is a position without an account.
  std::optional<std::vector<std::optional<transaction_status_client_types::account::UiAccount>>> accounts{};
  std::optional<uint64_t> units_consumed{};
  std::optional<transaction_status_client_types::UiTransactionReturnData> return_data{};
  std::optional<std::vector<transaction_status_client_types::UiInnerInstructions>> inner_instructions{};
  std::optional<RpcBlockhash> replacement_blockhash{};

  // `RpcSimulateTransactionResult { err: None, logs: Some(["a"]), ... }`, the
  // seven members in order.
  std::string debug() const;
};

// A JSON string holding a semantic version; else "a string" / the parser's
// message.
platform::Status read_json(const platform::json::Value& v, SemVer& out);
platform::Status read_json(const platform::json::Value& v, RpcResponseContext& out);
platform::Status read_json(const platform::json::Value& v, RpcBlockhash& out);
platform::Status read_json(const platform::json::Value& v, RpcSimulateTransactionResult& out);

template <class T>
platform::Status read_json(const platform::json::Value& v, Response<T>& out) {
  return platform::json::read_record(v, "Response", platform::json::field("context", out.context),
                                     platform::json::field("value", out.value));
}

}  // namespace rpc_client_api
