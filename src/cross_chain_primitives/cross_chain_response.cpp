/*
 * Maps verdicts to names and back through one table, which the debug text, the exact-name lookup
 * and the JSON readers share.
 */
#include "cross_chain_primitives/cross_chain_response.hpp"

#include "platform/json/read.hpp"

namespace cross_chain_primitives {
namespace {

// Positions must follow the enum's declaration order, since indexes are cast both ways without a
// check: "Duplicate" at index 2 is the third member.
constexpr std::string_view kNames[] = {"Submitted",     "ValidationFailed", "Duplicate",
                                       "InvalidFormat", "InternalError",    "CantProcess"};

}  // namespace

std::string_view debug(CrossChainResponse r) { return kNames[static_cast<size_t>(r)]; }

std::optional<CrossChainResponse> cross_chain_response_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<CrossChainResponse>(i);
  }
  return std::nullopt;
}

platform::Result<CrossChainResponse> deserialize_cross_chain_response(const platform::json::Value& v) {
  auto index = platform::json::read_unit_variant(v, kNames);
  if (!index) return std::move(index).error();
  return static_cast<CrossChainResponse>(*index);
}

platform::Status read_json(const platform::json::Value& v, CrossChainResponse& out) {
  auto r = deserialize_cross_chain_response(v);
  if (!r) return std::move(r).error();
  // Assigned only on success; after an error the caller's `out` keeps its old value.
  out = *r;
  return {};
}

}  // namespace cross_chain_primitives
