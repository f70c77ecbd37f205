/*
 * Reads the JSON answer for a confirmed transaction into typed records, stopping at the first
 * error. The outermost reader walks the members itself in two passes: slot and block time are read
 * at once, while the transaction part is set aside and read afterwards through read_part_member().
 * That leads on to the readers for status metadata, version and batch reference. Small adapters
 * near the top fix the buffered setting or pick one overload, so that field descriptions can take
 * them as callables.
 */
#include "transaction_status_client_types/confirmed_transaction.hpp"

#include <array>
#include <string_view>

#include "platform/json/read.hpp"
#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types {

namespace json = platform::json;

namespace {

constexpr auto kBuffered = ReadSetting::buffered;
// The order matters: the TransactionResult reader takes index 0 as success and the other index as
// an error.
constexpr std::array<std::string_view, 2> kResultNames = {"Ok", "Err"};
constexpr std::array<std::string_view, 1> kLegacyName = {"legacy"};
constexpr std::string_view kConfirmedName = "EncodedConfirmedTransactionWithStatusMeta";

// The setting is passed explicitly because the two-argument overload means generic, which does not
// accept the [n] form of an `account_index`.
platform::Status read_transaction_error(const json::Value& v, sdk::TransactionError& out) {
  return sdk::read_json(v, out, sdk::JsonSetting::buffered);
}

platform::Status read_optional_transaction_error(const json::Value& v, std::optional<sdk::TransactionError>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reading into a local first means a failed read leaves `out` as it was.
  sdk::TransactionError e;
  if (auto st = read_transaction_error(v, e); !st) return st;
  out = std::move(e);
  return {};
}

// An OptionSerializer of a list whose elements `reader` reads.
template <class T, class R>
auto option_list(R reader) {
  // `reader` is captured by value because the returned callable outlives this call. T must be
  // named by the caller, since only the returned callable's parameters mention it.
  return [reader](const json::Value& v, OptionSerializer<std::vector<T>>& out) {
    return out.read(
        v, [&reader](const json::Value& x, std::vector<T>& list) { return detail::read_list(x, list, reader); });
  };
}

// Gives one overload of read_json a name of its own, so that it can be handed to option_list();
// the bare overloaded name could not be deduced there.
template <class T>
platform::Status read_plain(const json::Value& v, T& out) {
  return read_json(v, out);
}

platform::Status read_inner_instructions(const json::Value& v, UiInnerInstructions& out) {
  return read_json(v, out, kBuffered);
}

platform::Status read_text(const json::Value& v, std::string& out) { return json::read_json(v, out); }

platform::Status read_return_data(const json::Value& v, OptionSerializer<UiTransactionReturnData>& out) {
  return out.read(v, [](const json::Value& x, UiTransactionReturnData& r) { return read_json(x, r, kBuffered); });
}

// The members of the transaction part, in declaration order.
enum class PartKey : unsigned char { transaction, meta, version, batch_step_metas, batch_step_reference };
// Must stay in the order of PartKey, because a position found here is cast straight to that enum.
constexpr std::array<std::string_view, 5> kPartKeys = {"transaction", "meta", "version", "batchStepMetas",
                                                       "batchStepReference"};

platform::Status read_part_member(PartKey key, const json::Value& v, EncodedTransactionWithStatusMeta& out) {
  switch (key) {
    case PartKey::transaction: return read_json(v, out.transaction);
    case PartKey::meta: return json::read_json(v, out.meta);
    case PartKey::version: return json::read_json(v, out.version);
    case PartKey::batch_step_metas: return json::read_json(v, out.batch_step_metas);
    case PartKey::batch_step_reference: return json::read_json(v, out.batch_step_reference);
  }
  return {};
}

}  // namespace

// Success is an empty `err`: {"Ok": null} clears it, and any other content under "Ok" is a type
// error. {"Err": {"DuplicateInstruction": 3}} stores that kind with index 3.
platform::Status read_json(const json::Value& v, TransactionResult& out) {
  auto variant = json::read_variant(v, kResultNames);
  if (!variant) return std::move(variant).error();
  auto content = variant->newtype();
  if (!content) return std::move(content).error();
  const json::Value& c = **content;
  if (variant->index == 0) {
    if (!c.is_null()) return json::invalid_type(c, "unit");
    out.err.reset();
    return {};
  }
  sdk::TransactionError e;
  if (auto st = read_transaction_error(c, e); !st) return st;
  out.err = std::move(e);
  return {};
}

