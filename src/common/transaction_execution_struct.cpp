#include "common/transaction_execution_struct.hpp"

namespace common {
namespace {

constexpr std::string_view kNames[] = {"Swap", "Withdrawal", "Claim", "Sweep"};
constexpr std::string_view kWords[] = {"swap", "withdrawal", "claim", "sweep"};

}  // namespace

std::string to_string(TransactionExecutionRequestType type) {
  return std::string(kWords[static_cast<size_t>(type)]);
}

std::string_view variant_name(TransactionExecutionRequestType type) { return kNames[static_cast<size_t>(type)]; }

std::optional<TransactionExecutionRequestType> request_type_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<TransactionExecutionRequestType>(i);
  }
  return std::nullopt;
}

}  // namespace common
