#pragma once
// QuorixRpcPool: the worker's handle on the Quorix network, one RpcClient per
// configured endpoint URL, always used together. Every operation asks all
// endpoints at once; one failing endpoint fails an operation only when no
// other endpoint gives a good answer. A copy shares the clients; the pool has
// no lock, no cache and no preferred endpoint, so every call starts from the
// full list. An operation returns as soon as its outcome is known; requests
// still running then are left to finish in the background (each keeps its
// client and what it sends alive, and ends at the latest at the client's
// timeout), so one slow or dead endpoint costs only its own requests.
//
// Fan-out shapes:
//  - first success wins (answer order): `get_request_data`, `get_blockhash`;
//  - the first success in client order wins, so the endpoints before it
//    must have answered: `send_tx`, `get_transaction_status`;
//  - the first `Submitted` wins, whenever it comes: `complete_request`. Its
//    other calls still run to their end, within the bounds below, and their
//    failures are logged then, which may be after the call has returned.
// Failed answers judged before the winner are logged at WARN (a missing
// account at DEBUG); answers after it are dropped unlogged. A request whose
// answer is no longer needed runs on rather than being aborted, since an
// aborted HTTP/1.1 request takes its connection along, while fewer than
// kMaxBackgroundLosers of its endpoint and kMaxBackgroundRequests of the
// process do so; past that it is aborted (a submission so aborted is not
// logged). Log
// target `common::quorix_rpc_pool`. URLs in log lines, error texts and event
// texts go through platform::redact_url; the sweep keypair text never leaves
// the pool. An exception inside a fan-out becomes the operation's error
// "RPC fan-out failed: {what}".
//
//   auto pool = common::QuorixRpcPool::create(urls, 3, std::chrono::milliseconds(1), keypair_text);
//   auto data = co_await pool.get_request_data(address);  // Result<optional<bytes>>
//   auto done = co_await pool.complete_request(record);   // Status

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/core/result.hpp"
#include "sdk/hash.hpp"
#include "sdk/message.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"

namespace rpc_client {
class RpcClient;
}

namespace common {

// The bridge program that the sweep's update-deposit-request instruction
// calls: base58 "QuoriXBridge1111111111111111111111111111111".
inline constexpr sdk::Pubkey kBridgeProgramId{{0x06, 0x20, 0x11, 0x94, 0x75, 0x3b, 0xed, 0x9a, 0x78, 0x26, 0x10,
                                               0xff, 0x4a, 0xbc, 0xa8, 0x02, 0x1e, 0x9c, 0x51, 0x8a, 0x7b, 0xa8,
                                               0x7f, 0xb8, 0x71, 0xf9, 0xdc, 0x6f, 0x80, 0x00, 0x00, 0x00}};

// Request timeout of every client the pool builds.
inline constexpr std::chrono::seconds kQuorixRpcTimeout{30};

// Requests per endpoint that lost a race (their answer no longer needed, or
// a submission's other calls once one endpoint accepted) and are left to
// finish rather than aborted, across all copies of a pool. Past it a loser
// is aborted, which costs its connection.
inline constexpr std::size_t kMaxBackgroundLosers = 32;
// The same for all endpoints of all pools together: each such request may
// hold an answer being received, and a few endpoints slow to answer or
// answering large would otherwise pile them up without bound.
inline constexpr std::size_t kMaxBackgroundRequests = 128;

class QuorixRpcPool {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using Clients = std::vector<std::shared_ptr<const rpc_client::RpcClient>>;

  // One client per URL, in order, each with a 30-second request timeout and
  // "confirmed" commitment. Sends nothing and does not check the URLs (a bad
  // one fails as that endpoint's error on each call); an empty list gives a
  // pool without clients. The keypair text is kept as it is, unparsed.
  static QuorixRpcPool create(std::vector<std::string> urls, uint32_t max_retries,
                              std::chrono::milliseconds retry_delay, std::string sweep_keypair);

  // Over clients built elsewhere (tests use scripted transports). Result i
  // is named by url i, or "unknown" past the end of `urls`.
  QuorixRpcPool(Clients clients, std::vector<std::string> urls, uint32_t max_retries,
                std::chrono::milliseconds retry_delay, std::string sweep_keypair);

  const Clients& clients() const { return clients_; }
  const std::vector<std::string>& urls() const { return urls_; }
  uint32_t max_retries() const { return max_retries_; }
  std::chrono::milliseconds retry_delay() const { return retry_delay_; }
  // Requests of client i that lost a race and are still finishing.
  std::size_t background_requests(std::size_t i) const { return backlog_[i].load(); }
  // The same for every endpoint of every pool.
  static std::size_t all_background_requests();

