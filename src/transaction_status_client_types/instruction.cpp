/*
 * Reads one instruction from JSON into its compiled, parsed or partially decoded form, and prints
 * each form as debug text. The choice is nested: UiInstruction tries the compiled record, then
 * hands the same value to UiParsedInstruction, which tries its own two records. The debug methods
 * follow the same nesting outwards in, and label fields by member name, not by JSON key.
 */
#include "transaction_status_client_types/instruction.hpp"

#include "platform/core/debug.hpp"
#include "platform/json/read.hpp"
#include "transaction_status_client_types/reading.hpp"

namespace transaction_status_client_types {

namespace json = platform::json;
namespace dbg = platform::debug;

namespace {

// A height of 2 prints as Some(2), an absent or null one as None.
std::string option_u32(const std::optional<uint32_t>& n) { return n ? dbg::some(std::to_string(*n)) : dbg::none(); }

}  // namespace

platform::Status read_json(const json::Value& v, UiCompiledInstruction& out) {
  return detail::read_record_in(ReadSetting::buffered, v, "UiCompiledInstruction",
                                json::field("programIdIndex", out.program_id_index),
                                json::field("accounts", out.accounts), json::field("data", out.data),
                                json::field("stackHeight", out.stack_height));
}

platform::Status read_json(const json::Value& v, ParsedInstruction& out) {
  // "program" and "parsed" set this record apart from the partially decoded one, which has neither
  // key. In the array form the second value does it: program id text here, a list of accounts
  // there.
  return detail::read_record_in(ReadSetting::buffered, v, "ParsedInstruction", json::field("program", out.program),
                                json::field("programId", out.program_id), json::field("parsed", out.parsed),
                                json::field("stackHeight", out.stack_height));
}

platform::Status read_json(const json::Value& v, UiPartiallyDecodedInstruction& out) {
  return detail::read_record_in(ReadSetting::buffered, v, "UiPartiallyDecodedInstruction",
                                json::field("programId", out.program_id), json::field("accounts", out.accounts),
                                json::field("data", out.data), json::field("stackHeight", out.stack_height));
}

platform::Status read_json(const json::Value& v, UiParsedInstruction& out) {
  // Each attempt fills a fresh record, so a failed one leaves nothing behind.
  if (ParsedInstruction parsed; read_json(v, parsed)) {
    // An object with the keys of both records ends here, and its "accounts" and "data" are skipped
    // as unknown keys.
    out.value = std::move(parsed);
    return {};
  }
  if (UiPartiallyDecodedInstruction partial; read_json(v, partial)) {
    out.value = std::move(partial);
    return {};
  }
  return json::untagged_mismatch(v, "UiParsedInstruction");
}

platform::Status read_json(const json::Value& v, UiInstruction& out) {
  // {"programIdIndex": 2, "accounts": [0, 1], "data": "abc"} is taken here with no stack height.
  // The other two records have no "programIdIndex", so their objects fail this trial and go on to
  // the next.
  if (UiCompiledInstruction compiled; read_json(v, compiled)) {
    out.value = std::move(compiled);
    return {};
  }
  if (UiParsedInstruction parsed; read_json(v, parsed)) {
    out.value = std::move(parsed);
    return {};
  }
  return json::untagged_mismatch(v, "UiInstruction");
}

std::string UiCompiledInstruction::debug() const {
  // These accounts are byte-sized indexes and print as a byte run; the partially decoded record
  // holds key texts and quotes each one.
  return dbg::Struct("UiCompiledInstruction")
      .field("program_id_index", std::to_string(program_id_index))
      .field("accounts", dbg::bytes(accounts.data(), accounts.size()))
      .field("data", dbg::quote(data))
      .field("stack_height", option_u32(stack_height))
      .finish();
}

std::string ParsedInstruction::debug() const {
  return dbg::Struct("ParsedInstruction")
      .field("program", dbg::quote(program))
      .field("program_id", dbg::quote(program_id))
      .field("parsed", detail::debug_value(parsed))
      .field("stack_height", option_u32(stack_height))
      .finish();
}

std::string UiPartiallyDecodedInstruction::debug() const {
  return dbg::Struct("UiPartiallyDecodedInstruction")
      .field("program_id", dbg::quote(program_id))
      .field("accounts", detail::debug_list(accounts, [](const std::string& s) { return dbg::quote(s); }))
      .field("data", dbg::quote(data))
      .field("stack_height", option_u32(stack_height))
      .finish();
}

std::string UiParsedInstruction::debug() const {
  // With two alternatives, a null get_if means the second is held. A third alternative would need
  // its own branch, since std::get throws when another type is held.
  if (const auto* p = std::get_if<ParsedInstruction>(&value)) return dbg::tuple("Parsed", {p->debug()});
  return dbg::tuple("PartiallyDecoded", {std::get<UiPartiallyDecodedInstruction>(value).debug()});
}

std::string UiInstruction::debug() const {
  // Both unions print their own layer, so a fully parsed instruction gives Parsed(Parsed(..)) and
  // a partially decoded one Parsed(PartiallyDecoded(..)).
  if (const auto* c = std::get_if<UiCompiledInstruction>(&value)) return dbg::tuple("Compiled", {c->debug()});
  return dbg::tuple("Parsed", {std::get<UiParsedInstruction>(value).debug()});
}

}  // namespace transaction_status_client_types
