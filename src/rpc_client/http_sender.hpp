#pragma once
// HttpSender: JSON-RPC 2.0 over HTTP POST to one endpoint URL, with its own
// HTTP client (connections reused across calls, compressed answers decoded,
// the request timeout client-wide).
//
// A call takes the next id (0 first; one atomic step, so ids are unique per
// sender), writes the body once and posts it with Content-Type
// application/json. Status 429 is retried up to five times with the same body,
// after 500 ms or the Retry-After seconds when those are a plain number below
// 120. Another non-2xx status, a transport failure or a body that is not JSON
// is an Http error; an "error" member that is an object becomes an RpcError
// (typed detail for -32002 and -32005); otherwise the "result" member (null
// when missing) is the answer. URLs in texts are redacted.
//
// An answer is bounded: its body at kMaxAnswerBytes (the largest account,
// 10 MiB, in base64 with room for its envelope; nothing else comes near it)
// and its JSON at kMaxAnswerValues values (no real answer reaches it; it keeps
// the tree within a few times the text), and with the other answers being
// received by the HTTP client's answer budget. Beyond any the call fails as
// Http.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"
#include "rpc_client/rpc_sender.hpp"

namespace rpc_client {

// The client-identification header and its value: our tag, '/', the SDK's
// default version ("solana-client: ostrel-cpp/2.1.6").
inline constexpr const char* kClientIdHeader = "solana-client";
inline constexpr const char* kClientIdTag = "ostrel-cpp";

inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxAnswerValues = std::size_t{1} << 20;

class HttpSender final : public RpcSender {
 public:
  // Sends nothing and does not check the URL (a bad one fails each call).
  // When the HTTP client cannot be set up at all the process stops with
  // "build rpc client: {}": a start-up failure, not a per-call one.
  static std::unique_ptr<HttpSender> new_with_timeout(std::string url, std::chrono::milliseconds timeout);
  // The same with the failure returned.
  static platform::Result<std::unique_ptr<HttpSender>> try_new_with_timeout(std::string url,
                                                                            std::chrono::milliseconds timeout);

  // The client-identification header alone.
  static platform::http::Headers default_headers();

  boost::asio::awaitable<client_error::Result<platform::json::Value>> send(RpcRequest request,
                                                                           platform::json::Value params) override;
  RpcTransportStats get_transport_stats() const override;
  std::string url() const override { return url_; }

  HttpSender(platform::http::Client client, std::string url);

 private:
  friend class StatsUpdater;

  platform::http::Client client_;
  std::string url_;
  std::atomic<uint64_t> request_id_{0};
  mutable std::shared_mutex stats_lock_;
  RpcTransportStats stats_{};
};

// The answer of a call from the body of a 2xx response, as send() hands it
// back: the body's bounds and JSON, then the envelope (an "error" object, else
// "result", null when missing). A call's request is not attached here.
client_error::Result<platform::json::Value> read_answer(std::string_view body);

// Reads a Retry-After value as the pause it asks for: digits only (an optional
// leading '+'), below 120 seconds; nullopt for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

}  // namespace rpc_client
