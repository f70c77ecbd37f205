// JSON readers of the error enumerations and the message headers.

#include "platform/json/read.hpp"
#include "sdk/instruction_error.hpp"
#include "sdk/message.hpp"
#include "sdk/transaction_error.hpp"

namespace sdk {

namespace json = platform::json;

namespace {

// Content of a variant without data: null, or {} in the buffered setting.
platform::Status unit_content(const json::Variant& var, JsonSetting setting) {
  // Just the empty object is let through here; an object with members falls to the usual unit
  // check below, as does `{}` in other settings.
  if (setting == JsonSetting::buffered && var.content && var.content->is_object() && var.content->size() == 0) {
    return {};
  }
  return var.unit();
}

std::string struct_variant_name(TransactionError::Kind kind) {
  return "struct variant TransactionError::" + std::string(TransactionError::name(kind));
}

// Reads the content [index, inner error]. Elements are checked in order and the surplus count
// last, so a bad first element is reported ahead of a wrong length. `out` is assigned after all
// checks, so a failed read leaves it unchanged.
platform::Status read_instruction_pair(const json::Variant& var, JsonSetting setting, TransactionError& out) {
  auto content = var.tuple();
  if (!content) return std::move(content).error();
  const json::Value& c = **content;
  const json::Array& a = c.as_array();
  constexpr std::string_view kName = "tuple variant TransactionError::InstructionError";
  const std::string with_two = std::string(kName) + " with 2 elements";
  // An empty array gets its own wording per setting: a type mismatch in the generic one, a length
  // of 0 in the others. The check also has to come before `a[0]` is touched.
  if (a.empty()) {
    if (setting == JsonSetting::generic) return json::invalid_type(c, "unit value", kName);
    return json::invalid_length(c, 0, with_two);
  }
  uint8_t index = 0;
  if (auto st = json::read_json(a[0], index); !st) return st;
  // The index has already been read by now, so [2] fails for its length, but an unreadable single
  // element fails as an element.
  if (a.size() < 2) return json::invalid_length(c, a.size(), with_two);
  InstructionError inner;
  // The setting is passed down, so the inner error accepts the same forms of unit content as the
  // outer one.
  if (auto st = read_json(a[1], inner, setting); !st) return st;
  if (a.size() > 2) {
    return json::invalid_length(c, a.size(),
                                setting == JsonSetting::generic ? "fewer elements in array" : "2 elements in sequence");
  }
  out = TransactionError::instruction_error(index, std::move(inner));
  return {};
}

// Reads the single `account_index` of a struct variant into `out`. The object form is accepted in
// every setting, the array form just in the buffered one, where [3] gives index 3.
platform::Status read_account_index(const json::Variant& var, JsonSetting setting, TransactionError::Kind kind,
                                    uint8_t& out) {
  // A variant given by name alone has no content to look at, so the error is tied to `var.at`
  // instead; the dereference of `content` below relies on this return.
  if (var.content == nullptr) return json::invalid_type(*var.at, "unit variant", "struct variant");
  const json::Value& c = *var.content;
  if (c.is_object()) {
    const std::string name = "TransactionError::" + std::string(TransactionError::name(kind));
    return json::read_record(c, json::Record(name, false), json::field("account_index", out));
  }
  if (c.is_array() && setting == JsonSetting::buffered) {
    const json::Array& a = c.as_array();
    if (a.empty()) return json::invalid_length(c, 0, struct_variant_name(kind) + " with 1 element");
    // The element is read before the surplus check, so on [3, 4] the call fails although `out`
    // already holds 3. The caller passes a local variable and drops it on failure.
    if (auto st = json::read_json(a[0], out); !st) return st;
    if (a.size() > 1) return json::invalid_length(c, a.size(), "1 element in sequence");
    return {};
  }
  // Also reached by an array outside the buffered setting.
  return json::invalid_type(c, "struct variant");
}

}  // namespace

platform::Status read_json(const json::Value& v, InstructionError& out, JsonSetting setting) {
  using K = InstructionError::Kind;
  auto var = json::read_variant(v, InstructionError::names());
  if (!var) return std::move(var).error();
  // The position in `names()` is used directly as the enumerator value, so that table must list
  // the names in the order of `Kind`; a shifted entry would turn one error into another without a
  // failure.
  const auto kind = static_cast<K>(var->index);
  // These two kinds carry data, a 32-bit code and a text; the remaining kinds are treated as units
  // below. A new kind with data needs its own branch here, or its content would be held to the
  // unit rule.
  if (kind == K::Custom || kind == K::BorshIoError) {
    auto content = var->newtype();
    if (!content) return std::move(content).error();
    if (kind == K::Custom) {
      uint32_t code = 0;
      if (auto st = json::read_json(**content, code); !st) return st;
      out = InstructionError::custom(code);
    } else {
      std::string text;
      if (auto st = json::read_json(**content, text); !st) return st;
      out = InstructionError::borsh_io_error(std::move(text));
    }
    return {};
  }
  if (auto st = unit_content(*var, setting); !st) return st;
  out = InstructionError(kind);
  return {};
}

// Picks the content reader by variant: a pair, a bare index, a record with an account index, or
// nothing. As in the `InstructionError` reader, the variant's index is cast to `Kind`, so the name
// table and the enumeration must keep the same order.
platform::Status read_json(const json::Value& v, TransactionError& out, JsonSetting setting) {
  using K = TransactionError::Kind;
  auto var = json::read_variant(v, TransactionError::names());
  if (!var) return std::move(var).error();
  const auto kind = static_cast<K>(var->index);
  switch (kind) {
    case K::InstructionError: return read_instruction_pair(*var, setting, out);
    case K::DuplicateInstruction: {
      auto content = var->newtype();
      if (!content) return std::move(content).error();
      uint8_t index = 0;
      if (auto st = json::read_json(**content, index); !st) return st;
      out = TransactionError::duplicate_instruction(index);
      return {};
    }
    case K::InsufficientFundsForRent:
    // Both kinds have the same content, so they share one reader; `kind` is passed along for the
    // error texts and then selects the factory function.
    case K::ProgramExecutionTemporarilyRestricted: {
      uint8_t index = 0;
      if (auto st = read_account_index(*var, setting, kind, index); !st) return st;
      out = kind == K::InsufficientFundsForRent ? TransactionError::insufficient_funds_for_rent(index)
                                                : TransactionError::program_execution_temporarily_restricted(index);
      return {};
    }
    // Kinds not listed above are taken as having no data, so a new kind with data that is not
    // given a case would land here.
    default: {
      if (auto st = unit_content(*var, setting); !st) return st;
      out = TransactionError(kind);
      return {};
    }
  }
}

platform::Status read_json(const json::Value& v, MessageHeader& out) {
  return json::read_record(v, "MessageHeader", json::field("numRequiredSignatures", out.num_required_signatures),
                           json::field("numReadonlySignedAccounts", out.num_readonly_signed_accounts),
                           json::field("numReadonlyUnsignedAccounts", out.num_readonly_unsigned_accounts));
}

// The first key is `numSignedAccounts`, where the other header has `numRequiredSignatures`; the
// two remaining keys are the same, so the first key is what tells the two JSON forms apart.
platform::Status read_json(const json::Value& v, MessageHeaderLarge& out) {
  return json::read_record(v, "MessageHeaderLarge", json::field("numSignedAccounts", out.num_signed_accounts),
                           json::field("numReadonlySignedAccounts", out.num_readonly_signed_accounts),
                           json::field("numReadonlyUnsignedAccounts", out.num_readonly_unsigned_accounts));
}

}  // namespace sdk
