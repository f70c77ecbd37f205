#pragma once
// RpcClient: the asynchronous client of one Quorix RPC endpoint. Each
// operation builds a positional params array, awaits exactly one transport
// call and reads the result into a typed value. No operation retries, waits
// for confirmation or queries the node's version; the pool does the fan-out
// and the retries. Safe to share between tasks (all operations are const).
//
//   auto client = rpc_client::RpcClient::new_with_timeout_and_commitment(
//       url, std::chrono::seconds(30), CommitmentConfig::confirmed());
//   auto hash = co_await client.get_latest_blockhash();   // Result<sdk::Hash>
//   if (!hash) log(hash.error().display());
//
// Every failure is a client_error::Error; transport errors and results that
// do not read carry the operation's method, except where noted below.
// Log target "quorix_rpc_client::nonblocking::rpc_client" (TRACE / DEBUG).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cross_chain_primitives/cross_chain_response.hpp"
#include "cross_chain_primitives/u256.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"
#include "rpc_client/rpc_sender.hpp"
#include "rpc_client_api/client_error.hpp"
#include "rpc_client_api/config.hpp"
#include "rpc_client_api/response.hpp"
#include "sdk/hash.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/signature.hpp"
#include "sdk/transaction.hpp"

namespace transaction_status_client_types {
struct EncodedConfirmedTransactionWithStatusMeta;
}

namespace rpc_client {

using rpc_client_api::CommitmentConfig;
using rpc_client_api::Response;
using rpc_client_api::RpcAccountInfoConfig;
using rpc_client_api::RpcSendTransactionConfig;
using rpc_client_api::RpcTransactionConfig;
using rpc_client_api::UiTransactionEncoding;

// A decoded account of a getAccountInfo answer.
struct Account {
  uint64_t lamports = 0;
  std::vector<uint8_t> data{};
  sdk::Pubkey owner{};
  bool executable = false;
  uint64_t rent_epoch = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

// The typed signature that names a transaction: its first one; nullptr for a
// transaction without signatures.
const sdk::TypedSignature* get_typed_signature(const sdk::Transaction& transaction);

// The wire bytes of `transaction` as base58 or base64 text. Any other
// encoding: Custom "unsupported encoding: {}. Supported encodings: base58,
// base64"; a transaction that does not serialize: Custom "Serialization
// failed: {}". No request attached.
client_error::Result<std::string> serialize_and_encode(const sdk::Transaction& transaction,
                                                       UiTransactionEncoding encoding);

struct RpcClientConfig {
  CommitmentConfig commitment{};
  // Kept for callers that confirm transactions; no operation here reads it.
  std::optional<std::chrono::milliseconds> confirm_transaction_initial_timeout{};
};

class RpcClient {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  template <class T>
  using Result = client_error::Result<T>;

  // An HttpSender for `url` with the given request timeout; stops the process
  // only when the HTTP client cannot be set up (see HttpSender).
  static RpcClient new_with_timeout_and_commitment(std::string url, std::chrono::milliseconds timeout,
                                                   CommitmentConfig commitment);
  // Over any transport (tests use a scripted one).
  RpcClient(std::unique_ptr<RpcSender> sender, RpcClientConfig config);

  RpcClient(RpcClient&&) noexcept = default;
  RpcClient& operator=(RpcClient&&) noexcept = default;

  const CommitmentConfig& commitment() const { return config_.commitment; }
  std::string url() const { return sender_->url(); }
  RpcTransportStats get_transport_stats() const { return sender_->get_transport_stats(); }

  // The generic call: the result read as T. A transport error comes back
  // with `request` attached; a result that does not read as T is a Json error
  // with the reader's message and `request`. `params` must be an array or
  // null (anything else is a programming error and stops the program).
  template <class T>
  Task<Result<T>> send(RpcRequest request, platform::json::Value params) const;

  // "getAccountInfo" [base58 key, config]. Any failure of the call: ForUser
  // "AccountNotFound: pubkey={}: {}"; a null result: ForUser
  // "AccountNotFound: pubkey={}" (neither carries a request); a result that is
  // not a Response: Json without request. Data that does not decode, or an
  // owner that is not a key, gives no account (not an error).
  Task<Result<Response<std::optional<Account>>>> get_account_with_config(sdk::Pubkey pubkey,
                                                                         RpcAccountInfoConfig config) const;

  // "getLatestBlockhash" [{"commitment": level}]: the hash and the last valid
  // block height. A blockhash that is not a Hash text: ParseError "Hash".
  Task<Result<std::pair<sdk::Hash, uint64_t>>> get_latest_blockhash_with_commitment(CommitmentConfig commitment) const;
  // The same with the client's default commitment, the hash alone.
  Task<Result<sdk::Hash>> get_latest_blockhash() const;

  // "getTransaction" [base58 signature, config]. A null result (unknown
  // transaction) or any non-object is a Json error naming "struct
  // EncodedConfirmedTransactionWithStatusMeta".
  Task<Result<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>> get_transaction_with_config(
      sdk::Signature signature, RpcTransactionConfig config) const;

  // "sendTransaction" [encoded transaction, config], the config's encoding
  // defaulting to base64 and its preflight commitment to finalized. The node
  // must answer with the transaction's own signature: another one is
  // RpcRequestError "RPC node returned mismatched signature {}, expected {}",
  // text that is not a signature a ParseError. A transaction without any
  // signature fails before anything is sent. `transaction` must stay alive
  // until the returned task has finished.
  Task<Result<sdk::Signature>> send_transaction_with_config(const sdk::Transaction& transaction,
                                                            RpcSendTransactionConfig config) const;

  // The Quorix cross-chain submissions; every param is a JSON string (chain id
  // in decimal, keys in base58, the amount in decimal), in this order.
  Task<Result<cross_chain_primitives::CrossChainResponse>> submit_cross_chain_claim(uint32_t chain_id,
                                                                                    std::string transaction_hash,
                                                                                    sdk::Pubkey request_account) const;
  Task<Result<cross_chain_primitives::CrossChainResponse>> submit_cross_chain_complete_swap(
      uint32_t chain_id, std::string transaction_hash, std::string swap_request_id, sdk::Pubkey user,
      std::string input_mint, std::string output_mint, cross_chain_primitives::U256 output_amount) const;
  Task<Result<cross_chain_primitives::CrossChainResponse>> submit_cross_chain_complete_withdrawal(
      uint32_t chain_id, std::string transaction_hash, sdk::Pubkey user, std::string withdrawal_request_id,
      std::string origin_mint) const;

 private:
  // The transport's answer with `request` attached to a failure.
  Task<Result<platform::json::Value>> send_raw(RpcRequest request, platform::json::Value params) const;

  std::unique_ptr<RpcSender> sender_;
  RpcClientConfig config_;
};

namespace detail {
// Reads `value` as T; a failure is a Json error carrying `request`.
template <class T>
client_error::Result<T> read_result(const platform::json::Value& value, RpcRequest request) {
  client_error::Result<T> out(std::in_place);
  auto st = read_json(value, *out);
  if (!st) {
    return client_error::Error(client_error::ErrorKind::json(std::move(st).error())).with_request(request);
  }
  return out;
}
}  // namespace detail

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once it
// inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class T>
RpcClient::Task<RpcClient::Result<T>> RpcClient::send(RpcRequest request, platform::json::Value params) const {
  auto answer = co_await send_raw(request, std::move(params));
  if (!answer) co_return std::move(answer).error();
  co_return detail::read_result<T>(*answer, request);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace rpc_client
