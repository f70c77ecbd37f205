/*
 * Carries one JSON-RPC call over HTTP, from request to result value or error. `send` builds the
 * body once, posts it until the answer is something other than a 429 it may retry, and hands a 2xx
 * body to `read_answer`, which bounds and parses the text before it looks at the envelope. An
 * error object there goes through `error_detail` for its typed part. A `StatsUpdater` in the
 * coroutine frame times the call and adds to the shared totals under `stats_lock_`, where
 * `get_transport_stats` reads them.
 */
#include "rpc_client/http_sender.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/http/json_bound.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client_api/error_object.hpp"
#include "rpc_client_api/response.hpp"
#include "sdk/version.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once it
// inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace rpc_client {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using client_error::ErrorKind;
using rpc_client_api::RpcError;
using rpc_client_api::RpcErrorDetail;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quorix_rpc_client::http_sender";

// Posts after the first one that a call may make on "too many requests".
constexpr int32_t kRateLimitRetries = 5;
constexpr std::chrono::milliseconds kDefaultRateLimitPause{500};
constexpr uint64_t kMaxRetryAfterSeconds = 120;

// 500ms, 2s: the short form a duration takes in our log lines.
std::string duration_debug(Clock::duration d) {
  using namespace std::chrono;
  // The cast drops fractions of a millisecond. 2000 ms gives "2s", 1500 ms stays "1500ms" because
  // it is not a whole number of seconds, and zero gives "0ms".
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The debug form of a JSON reader error.
std::string reader_error_debug(const platform::Error& e) {
  if (const auto* p = e.payload<json::ParseError>()) return p->debug();
  return platform::debug::tuple("Error", {platform::debug::quote(e.message())});
}

RpcErrorDetail error_detail(int64_t code, const json::Value& error_object) {
  static const json::Value kNull;
  const json::Value* data = error_object.find("data");
  // A missing "data" member is read as null. The null is static, so the pointer to it stays valid.
  if (!data) data = &kNull;
  if (code == rpc_client_api::kJsonRpcServerErrorSendTransactionPreflightFailure) {
    auto result = json::read<rpc_client_api::RpcSimulateTransactionResult>(*data);
    if (result) return RpcErrorDetail::preflight_failure(std::move(result).value());
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "Failed to deserialize RpcSimulateTransactionResult: " + reader_error_debug(result.error()));
    }
    // A preflight result that does not read costs only the typed detail: the caller still reports
    // the code and message.
    return RpcErrorDetail::empty();
  }
  if (code == rpc_client_api::kJsonRpcServerErrorNodeUnhealthy) {
    auto unhealthy = json::read<rpc_client_api::NodeUnhealthyErrorData>(*data);
    if (unhealthy) return RpcErrorDetail::node_unhealthy(unhealthy->num_slots_behind);
  }
  return RpcErrorDetail::empty();
}

}  // namespace

// Adds one call to the sender's totals when the call ends, however it ends
// (an abandoned call's frame is destroyed and runs this too).
class StatsUpdater {
 public:
  explicit StatsUpdater(HttpSender& sender) : sender_(sender), start_(Clock::now()) {}
  // A call counts once, however many posts it made. The elapsed time already contains the pauses,
  // so rate_limited_time must not be added to it.
  ~StatsUpdater() {
    const auto elapsed = Clock::now() - start_;
    std::unique_lock lock(sender_.stats_lock_);
    sender_.stats_.request_count += 1;
    sender_.stats_.elapsed_time += elapsed;
    sender_.stats_.rate_limited_time += rate_limited_;
  }
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;

  void add_rate_limited(Clock::duration d) { rate_limited_ += d; }

 private:
  // Held by reference: the sender must outlive its calls, since the destructor writes to it.
  HttpSender& sender_;
  Clock::time_point start_;
  Clock::duration rate_limited_{};
};

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  // A header value that is not visible ASCII is not read at all.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: n * 10 + d fits exactly when n <= (UINT64_MAX - d) /
    // 10. With n = 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // A long pause is refused, not capped: "119" gives 119 s, while "120" gives nullopt and `send`
  // then pauses for its default 500 ms.
  if (n >= kMaxRetryAfterSeconds) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

platform::http::Headers HttpSender::default_headers() {
  return {{kClientIdHeader, std::string(kClientIdTag) + "/" + sdk::Version::default_version().display()}};
}

HttpSender::HttpSender(platform::http::Client client, std::string url)
    : client_(std::move(client)), url_(std::move(url)) {}

