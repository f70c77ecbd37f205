/*
 * Builds the URL and JSON body of a completion and posts them in a bounded retry loop.
 * complete_request makes both once, before any network work, so each attempt sends the same
 * request. request_url and request_body refuse a sweep with nullopt, which becomes an error before
 * a client exists. The coroutine reads the helper's own fields after it has been suspended, so the
 * RelayerHelper must outlive the call.
 */
#include "common/helpers/relayer_helper.hpp"

#include <utility>

#include "platform/core/log.hpp"
#include "platform/http/client.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

namespace common::relayer_helper {

namespace {

constexpr std::string_view kTarget = "common::helpers::relayer_helper";

namespace log = platform::log;
namespace json = platform::json;
using platform::Error;
using platform::Status;

// The trace members every body ends with; `with_account` is false for a
// claim, whose body carries the record's own address instead.
void write_trace(json::Writer& w, const std::optional<TraceContext>& trace, bool with_account) {
  if (!trace) return;
  w.member("spanId", trace->span_id);
  if (trace->parent_span_id) w.member("parentSpanId", *trace->parent_span_id);
  // A claim's body already holds this key from the record; writing it here too would put it in the
  // object twice.
  if (with_account) w.member("requestAccountAddress", trace->request_account_address);
  if (trace->start_time) w.member("startTime", *trace->start_time);
}

}  // namespace

std::string_view kind_word(TransactionExecutionRequestType kind) {
  switch (kind) {
    case TransactionExecutionRequestType::Swap: return "swap";
    case TransactionExecutionRequestType::Withdrawal: return "withdrawal";
    case TransactionExecutionRequestType::Claim: return "claim";
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a kind added later.
    case TransactionExecutionRequestType::Sweep: break;
  }
  return {};
}

std::optional<std::string> request_url(std::string_view base, TransactionExecutionRequestType kind) {
  if (kind == TransactionExecutionRequestType::Sweep) return std::nullopt;
  std::string_view tail;
  // The query or fragment is set aside first, so that slashes are trimmed from the path alone:
  // "/api/?k=1" splits into "/api/" and "?k=1", and a swap gives "/api/complete-swap?k=1".
  if (auto cut = base.find_first_of("?#"); cut != std::string_view::npos) {
    tail = base.substr(cut);
    base = base.substr(0, cut);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/complete-";
  url += kind_word(kind);
  url += tail;
  return url;
}

// Members go out in the order of the calls, so moving a call changes the body's key order. The
// record's accessors are tried in turn, and the first that gives a non-null pointer picks the
// kind's members.
std::optional<std::string> request_body(const CompleteData& record, const std::optional<TraceContext>& trace) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("chainId", cross_chain_primitives::to_u32(record.chain_id()));
  if (const auto* s = record.as_swap()) {
    w.member("transactionHash", s->transaction_hash)
        .member("swapRequestId", s->swap_request_id)
        .member("user", s->user.display())
        .member("inputMint", s->input_mint)
        .member("outputMint", s->output_mint)
        .member("outputAmount", s->output_amount.display());
    write_trace(w, trace, true);
  } else if (const auto* wd = record.as_withdrawal()) {
    w.member("transactionHash", wd->transaction_hash)
        .member("user", wd->user.display())
        .member("withdrawalRequestId", wd->withdrawal_request_id)
        .member("originMint", wd->origin_mint);
    write_trace(w, trace, true);
  } else if (const auto* c = record.as_claim()) {
    w.member("transactionHash", c->transaction_hash)
        .member("requestAccountAddress", c->request_account_address.display());
    write_trace(w, trace, false);
  } else {
    // The object begun in the local string is dropped with it, so a caller never sees unfinished
    // JSON.
    return std::nullopt;
  }
  w.end_object();
  return out;
}

boost::asio::awaitable<Status> RelayerHelper::complete_request(CompleteData record,
                                                               std::optional<TraceContext> trace) const {
  const std::string tx = record.transaction_hash();
  auto url = request_url(relayer_api_url, record.kind());
  auto body = request_body(record, trace);
  // Must come before the dereferences of url and body in the loop.
  if (!url || !body) co_return Error("Sweeps must use RPC, not relayer API");
  const std::string kind(kind_word(record.kind()));

  // One client per call, serving all its attempts; the engine underneath
  // keeps the connections.
  platform::http::ClientOptions options;
  options.timeout = request_timeout;
  options.max_body_bytes = kMaxAnswerBytes;
  options.success_on_head = true;
  auto client = platform::http::Client::create(std::move(options));
  if (!client) co_return Error("Failed to set up the relayer API client: " + client.error().display());
  const platform::http::Headers headers{{"Content-Type", "application/json"}};

  for (uint32_t attempt = 0;; ++attempt) {
    // Tested before the post, so max_retries counts posts in total, not extra ones after the
    // first. With 3, attempts 0, 1 and 2 each post and sleep, and attempt 3 returns the error.
    if (attempt >= max_retries) {
      co_return Error("Failed to complete " + kind + " via relayer API after " + std::to_string(max_retries) +
                      " retries for tx " + tx);
    }
    // A post that times out may still have reached the relayer, so the same completion can arrive
    // there more than once.
    auto answer = co_await client->post(*url, *body, headers);
    if (answer && answer->success()) {
      log::info(kTarget, "Successfully completed " + kind + " via relayer API: tx " + tx);
      co_return platform::ok_status();
    }
    // An answer here has an error status, while an empty result means the post itself failed; both
    // count as one attempt and are retried alike, whatever the status.
    if (answer) {
      log::warn(kTarget, "Relayer API returned error status " + platform::http::status_text(answer->status) + ": " +
                             answer->body + " for tx " + tx);
    } else {
      // The transport's text names the URL already redacted.
      log::warn(kTarget, "Failed to submit " + kind + " to relayer API: " + answer.error().display() + " for tx " + tx);
    }
    // Suspends only this coroutine, so other work on the executor goes on during the delay.
    co_await platform::runtime::sleep(retry_delay);
  }
}

}  // namespace common::relayer_helper
