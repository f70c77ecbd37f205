#include "transaction_status_client_types/status_details.hpp"

#include <array>
#include <string_view>

#include "platform/core/debug.hpp"
#include "platform/json/read.hpp"

namespace transaction_status_client_types {

namespace json = platform::json;
namespace dbg = platform::debug;

namespace {

constexpr std::array<std::string_view, 4> kRewardTypeNames = {"Fee", "Rent", "Staking", "Voting"};
constexpr std::array<std::string_view, 1> kReturnDataEncodingNames = {"base64"};

platform::Status read_option_text(const json::Value& v, OptionSerializer<std::string>& out) {
  return out.read(v, [](const json::Value& x, std::string& s) { return json::read_json(x, s); });
}

// The [text, encoding] pair of a return data.
platform::Status read_return_data_pair(const json::Value& v, UiTransactionReturnData& out, ReadSetting setting) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!v.is_array()) return json::invalid_type(v, kExpected);
  const json::Array& a = v.as_array();
  if (a.empty()) return json::invalid_length(v, 0, kExpected);
  if (auto st = json::read_json(a[0], out.data); !st) return st;
  if (a.size() < 2) return json::invalid_length(v, 1, kExpected);
  if (auto st = read_json(a[1], out.encoding); !st) return st;
  if (a.size() > 2) {
    return json::invalid_length(
        v, a.size(), setting == ReadSetting::buffered ? "2 elements in sequence" : "fewer elements in array");
  }
  return {};
}

}  // namespace

std::string debug(RewardType t) { return std::string(kRewardTypeNames[static_cast<size_t>(t)]); }

platform::Status read_json(const json::Value& v, RewardType& out) {
  auto index = json::read_unit_variant(v, kRewardTypeNames);
  if (!index) return std::move(index).error();
  out = static_cast<RewardType>(*index);
  return {};
}

platform::Status read_json(const json::Value& v, UiReturnDataEncoding& out) {
  auto index = json::read_unit_variant(v, kReturnDataEncodingNames);
  if (!index) return std::move(index).error();
  out = static_cast<UiReturnDataEncoding>(*index);
  return {};
}

platform::Status read_json(const json::Value& v, UiTransactionTokenBalance& out) {
  return detail::read_record_in(ReadSetting::buffered, v, "UiTransactionTokenBalance",
                                json::field("accountIndex", out.account_index), json::field("mint", out.mint),
                                json::field("uiTokenAmount", out.ui_token_amount,
                                            [](const json::Value& x, account::UiTokenAmount& t) {
                                              return account::read_json(x, t, ReadSetting::buffered);
                                            }),
                                json::field_default("owner", out.owner, read_option_text),
                                json::field_default("programId", out.program_id, read_option_text));
}

platform::Status read_json(const json::Value& v, Reward& out) {
  return detail::read_record_in(ReadSetting::buffered, v, "Reward", json::field("pubkey", out.pubkey),
                                json::field("lamports", out.lamports), json::field("postBalance", out.post_balance),
                                json::field("rewardType", out.reward_type), json::field("commission", out.commission));
}

platform::Status read_json(const json::Value& v, UiInnerInstructions& out, ReadSetting setting) {
  return detail::read_record_in(setting, v, "UiInnerInstructions", json::field("index", out.index),
                                json::field("instructions", out.instructions));
}

platform::Status read_json(const json::Value& v, UiTransactionReturnData& out, ReadSetting setting) {
  return detail::read_record_in(setting, v, "UiTransactionReturnData", json::field("programId", out.program_id),
                                json::field("data", out, [setting](const json::Value& x, UiTransactionReturnData& r) {
                                  return read_return_data_pair(x, r, setting);
                                }));
}

std::string UiTransactionTokenBalance::debug() const {
  auto text = [](const std::string& s) { return dbg::quote(s); };
  return dbg::Struct("UiTransactionTokenBalance")
      .field("account_index", std::to_string(account_index))
      .field("mint", dbg::quote(mint))
      .field("ui_token_amount", ui_token_amount.debug())
      .field("owner", owner.debug(text))
      .field("program_id", program_id.debug(text))
      .finish();
}

std::string Reward::debug() const {
  return dbg::Struct("Reward")
      .field("pubkey", dbg::quote(pubkey))
      .field("lamports", std::to_string(lamports))
      .field("post_balance", std::to_string(post_balance))
      .field("reward_type", reward_type ? dbg::some(transaction_status_client_types::debug(*reward_type)) : dbg::none())
      .field("commission", commission ? dbg::some(std::to_string(*commission)) : dbg::none())
      .finish();
}

std::string UiInnerInstructions::debug() const {
  return dbg::Struct("UiInnerInstructions")
      .field("index", std::to_string(index))
      .field("instructions", detail::debug_list(instructions, [](const UiInstruction& i) { return i.debug(); }))
      .finish();
}

std::string UiTransactionReturnData::debug() const {
  return dbg::Struct("UiTransactionReturnData")
      .field("program_id", dbg::quote(program_id))
      .field("data", "(" + dbg::quote(data) + ", Base64)")
      .finish();
}

}  // namespace transaction_status_client_types
