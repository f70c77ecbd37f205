#pragma once
// CrossChainResponse: the Quorix network's verdict on a cross-chain
// submission. Six members; the name is both the JSON form and the debug text.
// Only Submitted counts as success.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/result.hpp"

namespace platform::json {
class Value;
}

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

// From a generic JSON value: a string naming the member, or an object with
// exactly that one key and a null value. Failures, in the JSON layer's words:
// another kind -> invalid type, expected "string or map"; an object with zero
// or several keys -> invalid value, expected "map with a single key"; a
// non-null member value -> invalid type, expected unit; another name ->
// "unknown variant `x`, expected one of `Submitted`, ..., `CantProcess`".
platform::Result<CrossChainResponse> deserialize_cross_chain_response(const platform::json::Value& v);
platform::Status read_json(const platform::json::Value& v, CrossChainResponse& out);

}  // namespace cross_chain_primitives
