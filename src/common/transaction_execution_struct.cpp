/*
 * Turns a request type into its two spellings and back by table position: the enum's ordinal
 * indexes both tables, and the index of a matching name is cast back to the enum.
 */
#include "common/transaction_execution_struct.hpp"

#include "platform/json/read.hpp"

namespace common {
namespace {

// Both tables must keep the enum's ordinal order: "Claim" sits at index 2 because Claim = 2.
constexpr std::string_view kNames[] = {"Swap", "Withdrawal", "Claim", "Sweep"};
constexpr std::string_view kWords[] = {"swap", "withdrawal", "claim", "sweep"};

}  // namespace

std::string to_string(TransactionExecutionRequestType type) { return std::string(kWords[static_cast<size_t>(type)]); }

std::string_view variant_name(TransactionExecutionRequestType type) { return kNames[static_cast<size_t>(type)]; }

std::optional<TransactionExecutionRequestType> request_type_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<TransactionExecutionRequestType>(i);
  }
  return std::nullopt;
}

platform::Status read_json(const platform::json::Value& v, TransactionExecutionRequestType& out) {
  auto index = platform::json::read_unit_variant(v, kNames);
  if (!index) return std::move(index).error();
  // Reached only after a match, so a failed read leaves `out` unchanged.
  out = static_cast<TransactionExecutionRequestType>(*index);
  return {};
}

}  // namespace common