// The order of the fields counts as well as their names, since a record may also arrive as an
// array read by position. `err` and `status` are read independently and not compared here.
platform::Status read_json(const json::Value& v, UiTransactionStatusMeta& out) {
  return detail::read_record_in(
      kBuffered, v, "UiTransactionStatusMeta", json::field("err", out.err, read_optional_transaction_error),
      json::field("status", out.status), json::field("fee", out.fee), json::field("preBalances", out.pre_balances),
      json::field("postBalances", out.post_balances),
      json::field_default("innerInstructions", out.inner_instructions,
                          option_list<UiInnerInstructions>(read_inner_instructions)),
      json::field_default("logMessages", out.log_messages, option_list<std::string>(read_text)),
      json::field_default("preTokenBalances", out.pre_token_balances,
                          option_list<UiTransactionTokenBalance>(read_plain<UiTransactionTokenBalance>)),
      json::field_default("postTokenBalances", out.post_token_balances,
                          option_list<UiTransactionTokenBalance>(read_plain<UiTransactionTokenBalance>)),
      json::field_default("rewards", out.rewards, option_list<Reward>(read_plain<Reward>)),
      json::field_default("returnData", out.return_data, read_return_data),
      json::field("computeUnitsConsumed", out.compute_units_consumed));
}

// Tries the name first, then a small number: "legacy" gives the legacy version and 0 gives
// numbered(0). The errors of both attempts are dropped, so a value that fits neither reports only
// the general mismatch.
platform::Status read_json(const json::Value& v, TransactionVersion& out) {
  if (json::read_unit_variant(v, kLegacyName)) {
    out = TransactionVersion::legacy();
    return {};
  }
  if (uint8_t n = 0; json::read_json(v, n)) {
    out = TransactionVersion::numbered(n);
    return {};
  }
  return json::untagged_mismatch(v, "TransactionVersion");
}

platform::Status read_json(const json::Value& v, EncodedBatchStepReference& out) {
  return detail::read_record_in(kBuffered, v, "EncodedBatchStepReference",
                                json::field("batchTransactionSignature", out.batch_transaction_signature),
                                json::field("batchStepIndex", out.batch_step_index));
}

// Only an object is accepted here, with no array form, and unknown keys are skipped.
platform::Status read_json(const json::Value& v, EncodedConfirmedTransactionWithStatusMeta& out) {
  if (!v.is_object()) return json::invalid_type(v, "struct " + std::string(kConfirmedName));

  // First pass: the answer's own members; the transaction part's are set
  // aside in the order met and read once "slot" is known to be there. A
  // repeated part key fails when the second pass reaches it.
  struct SetAside {
    PartKey key;
    // Points into `v`, which must stay unchanged until the second pass is done.
    const json::Member* member;
  };
  // One slot per known key is enough, because `seen` lets each key in only once.
  std::array<SetAside, kPartKeys.size()> aside{};
  std::size_t aside_count = 0;
  // Once this is set, no further part members are collected, though slot and blockTime are still
  // checked. For transaction, meta, transaction, version, the first two are set aside and version
  // is ignored; an error inside those two is reported before the duplicate.
  const json::Member* repeated = nullptr;
  std::array<bool, kPartKeys.size()> seen{};
  bool seen_slot = false;
  bool seen_block_time = false;
  // An answer without "blockTime" is accepted, so a value left from an earlier use of `out` has to
  // be cleared.
  out.block_time.reset();
  for (const json::Member& m : v.as_object()) {
    if (m.key == "slot") {
      if (seen_slot) return json::duplicate_field(m, "slot");
      seen_slot = true;
      if (auto st = json::read_json(m.value, out.slot); !st) return st;
    } else if (m.key == "blockTime") {
      if (seen_block_time) return json::duplicate_field(m, "blockTime");
      seen_block_time = true;
      if (auto st = json::read_json(m.value, out.block_time); !st) return st;
    } else if (repeated == nullptr) {
      for (std::size_t k = 0; k < kPartKeys.size(); ++k) {
        if (m.key != kPartKeys[k]) continue;
        if (seen[k]) {
          repeated = &m;
        } else {
          seen[k] = true;
          aside[aside_count++] = SetAside{static_cast<PartKey>(k), &m};
        }
        break;
      }
    }
  }
  if (!seen_slot) return json::missing_field(v, "slot");

  // Second pass: the transaction part, as a buffered value.
  EncodedTransactionWithStatusMeta part;
  for (std::size_t i = 0; i < aside_count; ++i) {
    if (auto st = read_part_member(aside[i].key, aside[i].member->value, part); !st) return st;
  }
  if (repeated != nullptr) return json::duplicate_field(*repeated, repeated->key);
  // Of the part's five keys only this one is required; the others keep the defaults of `part`.
  if (!seen[static_cast<std::size_t>(PartKey::transaction)]) return json::missing_field(v, "transaction");
  // The part is stored only after all checks pass, but slot and block_time may already have
  // changed when an error is returned.
  out.transaction = std::move(part);
  return {};
}

}  // namespace transaction_status_client_types
