#pragma once
// The JSON forms of one instruction in a transaction-status answer: compiled
// (indexes and data text), parsed (program, program id, parsed JSON) or
// partially decoded (program id, account key texts, data text). Texts are
// held as received; nothing is decoded or checked.
//
// Each record reads from an object by key (unknown keys skipped; the first
// missing required key fails) or from an array of exactly four values in
// field order ("stackHeight" may be null there but not left out). They are
// only ever read inside a buffered value, so a longer array fails with
// "invalid length {n}, expected 4 elements in sequence".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"

namespace transaction_status_client_types {

struct UiCompiledInstruction {
  uint8_t program_id_index = 0;
  std::vector<uint8_t> accounts;
  std::string data;
  std::optional<uint32_t> stack_height;

  std::string debug() const;
  friend bool operator==(const UiCompiledInstruction&, const UiCompiledInstruction&) = default;
};

struct ParsedInstruction {
  std::string program;
  std::string program_id;
  platform::json::Value parsed;  // null included; uninterpreted
  std::optional<uint32_t> stack_height;

  std::string debug() const;
  friend bool operator==(const ParsedInstruction&, const ParsedInstruction&) = default;
};

struct UiPartiallyDecodedInstruction {
  std::string program_id;
  std::vector<std::string> accounts;
  std::string data;
  std::optional<uint32_t> stack_height;

  std::string debug() const;
  friend bool operator==(const UiPartiallyDecodedInstruction&, const UiPartiallyDecodedInstruction&) = default;
};

// Untagged: ParsedInstruction first, then UiPartiallyDecodedInstruction.
struct UiParsedInstruction {
  std::variant<ParsedInstruction, UiPartiallyDecodedInstruction> value;

  // `Parsed(..)` or `PartiallyDecoded(..)`.
  std::string debug() const;
  friend bool operator==(const UiParsedInstruction&, const UiParsedInstruction&) = default;
};

// Untagged: Compiled first, then Parsed; the first shape that reads wins.
struct UiInstruction {
  std::variant<UiCompiledInstruction, UiParsedInstruction> value;

  // `Compiled(..)` or `Parsed(..)`.
  std::string debug() const;
  friend bool operator==(const UiInstruction&, const UiInstruction&) = default;
};

platform::Status read_json(const platform::json::Value& v, UiCompiledInstruction& out);
platform::Status read_json(const platform::json::Value& v, ParsedInstruction& out);
platform::Status read_json(const platform::json::Value& v, UiPartiallyDecodedInstruction& out);
// "data did not match any variant of untagged enum UiParsedInstruction".
platform::Status read_json(const platform::json::Value& v, UiParsedInstruction& out);
// "data did not match any variant of untagged enum UiInstruction", whatever
// the shapes' own errors were.
platform::Status read_json(const platform::json::Value& v, UiInstruction& out);

}  // namespace transaction_status_client_types
