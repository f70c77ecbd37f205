#pragma once
// The detail records of a transaction-status answer: token balances,
// rewards, inner instructions and return data. Texts are kept as received
// (no address or base64 is decoded).
//
// Each record reads from an object by key (unknown keys skipped, the first
// missing required key failing with "missing field `{}`") or from an array of
// its values in key order, where only trailing members whose default is an
// OptionSerializer state may be left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"
#include "transaction_status_client_types/instruction.hpp"
#include "transaction_status_client_types/option_serializer.hpp"
#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types {

// The token balance of one account of the transaction. "owner" and
// "programId" absent give Skip, null gives None.
struct UiTransactionTokenBalance {
  uint8_t account_index = 0;
  std::string mint;
  account::UiTokenAmount ui_token_amount;
  OptionSerializer<std::string> owner = OptionSerializer<std::string>::skip();
  OptionSerializer<std::string> program_id = OptionSerializer<std::string>::skip();

  std::string debug() const;
  friend bool operator==(const UiTransactionTokenBalance&, const UiTransactionTokenBalance&) = default;
};

enum class RewardType : uint8_t { Fee = 0, Rent = 1, Staking = 2, Voting = 3 };
// The variant name, which is also its JSON name.
std::string debug(RewardType t);

// One reward paid to an account. The array form takes exactly five values.
struct Reward {
  std::string pubkey;
  int64_t lamports = 0;
  uint64_t post_balance = 0;
  std::optional<RewardType> reward_type;  // absent or null: none
  std::optional<uint8_t> commission;      // absent or null: none

  std::string debug() const;
  friend bool operator==(const Reward&, const Reward&) = default;
};

// The instructions invoked while instruction `index` ran.
struct UiInnerInstructions {
  uint8_t index = 0;
  std::vector<UiInstruction> instructions;

  std::string debug() const;
  friend bool operator==(const UiInnerInstructions&, const UiInnerInstructions&) = default;
};

enum class UiReturnDataEncoding : uint8_t { Base64 = 0 };

// Data a program returned; `data` is the [text, encoding] pair, the text
// kept undecoded.
struct UiTransactionReturnData {
  std::string program_id;
  std::string data;
  UiReturnDataEncoding encoding = UiReturnDataEncoding::Base64;

  // `UiTransactionReturnData { program_id: "..", data: ("..", Base64) }`
  std::string debug() const;
  friend bool operator==(const UiTransactionReturnData&, const UiTransactionReturnData&) = default;
};

platform::Status read_json(const platform::json::Value& v, RewardType& out);
platform::Status read_json(const platform::json::Value& v, UiReturnDataEncoding& out);
// Token balances and rewards are read inside a status meta (buffered).
platform::Status read_json(const platform::json::Value& v, UiTransactionTokenBalance& out);
platform::Status read_json(const platform::json::Value& v, Reward& out);
// Also read by the simulation result of a failed preflight, which is the
// generic setting (the default); the status meta reads them buffered.
platform::Status read_json(const platform::json::Value& v, UiInnerInstructions& out,
                           ReadSetting setting = ReadSetting::generic);
platform::Status read_json(const platform::json::Value& v, UiTransactionReturnData& out,
                           ReadSetting setting = ReadSetting::generic);

}  // namespace transaction_status_client_types