  // The request account's data bytes, from the first endpoint that returns
  // the account ("getAccountInfo", base64+zstd, confirmed); nullopt when no
  // endpoint has it and none failed (also without clients). Errors:
  //   "Invalid pubkey '{address}': {parse error}"            no request sent
  //   "All RPCs errored for account {a} ({n}/{total} errored: [{url}: {err}, ...])"
  //   "Partial RPC failure for account {a} ({n}/{total} not-found: [{url} (slot {s}), ...],
  //    {m}/{total} errored: [...])"
  // Entries in answer order; total is the number of clients. An account
  // whose data does not decode counts as not found. Single attempt per
  // endpoint; max_retries and retry_delay do not apply.
  Task<platform::Result<std::optional<std::vector<uint8_t>>>> get_request_data(std::string address) const;

  // A swap, withdrawal or claim through the cross-chain submission methods:
  // up to max_retries attempts, each sent to every endpoint; the first
  // `Submitted` ends the call with success at once. The answers are judged
  // in client order up to the first `Submitted` once all have come (in the
  // background after a success). Any other answer (Duplicate included) or a
  // client error is a WARN
  // "RPC submission on: [{url}] failed: {answer or error debug} for tx_request hash: {hash:?}".
  // A pause of retry_delay follows every failed attempt, the last one too.
  // Then: "All RPC endpoints failed to submit the request for tx_request hash: {hash:?}".
  // A sweep record is refused with "Sweeps must be sent as signed
  // transactions, not cross-chain submissions" and nothing sent.
  Task<platform::Status> complete_request(CompleteData record) const;

  // A sweep as a signed transaction: the update-deposit-request instruction
  // signed with the sweep keypair over a fresh blockhash, sent to every
  // endpoint once, then polled with getTransaction up to max_retries x 10
  // times (saturating). Events under `event` (never trace-terminating):
  // "Craft sweep transaction" > "Get latest Quorix blockhash", then
  // "Send Quorix transaction", then "Get transaction status from Quorix";
  // each ended with the failure text of its step, a step not reached not
  // created. Fails, nothing sent, when max_retries is 0 (the status could
  // never be checked) or the keypair text does not read (the error names the
  // keypair's fault, never its text). A transaction found with an error in
  // its status meta fails with that error's display text.
  Task<platform::Status> complete_sweep(CompleteSweep record, EventWrapper event) const;

  // The instruction: bridge program; accounts [sweep authority (signer,
  // writable), deposit request PDA (writable)]; data 04, 01, u32 LE length of
  // the hash text, its bytes. Fails only for a text of 2^32 bytes or more.
  static platform::Result<sdk::Instruction> craft_update_deposit_request_instruction(
      std::string_view transaction_hash, const sdk::Pubkey& deposit_request_pda, const sdk::Pubkey& sweep_authority);

  // The first blockhash any endpoint returns (answer order); each failure
  // before it a WARN "Failed to get latest quorix blockhash due to: {}".
  // Ends `event` without error on success; on failure ends `event`, then
  // `craft_event`, with the last failure text (empty without clients) and
  // returns it.
  Task<platform::Result<sdk::Hash>> get_blockhash(EventWrapper event, EventWrapper craft_event) const;

  // One pass over every endpoint (skip preflight, preflight commitment
  // "processed"); the first acceptance in client order gives the signature.
  // Failures before it: WARN "Failed to send Quorix transaction due to: {}".
  // Without an acceptance ends `event` with the last failure text and
  // returns it; on success leaves `event` to the caller. The sends keep a
  // copy of `transaction`.
  Task<platform::Result<sdk::Signature>> send_tx(const sdk::Transaction& transaction, EventWrapper event) const;

  // Polls every endpoint (base64, confirmed, version 0) until one returns the
  // transaction, up to max_retries x 10 attempts (saturating at 2^32 - 1),
  // each failed attempt followed by retry_delay. Per failure a WARN
  // "Failed to get transaction status from Quorix due to: {} for hash: {}".
  // A transaction found with an error (meta "err" or status Err) ends the
  // polling with that error's display text. Failures end `event` with the
  // text; success leaves `event` to the caller.
  Task<platform::Status> get_transaction_status(sdk::Signature signature, EventWrapper event) const;

 private:
  Clients clients_;
  std::vector<std::string> urls_;
  std::string sweep_keypair_;
  std::chrono::milliseconds retry_delay_;
  uint32_t max_retries_;
  // Per client: its requests now finishing in the background.
  std::shared_ptr<std::atomic<std::size_t>[]> backlog_;
};

// The consume loop's lookup: the pool's lookup, with "no endpoint has it"
// made the error "Account {address} not found on any RPC endpoint", and the
// data decoded as a RequestData (its decoder's errors passed on).
boost::asio::awaitable<platform::Result<RequestData>> get_request_data_from_quorix(const QuorixRpcPool& pool,
                                                                                   std::string address);

}  // namespace common
