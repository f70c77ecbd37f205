#pragma once
// The JSON forms of the transaction in a getTransaction answer: the union
// EncodedTransaction and every record it can hold, the parsed and raw forms
// of a legacy message and of the Quorix network's batched transaction.
//
// Every record reads from an object by exact key (unknown keys, address-table
// lookups among them, skipped; the first missing key fails) or from an array
// of all its values in declaration order. They are read inside the buffered
// transaction part of the answer, so a longer array fails with "invalid
// length {n}, expected {N} elements in sequence". Texts are kept as received.
// Unions try their alternatives in the order listed and take the first that
// reads; the others' errors are dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"
#include "sdk/message.hpp"
#include "transaction_status_client_types/instruction.hpp"

namespace transaction_status_client_types {

enum class TransactionBinaryEncoding : uint8_t { Base58 = 0, Base64 = 1 };      // "base58", "base64"
enum class ParsedAccountSource : uint8_t { Transaction = 0, LookupTable = 1 };  // "transaction", "lookupTable"

// An account key of a parsed message (not the account decoder's record).
struct ParsedAccount {
  std::string pubkey;
  bool writable = false;
  bool signer = false;
  std::optional<ParsedAccountSource> source;  // absent or null: none (the array form needs it)
  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

struct UiParsedLegacyMessage {
  std::vector<ParsedAccount> account_keys;
  std::string recent_blockhash;
  std::vector<UiInstruction> instructions;
  friend bool operator==(const UiParsedLegacyMessage&, const UiParsedLegacyMessage&) = default;
};

struct UiRawLegacyMessage {
  sdk::MessageHeader header;
  std::vector<std::string> account_keys;
  std::string recent_blockhash;
  std::vector<UiCompiledInstruction> instructions;
  friend bool operator==(const UiRawLegacyMessage&, const UiRawLegacyMessage&) = default;
};

struct UiParsedBatchStep {
  std::string source;
  uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;  // the step's own
  std::vector<ParsedAccount> account_keys;
  std::vector<std::string> step_signers;
  std::vector<UiInstruction> instructions;
  friend bool operator==(const UiParsedBatchStep&, const UiParsedBatchStep&) = default;
};

struct UiCompiledBatchStep {
  std::string source;
  sdk::MessageHeader header;  // the legacy three-count header
  uint32_t compute_unit_limit = 0;
  std::string recent_blockhash;  // the step's own
  std::vector<uint16_t> account_indexes;
  std::vector<uint8_t> inner_signer_indexes;
  std::vector<UiCompiledInstruction> instructions;
  friend bool operator==(const UiCompiledBatchStep&, const UiCompiledBatchStep&) = default;
};

struct UiParsedBatchedTransactionMessages {
  std::string recent_blockhash;
  uint64_t compute_unit_price = 0;
  std::vector<std::string> batch_signers;
  std::vector<ParsedAccount> account_keys;
  std::vector<UiParsedBatchStep> steps;
  friend bool operator==(const UiParsedBatchedTransactionMessages&,
                         const UiParsedBatchedTransactionMessages&) = default;
};

struct UiRawBatchedTransactionMessages {
  sdk::MessageHeaderLarge header;
  std::string recent_blockhash;
  uint64_t compute_unit_price = 0;
  std::vector<uint16_t> batch_signer_indexes;
  std::vector<std::string> account_keys;
  std::vector<UiCompiledBatchStep> steps;
  friend bool operator==(const UiRawBatchedTransactionMessages&, const UiRawBatchedTransactionMessages&) = default;
};

// Untagged, tried in this order. "instructions" marks the legacy records and
// "steps" the batched ones; within a pair, account key objects mean parsed
// and texts raw.
struct UiMessage {
  std::variant<UiParsedLegacyMessage, UiRawLegacyMessage, UiParsedBatchedTransactionMessages,
               UiRawBatchedTransactionMessages>
      value;
  friend bool operator==(const UiMessage&, const UiMessage&) = default;
};

struct UiTransaction {
  std::vector<std::string> signatures;
  UiMessage message;
  friend bool operator==(const UiTransaction&, const UiTransaction&) = default;
};

struct UiAccountsList {
  std::vector<std::string> signatures;
  std::vector<ParsedAccount> account_keys;
  friend bool operator==(const UiAccountsList&, const UiAccountsList&) = default;
};

// Untagged, tried in this order: a JSON string; a [text, encoding] pair; a
// UiTransaction; a UiAccountsList. Null, numbers and booleans never read.
struct EncodedTransaction {
  struct LegacyBinary {
    std::string data;
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  struct Binary {
    std::string data;
    TransactionBinaryEncoding encoding = TransactionBinaryEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<LegacyBinary, Binary, UiTransaction, UiAccountsList> value;
  friend bool operator==(const EncodedTransaction&, const EncodedTransaction&) = default;
};

platform::Status read_json(const platform::json::Value& v, TransactionBinaryEncoding& out);
platform::Status read_json(const platform::json::Value& v, ParsedAccountSource& out);
platform::Status read_json(const platform::json::Value& v, ParsedAccount& out);
platform::Status read_json(const platform::json::Value& v, UiParsedLegacyMessage& out);
platform::Status read_json(const platform::json::Value& v, UiRawLegacyMessage& out);
platform::Status read_json(const platform::json::Value& v, UiParsedBatchStep& out);
platform::Status read_json(const platform::json::Value& v, UiCompiledBatchStep& out);
platform::Status read_json(const platform::json::Value& v, UiParsedBatchedTransactionMessages& out);
platform::Status read_json(const platform::json::Value& v, UiRawBatchedTransactionMessages& out);
// "data did not match any variant of untagged enum UiMessage".
platform::Status read_json(const platform::json::Value& v, UiMessage& out);
platform::Status read_json(const platform::json::Value& v, UiTransaction& out);
platform::Status read_json(const platform::json::Value& v, UiAccountsList& out);
// "data did not match any variant of untagged enum EncodedTransaction",
// whatever failed inside.
platform::Status read_json(const platform::json::Value& v, EncodedTransaction& out);

}  // namespace transaction_status_client_types
