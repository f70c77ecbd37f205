/*
 * Builds getTransaction requests for one URL, sends them, and turns each answer into a transaction
 * or an error text. Both call forms take their POST from transaction_request, which draws the next
 * id, and hand what the HTTP layer returned to the member read_transaction_answer. That settles
 * transport and status failures, then passes the body to the free function of the same name, which
 * checks bounds, envelope, error object and result in that order. Concurrent calls share the id
 * counter, which is atomic.
 */
#include "ostrel/svm_rpc_client.hpp"

#include "platform/core/redact.hpp"
#include "platform/http/json_bound.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace ostrel::svm {

namespace json = platform::json;

// The names go into the request body as they stand, so a change here changes what is sent. The
// return after the switch covers a value outside the enum, which a cast could produce.
std::string_view to_string(UiTransactionEncoding e) {
  switch (e) {
    case UiTransactionEncoding::Base58: return "base58";
    case UiTransactionEncoding::Base64: return "base64";
    case UiTransactionEncoding::Json: return "json";
    case UiTransactionEncoding::JsonParsed: return "jsonParsed";
  }
  return "base64";
}

std::string_view to_string(CommitmentLevel c) {
  switch (c) {
    case CommitmentLevel::Processed: return "processed";
    case CommitmentLevel::Confirmed: return "confirmed";
    case CommitmentLevel::Finalized: return "finalized";
  }
  return "finalized";
}

// The header and the body limit are set on the HTTP client, not on the single request, so
// transaction_request has only method, URL and body to fill in.
platform::Result<std::shared_ptr<RpcClient>> RpcClient::create(std::string url, std::chrono::milliseconds timeout) {
  platform::http::ClientOptions options;
  options.timeout = timeout;
  options.default_headers = {{"Content-Type", "application/json"}};
  options.max_body_bytes = kMaxAnswerBytes;
  auto http = platform::http::Client::create(std::move(options));
  if (!http) return std::move(http).error();
  return std::make_shared<RpcClient>(std::move(url), std::move(http).value());
}

// redact_url reads the member url_, because the parameter has already been moved from. This holds
// only while url_ is declared before redacted_url_, since members are initialised in declaration
// order.
RpcClient::RpcClient(std::string url, platform::http::Client http)
    : url_(std::move(url)), redacted_url_(platform::redact_url(url_)), http_(std::move(http)) {}

// The params are positional: the signature text first, the configuration object second. With
// signature S, encoding Base64 and version 0 they read
// ["S",{"encoding":"base64","maxSupportedTransactionVersion":0}]; with nothing configured the
// object is still written, as {}.
std::string RpcClient::get_transaction_body(uint64_t id, const Signature& signature,
                                            const RpcTransactionConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("jsonrpc", "2.0").member("id", id).member("method", "getTransaction");
  w.key("params").begin_array().value(signature.display());
  w.begin_object();
  if (config.encoding) w.member("encoding", to_string(*config.encoding));
  if (config.commitment) w.member("commitment", to_string(*config.commitment));
  // Tests whether a version is set, not its value, so version 0 is written too.
  if (config.max_supported_transaction_version) {
    w.member("maxSupportedTransactionVersion", *config.max_supported_transaction_version);
  }
  w.end_object().end_array().end_object();
  return out;
}

namespace {

struct RpcErrorObject {
  int64_t code = 0;
  std::string message;
};

platform::Status read_json(const json::Value& v, RpcErrorObject& out) {
  return json::read_record(v, json::Record("RpcErrorObject", false), json::field("code", out.code),
                           json::field("message", out.message));
}

}  // namespace

platform::http::Request RpcClient::transaction_request(const Signature& signature,
                                                       const RpcTransactionConfig& config) const {
  platform::http::Request request;
  request.method = platform::http::Method::Post;
  request.url = url_;
  // Relaxed order is enough: fetch_add alone gives concurrent calls different ids, and no other
  // data is published through the counter.
  request.body = get_transaction_body(next_id_.fetch_add(1, std::memory_order_relaxed), signature, config);
  return request;
}

// Both parameters are taken by value so that they live in the coroutine frame: the signature is
// needed again after the await, when the caller's own copy may be gone.
boost::asio::awaitable<platform::Result<EncodedConfirmedTransactionWithStatusMeta>>
RpcClient::get_transaction_with_config(Signature signature, RpcTransactionConfig config) const {
  platform::http::Request request = transaction_request(signature, config);
  platform::Result<platform::http::Response> response = co_await http_.send(std::move(request));
  co_return read_transaction_answer(std::move(response), signature);
}

platform::Result<EncodedConfirmedTransactionWithStatusMeta> RpcClient::get_transaction_with_config_blocking(
    const Signature& signature, const RpcTransactionConfig& config) const {
  return read_transaction_answer(http_.send_blocking(transaction_request(signature, config)), signature);
}

platform::Result<EncodedConfirmedTransactionWithStatusMeta> RpcClient::read_transaction_answer(
    platform::Result<platform::http::Response> response, const Signature& signature) const {
  if (!response) return std::move(response).error();
  // The status is checked before the body is read, so the body of an answer outside 2xx is not
  // parsed as JSON-RPC.
  if (auto status = response->error_for_status(); !status) return std::move(status).error();
  return svm::read_transaction_answer(response->body, signature, redacted_url_);
}

platform::Result<EncodedConfirmedTransactionWithStatusMeta> read_transaction_answer(std::string_view body,
                                                                                    const Signature& signature,
                                                                                    std::string_view redacted_url) {
  const std::string url_note = " for url (" + std::string(redacted_url) + ")";
  // Counted on the raw text, before parsing, so that an answer small in bytes but dense in values
  // is refused before a tree is built for it. The limit itself, 131072, still passes.
  if (platform::http::json_values_at_most(body) > kMaxAnswerValues) {
    return platform::Error("invalid JSON-RPC response" + url_note + ": more than " + std::to_string(kMaxAnswerValues) +
                           " JSON values");
  }
  auto parsed = json::parse(body);
  if (!parsed) return platform::Error("invalid JSON-RPC response" + url_note + ": " + parsed.error().message());
  const json::Value& envelope = *parsed;
  if (!envelope.is_object()) return platform::Error("invalid JSON-RPC response" + url_note + ": not an object");

  // An "error" member that is null counts as absent, so {"error":null,"result":{..}} goes on to
  // the result. A non-null one decides the call even if a result is present as well.
  if (const json::Value* error = envelope.find("error"); error && !error->is_null()) {
    auto rpc_error = json::read<RpcErrorObject>(*error);
    if (!rpc_error) {
      return platform::Error("invalid JSON-RPC error object" + url_note + ": " +
                             json::locate(body, std::move(rpc_error).error()).message());
    }
    return platform::Error("RPC error " + std::to_string(rpc_error->code) + ": " + rpc_error->message + url_note);
  }
  const json::Value* result = envelope.find("result");
  if (!result) return platform::Error("invalid JSON-RPC response" + url_note + ": no result");
  // A null result is told apart from a missing one: here the envelope is valid and the node simply
  // has no such transaction to give, so the text names the signature.
  if (result->is_null()) return platform::Error("transaction " + signature.display() + " not found" + url_note);

  auto tx = json::read<EncodedConfirmedTransactionWithStatusMeta>(*result);
  if (!tx) {
    return platform::Error("invalid getTransaction result" + url_note + ": " +
                           json::locate(body, std::move(tx).error()).message());
  }
  return std::move(tx).value();
}

}  // namespace ostrel::svm
