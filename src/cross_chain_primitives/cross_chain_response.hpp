#pragma once
// CrossChainResponse: the Quorix network's verdict on a cross-chain
// submission. Six members; the name is both the JSON form and the debug text.
// Only Submitted counts as success.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cross_chain_primitives {

enum class CrossChainResponse : uint8_t {
  Submitted,
  ValidationFailed,
  Duplicate,
  InvalidFormat,
  InternalError,
  CantProcess,
};

std::string_view debug(CrossChainResponse r);
// Exact, case-sensitive member name.
std::optional<CrossChainResponse> cross_chain_response_from_name(std::string_view name);

}  // namespace cross_chain_primitives
