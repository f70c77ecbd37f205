#pragma once
// JSON-RPC 2.0 client of the external SVM chain, for one URL.
//
// A call comes in two forms that send the same body and read the answer the
// same way: an awaitable one for tasks, which holds no thread while the
// request is in flight, and a blocking one for plain threads and tools, which
// waits on the calling thread (and refuses on an io thread). The awaitable
// form reads the answer (JSON of up to kMaxAnswerBytes) on the io thread it
// resumes on: that is CPU work of a few milliseconds at most, not a wait.
// One client serves the whole process: it is safe for concurrent calls, both
// forms draw their ids from one sequence, and each request is limited by the
// timeout given at creation. Creating it sends nothing.
//
// A call fails, with a display text that names the URL only in redacted form,
// on a transport failure (the HTTP layer's text), an HTTP status outside 2xx,
// an answer that is not a JSON-RPC response, a JSON-RPC error object, and for
// getTransaction a null result (the node's "not found") or a result that is not
// a transaction.
//
// An answer is bounded at kMaxAnswerBytes and kMaxAnswerValues JSON values: a
// transaction is at most 1 232 bytes, and its meta and logs stay far below
// either; beyond them the call fails as a transport failure does.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ostrel/svm_types.hpp"
#include "platform/core/result.hpp"
#include "platform/http/client.hpp"

namespace ostrel::svm {

enum class UiTransactionEncoding : uint8_t { Base58, Base64, Json, JsonParsed };
enum class CommitmentLevel : uint8_t { Processed, Confirmed, Finalized };

// "base58", "base64", "json", "jsonParsed"
std::string_view to_string(UiTransactionEncoding e);
// "processed", "confirmed", "finalized"
std::string_view to_string(CommitmentLevel c);

// The configuration object of getTransaction; absent members are left out.
// Written as {"encoding":..,"commitment":..,"maxSupportedTransactionVersion":..}.
struct RpcTransactionConfig {
  std::optional<UiTransactionEncoding> encoding;
  std::optional<CommitmentLevel> commitment;
  std::optional<uint8_t> max_supported_transaction_version;
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxAnswerValues = std::size_t{1} << 17;

class RpcClient {
 public:
  // Fails only when the HTTP layer cannot be set up.
  static platform::Result<std::shared_ptr<RpcClient>> create(
      std::string url, std::chrono::milliseconds timeout = kDefaultRequestTimeout);

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // POSTs {"jsonrpc":"2.0","id":N,"method":"getTransaction","params":[sig, config]}
  // and reads the result. The id is taken when the call starts; the client
  // must outlive the await.
  boost::asio::awaitable<platform::Result<EncodedConfirmedTransactionWithStatusMeta>> get_transaction_with_config(
      Signature signature, RpcTransactionConfig config) const;
  // The same, waiting on the calling thread.
  platform::Result<EncodedConfirmedTransactionWithStatusMeta> get_transaction_with_config_blocking(
      const Signature& signature, const RpcTransactionConfig& config) const;

  // The URL as texts may show it (user info and query removed).
  const std::string& redacted_url() const { return redacted_url_; }

  // The request body of one call, as sent (id included).
  static std::string get_transaction_body(uint64_t id, const Signature& signature, const RpcTransactionConfig& config);

  RpcClient(std::string url, platform::http::Client http);

 private:
  // The POST of one call, with the next id.
  platform::http::Request transaction_request(const Signature& signature, const RpcTransactionConfig& config) const;
  // The result of a call from what the HTTP layer returned.
  platform::Result<EncodedConfirmedTransactionWithStatusMeta> read_transaction_answer(
      platform::Result<platform::http::Response> response, const Signature& signature) const;

  std::string url_;
  std::string redacted_url_;
  // A shared handle over the process-wide HTTP engine; safe across threads.
  mutable platform::http::Client http_;
  mutable std::atomic<uint64_t> next_id_{1};
};

// The result of a call from the body of a 2xx answer: the body's bounds, the
// JSON-RPC envelope, its error object, then the transaction. Texts name the
// URL as `redacted_url` (already redacted).
platform::Result<EncodedConfirmedTransactionWithStatusMeta> read_transaction_answer(std::string_view body,
                                                                                    const Signature& signature,
                                                                                    std::string_view redacted_url);

}  // namespace ostrel::svm
