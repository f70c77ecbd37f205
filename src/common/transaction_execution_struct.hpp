#pragma once
// TransactionExecutionRequestType: the kind of request a message carries. Its
// ordinal is stored and matches the event intent of the same name; JSON uses
// the member name, to_string() the lower-case word (used in span ids).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace platform::json {
class Value;
}

namespace common {

enum class TransactionExecutionRequestType : uint8_t { Swap = 0, Withdrawal = 1, Claim = 2, Sweep = 3 };

// "swap", "withdrawal", "claim", "sweep".
std::string to_string(TransactionExecutionRequestType type);
// "Swap", "Withdrawal", "Claim", "Sweep": the JSON name.
std::string_view variant_name(TransactionExecutionRequestType type);
// The member whose JSON name is exactly `name` (case-sensitive).
std::optional<TransactionExecutionRequestType> request_type_from_name(std::string_view name);

// JSON: the member name, or an object with that one key and a null value;
// another name fails with "unknown variant `x`, expected one of `Swap`, ...".
platform::Status read_json(const platform::json::Value& v, TransactionExecutionRequestType& out);

}  // namespace common
