#pragma once
// RelayerHelper: swap, withdrawal and claim completions reported to the
// relayer HTTP API instead of the Quorix network's cross-chain methods.
//
// One call posts the record as compact JSON (Content-Type application/json)
// to the base URL's path, every trailing '/' removed, followed by
// "/complete-swap", "/complete-withdrawal" or "/complete-claim" (a query of
// the base URL, such as an API key, stays after the joined path), with the
// request's trace identifiers in the body. Up to `max_retries` attempts,
// strictly one after another, each failed one (a status outside 200-299, or
// no answer) logged at WARN and followed by `retry_delay`, the last one too.
// A 2xx status line is success whatever follows it: its body is not awaited,
// so a slow, cut or oversized body never makes an accepted POST go out again.
// An error status's body is read for the WARN line, up to kMaxAnswerBytes.
// Every POST is bounded by `request_timeout`, so a relayer that never answers
// cannot hold a delivery's work permit for ever. Sweeps are refused: they go
// as signed transactions through QuorixRpcPool::complete_sweep.
//
// Log target `common::helpers::relayer_helper`:
//   INFO "Successfully completed {kind} via relayer API: tx {tx}"
//   WARN "Relayer API returned error status {code reason}: {body} for tx {tx}"
//   WARN "Failed to submit {kind} to relayer API: {http error} for tx {tx}"
// The final error: "Failed to complete {kind} via relayer API after {max_retries} retries for tx {tx}".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/shared_struct.hpp"
#include "platform/core/result.hpp"

namespace common::relayer_helper {

inline constexpr std::chrono::seconds kRelayerRequestTimeout{30};
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 10;

// The trace identifiers sent with a completion; every field is copied into
// the body as it is.
struct TraceContext {
  std::string span_id;                        // "spanId"
  std::optional<std::string> parent_span_id;  // "parentSpanId"
  std::string request_account_address;        // "requestAccountAddress" (swap, withdrawal)
  std::optional<int64_t> start_time;          // "startTime", ms since the Unix epoch
};

// A plain record; the poller holds one only when the relayer URL is set.
struct RelayerHelper {
  std::string relayer_api_url;
  std::chrono::milliseconds retry_delay{0};
  uint32_t max_retries = 0;
  std::chrono::milliseconds request_timeout{kRelayerRequestTimeout};

  // Success on the first 2xx answer (its body is not read). A sweep record
  // fails at once with "Sweeps must use RPC, not relayer API", nothing sent;
  // max_retries 0 fails at once with the final error, nothing sent.
  boost::asio::awaitable<platform::Status> complete_request(CompleteData record,
                                                            std::optional<TraceContext> trace) const;
};

// "swap", "withdrawal", "claim"; empty for a sweep.
std::string_view kind_word(TransactionExecutionRequestType kind);

// The POST target: the path of `base` without its trailing '/'s, then the
// kind's path, then the query and fragment of `base` if any; nullopt for a
// sweep.
std::optional<std::string> request_url(std::string_view base, TransactionExecutionRequestType kind);

// The compact JSON body of the record's kind: keys in the relayer's order,
// chainId and startTime as integers, keys and amounts as texts, optional keys
// left out (never null) when absent; nullopt for a sweep. Swap keys:
// chainId, transactionHash, swapRequestId, user, inputMint, outputMint,
// outputAmount, then from the trace spanId, parentSpanId,
// requestAccountAddress, startTime. Withdrawal: chainId, transactionHash,
// user, withdrawalRequestId, originMint, then the same four. Claim: chainId,
// transactionHash, requestAccountAddress (the record's, always), spanId,
// parentSpanId, startTime.
std::optional<std::string> request_body(const CompleteData& record, const std::optional<TraceContext>& trace);

}  // namespace common::relayer_helper

namespace common {
using relayer_helper::RelayerHelper;
using relayer_helper::TraceContext;
}  // namespace common
