#pragma once
// RpcSender: the transport under an RpcClient. It numbers a call, carries it
// to one endpoint and hands back the answer's "result" member or a client
// error whose request is empty (the client attaches it). Safe to call from
// several tasks and threads at once.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/json/value.hpp"
#include "rpc_client_api/client_error.hpp"
#include "rpc_client_api/request.hpp"

namespace rpc_client {

using rpc_client_api::RpcRequest;
namespace client_error = rpc_client_api::client_error;

// Totals of one sender; every call counts once when it ends, however it ends.
struct RpcTransportStats {
  std::size_t request_count = 0;
  // From each call's start to its end, pauses included.
  std::chrono::steady_clock::duration elapsed_time{};
  // The pauses made after "too many requests" answers.
  std::chrono::steady_clock::duration rate_limited_time{};
};

class RpcSender {
 public:
  virtual ~RpcSender() = default;

  // `params` is a JSON array or null. Abandoning the awaiting task abandons
  // the call (an HTTP transfer in flight is aborted).
  virtual boost::asio::awaitable<client_error::Result<platform::json::Value>> send(RpcRequest request,
                                                                                   platform::json::Value params) = 0;
  virtual RpcTransportStats get_transport_stats() const = 0;
  virtual std::string url() const = 0;
};

}  // namespace rpc_client
