#pragma once
// The JSON-RPC error object of a failed call, and the structured "data" of
// the node-unhealthy code. Read by the transport with the same record rules
// as the envelopes (response.hpp); the object's "data" member is not part of
// RpcErrorObject: the transport reads it separately, by the code.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/result.hpp"
#include "platform/json/value.hpp"

namespace rpc_client_api {

// The two codes whose "data" member the transport reads: a failed preflight
// simulation and a node that is behind.
inline constexpr int64_t kJsonRpcServerErrorSendTransactionPreflightFailure = -32002;
inline constexpr int64_t kJsonRpcServerErrorNodeUnhealthy = -32005;

struct RpcErrorObject {
  int64_t code = 0;
  std::string message{};
};

struct NodeUnhealthyErrorData {
  std::optional<uint64_t> num_slots_behind{};
};

// "code" (i64) and "message" (text), both required.
platform::Status read_json(const platform::json::Value& v, RpcErrorObject& out);
// "numSlotsBehind" (optional u64).
platform::Status read_json(const platform::json::Value& v, NodeUnhealthyErrorData& out);

}  // namespace rpc_client_api
