#pragma once
// TransactionExecutionRequestType: the kind of request a message carries. Its
// ordinal is stored and matches the event intent of the same name; JSON uses
// the member name, to_string() the lower-case word (used in span ids).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class TransactionExecutionRequestType : uint8_t { Swap = 0, Withdrawal = 1, Claim = 2, Sweep = 3 };

// "swap", "withdrawal", "claim", "sweep".
std::string to_string(TransactionExecutionRequestType type);
// "Swap", "Withdrawal", "Claim", "Sweep": the JSON name.
std::string_view variant_name(TransactionExecutionRequestType type);
// The member whose JSON name is exactly `name` (case-sensitive).
std::optional<TransactionExecutionRequestType> request_type_from_name(std::string_view name);

}  // namespace common