platform::Result<std::unique_ptr<HttpSender>> HttpSender::try_new_with_timeout(std::string url,
                                                                               std::chrono::milliseconds timeout) {
  platform::http::ClientOptions options;
  options.timeout = timeout;
  options.default_headers = default_headers();
  options.max_body_bytes = kMaxAnswerBytes;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) return std::move(client).error();
  return std::make_unique<HttpSender>(std::move(client).value(), std::move(url));
}

std::unique_ptr<HttpSender> HttpSender::new_with_timeout(std::string url, std::chrono::milliseconds timeout) {
  auto sender = try_new_with_timeout(std::move(url), timeout);
  if (!sender) {
    // Without an HTTP client the worker cannot reach the network at all.
    std::fprintf(stderr, "build rpc client: %s\n", sender.error().display().c_str());
    std::abort();
  }
  return std::move(sender).value();
}

RpcTransportStats HttpSender::get_transport_stats() const {
  // Readers may share the lock, but a finishing call is kept out, so the copy never holds a
  // half-made update. Calls still in progress are not counted in it.
  std::shared_lock lock(stats_lock_);
  return stats_;
}

client_error::Result<json::Value> read_answer(std::string_view body) {
  // One value per key, as a last-wins reader keeps it; positions are not
  // needed once the text is gone.
  if (platform::http::json_values_at_most(body) > kMaxAnswerValues) {
    return ErrorKind::http(platform::Error("error decoding response body: more than " +
                                           std::to_string(kMaxAnswerValues) + " JSON values in the answer"));
  }
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::last_wins;
  options.keep_positions = false;
  auto parsed = json::parse(body, options);
  if (!parsed) {
    return ErrorKind::http(platform::Error("error decoding response body: " + parsed.error().message()));
  }
  json::Value answer = std::move(parsed).value();
  // A bare null body counts as a null result; it has to be taken out before the object test, which
  // would refuse it.
  if (answer.is_null()) return json::Value();
  if (!answer.is_object()) {
    // A batch or a bare value is not an answer to this call.
    return ErrorKind::http(platform::Error("error decoding response body: expected a JSON-RPC response object, found " +
                                           json::describe(answer)));
  }

  // Only an object counts as an error, so {"error": null, "result": 5} goes on to the result and
  // gives 5.
  if (const json::Value* error = answer.find("error"); error && error->is_object()) {
    auto object = json::read<rpc_client_api::RpcErrorObject>(*error);
    if (!object) {
      return RpcError::request_error("Failed to deserialize RPC error response: " + json::to_string(*error) + " [" +
                                     object.error().message() + "]");
    }
    RpcErrorDetail detail = error_detail(object->code, *error);
    return RpcError::response_error(object->code, std::move(object->message), std::move(detail));
  }

  if (json::Value* result = answer.find("result")) return std::move(*result);
  return json::Value();
}

boost::asio::awaitable<client_error::Result<json::Value>> HttpSender::send(RpcRequest request, json::Value params) {
  // Comes first so that the measured time covers building the body as well as the posts and
  // pauses.
  StatsUpdater stats(*this);
  // Relaxed order is enough: the atomic step alone makes the id unique, and no other data is
  // published through it.
  const uint64_t id = request_id_.fetch_add(1, std::memory_order_relaxed);
  const std::string body = json::to_string(request.build_request_json(id, std::move(params)));

  platform::http::Headers headers;
  headers.push_back({"Content-Type", "application/json"});

  // Five retries allow six posts in all: a sixth 429 finds 0 left and ends as an http_status error
  // below.
  int32_t retries = kRateLimitRetries;
  platform::http::Response response;
  while (true) {
    auto answer = co_await client_.post(url_, body, headers);
    if (!answer) co_return ErrorKind::http(std::move(answer).error());
    response = std::move(answer).value();
    if (response.success()) break;
    if (response.status == 429 && retries > 0) {
      Clock::duration pause = kDefaultRateLimitPause;
      if (auto header = response.header("retry-after")) {
        if (auto seconds = parse_retry_after(*header)) pause = *seconds;
      }
      // Lowered before the log line, so the first 429 reports 4 retries left.
      --retries;
      if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget, "Too many requests: server responded with " + response.debug() + ", " +
                                std::to_string(retries) + " retries left, pausing for " + duration_debug(pause));
      }
      if (pause > Clock::duration::zero()) co_await platform::runtime::sleep(pause);
      // Adds the pause asked for, not the time slept, and only after the sleep: a call abandoned
      // while it sleeps leaves this pause out of rate_limited_time.
      stats.add_rate_limited(pause);
      continue;
    }
    co_return ErrorKind::http_status(response.status, response.error_for_status().error());
  }

  co_return read_answer(response.body);
}

}  // namespace rpc_client
