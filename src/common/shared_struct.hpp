#pragma once
// The values that cross the worker's boundaries: the request message read from
// and written back to the request queue, the completion records handed to the
// Quorix network client, and the request-processing error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/transaction_execution_struct.hpp"
#include "cross_chain_primitives/chain.hpp"
#include "cross_chain_primitives/u256.hpp"
#include "platform/core/result.hpp"
#include "sdk/pubkey.hpp"

namespace platform::json {
class Value;
}

namespace common {

namespace shared_struct {

// Why processing a request failed. No cause; it travels inside
// platform::Error with its display text as message and itself as payload.
enum class Error : uint8_t {
  TransactionNotFound,
  TransactionFailedToDecode,
  TransactionFailed,
  NoInstructionsFound,
  NoTransactionFound,
  NoTargetTokenFound,
  NoEventsFound,
  NoLastEventFound,
  NoParsedData,
  NotASwapEvent,
  NoReceiptFound,
  NoOutputAmountFound,
  NoSwapEventFound,
};

std::string_view display(Error e);  // "Transaction not found", ...
std::string_view debug(Error e);    // the member name
platform::Error to_error(Error e);

}  // namespace shared_struct

// One work item of the request queue. Declaration order is the JSON key order
// of the writer and the element order of the array form the reader accepts.
struct PollerMessage {
  std::string transaction_hash;
  std::optional<std::string> quorix_transaction_hash;
  TransactionExecutionRequestType type = TransactionExecutionRequestType::Swap;
  std::string request_account_address;
  std::vector<uint8_t> request_account_data;
  uint32_t retry_count = 0;
  int64_t absolute_start_time_ms = 0;

  // Reads one JSON value: an object (keys in any order, each at most once,
  // unknown keys skipped, `quorix_transaction_hash` optional or null) or an
  // array of the seven values in order. `type` is the member name or
  // {"Name": null}. Whitespace around the value is allowed, anything else
  // after it is not. On failure the error's message is
  // "<reason> at line L column C" and its payload a platform::json::ParseError,
  // whose debug() is the `Error("<reason>", line: L, column: C)` form.
  // Integers are range-checked (retry_count u32, absolute_start_time_ms i64,
  // each byte u8); a fraction or exponent is refused.
  static platform::Result<PollerMessage> from_json(std::string_view text);

  // Compact JSON: the seven keys in order, absent hash as null, `type` as its
  // member name, bytes as an array of decimal numbers, minimal escapes.
  std::string to_json() const;

  friend bool operator==(const PollerMessage&, const PollerMessage&) = default;
};

// The record reader behind from_json, for callers that hold a parsed value.
platform::Status read_json(const platform::json::Value& v, PollerMessage& out);

// Completion records: partly filled by the chain logic, completed from the
// request account, then submitted. Debug text: `Name { field: value, ... }`
// with texts quoted, keys in base58, chain ids by name, U256 as U256([l, h]).

struct CompleteSwap {
  cross_chain_primitives::ChainId chain_id = cross_chain_primitives::ChainId::Solana;
  std::string transaction_hash;
  std::string swap_request_id;
  sdk::Pubkey user;
  std::string input_mint;
  std::string output_mint;
  cross_chain_primitives::U256 output_amount;

  std::string debug() const;
  friend bool operator==(const CompleteSwap&, const CompleteSwap&) = default;
};

struct CompleteWithdrawal {
  cross_chain_primitives::ChainId chain_id = cross_chain_primitives::ChainId::Solana;
  std::string transaction_hash;
  sdk::Pubkey user;
  std::string withdrawal_request_id;
  std::string origin_mint;

  std::string debug() const;
  friend bool operator==(const CompleteWithdrawal&, const CompleteWithdrawal&) = default;
};

struct CompleteClaim {
  cross_chain_primitives::ChainId chain_id = cross_chain_primitives::ChainId::Solana;
  std::string transaction_hash;
  sdk::Pubkey request_account_address;

  std::string debug() const;
  friend bool operator==(const CompleteClaim&, const CompleteClaim&) = default;
};

struct CompleteSweep {
  cross_chain_primitives::ChainId chain_id = cross_chain_primitives::ChainId::Solana;
  std::string transaction_hash;
  sdk::Pubkey deposit_request_pda;

  std::string debug() const;
  friend bool operator==(const CompleteSweep&, const CompleteSweep&) = default;
};

// One of the four records; the member order follows the request types.
// Debug text: `CompleteSwap(CompleteSwap { ... })` and so on.
class CompleteData {
 public:
  using Variant = std::variant<CompleteSwap, CompleteWithdrawal, CompleteClaim, CompleteSweep>;

  CompleteData(CompleteSwap r) : value_(std::move(r)) {}
  CompleteData(CompleteWithdrawal r) : value_(std::move(r)) {}
  CompleteData(CompleteClaim r) : value_(std::move(r)) {}
  CompleteData(CompleteSweep r) : value_(std::move(r)) {}

  // Same ordinals as TransactionExecutionRequestType.
  TransactionExecutionRequestType kind() const { return static_cast<TransactionExecutionRequestType>(value_.index()); }
  // Every member has one; it names the request in log and error texts.
  const std::string& transaction_hash() const;
  cross_chain_primitives::ChainId chain_id() const;

  CompleteSwap* as_swap() { return std::get_if<CompleteSwap>(&value_); }
  const CompleteSwap* as_swap() const { return std::get_if<CompleteSwap>(&value_); }
  CompleteWithdrawal* as_withdrawal() { return std::get_if<CompleteWithdrawal>(&value_); }
  const CompleteWithdrawal* as_withdrawal() const { return std::get_if<CompleteWithdrawal>(&value_); }
  CompleteClaim* as_claim() { return std::get_if<CompleteClaim>(&value_); }
  const CompleteClaim* as_claim() const { return std::get_if<CompleteClaim>(&value_); }
  CompleteSweep* as_sweep() { return std::get_if<CompleteSweep>(&value_); }
  const CompleteSweep* as_sweep() const { return std::get_if<CompleteSweep>(&value_); }

  Variant& variant() { return value_; }
  const Variant& variant() const { return value_; }

  std::string debug() const;
  friend bool operator==(const CompleteData&, const CompleteData&) = default;

 private:
  Variant value_;
};

}  // namespace common
