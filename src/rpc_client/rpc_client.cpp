/*
 * Turns typed calls on an RPC endpoint into positional JSON params, and the answers back into
 * typed values. Each transport call goes through `send_raw`, which attaches the method to a
 * failure. Operations that need only the value use the template `send`, which adds the typed read;
 * account lookup and transaction submission call `send_raw` directly and rework or log the failure
 * before they return. Beyond its sender and its configuration the client holds nothing between
 * calls.
 */
#include "rpc_client/rpc_client.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/core/codecs.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "rpc_client/http_sender.hpp"
#include "transaction_status_client_types/account/ui_account.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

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
using cross_chain_primitives::CrossChainResponse;
using rpc_client_api::RpcError;
using transaction_status_client_types::account::UiAccount;

constexpr std::string_view kTarget = "quorix_rpc_client::nonblocking::rpc_client";

// A params array of JSON strings. (Built outside any co_await expression:
// GCC 12 miscompiles braced lists there.)
template <class... S>
json::Value strings(S&&... items) {
  // The comma fold runs left to right, so the array keeps the argument order. The items must
  // already be text: a number is converted by the caller.
  json::Array a;
  a.reserve(sizeof...(S));
  (a.emplace_back(std::string(std::forward<S>(items))), ...);
  return json::Value(std::move(a));
}

json::Value params_of(json::Value first, json::Value second) {
  json::Array a;
  a.reserve(2);
  a.push_back(std::move(first));
  a.push_back(std::move(second));
  return json::Value(std::move(a));
}

// All or nothing: if the data does not decode or the owner is not a key, the whole account is
// dropped, never half filled.
std::optional<Account> to_account(const UiAccount& ui) {
  auto data = ui.data.decode();
  if (!data) return std::nullopt;
  auto owner = sdk::Pubkey::from_str(ui.owner);
  if (!owner) return std::nullopt;
  return Account{ui.lamports, std::move(*data), *owner, ui.executable, ui.rent_epoch};
}

}  // namespace

// The pointer refers into `transaction`, so it is valid only while that object lives and its
// signatures are left unchanged.
const sdk::TypedSignature* get_typed_signature(const sdk::Transaction& transaction) {
  if (transaction.signatures.empty()) return nullptr;
  return &transaction.signatures.front();
}

client_error::Result<std::string> serialize_and_encode(const sdk::Transaction& transaction,
                                                       UiTransactionEncoding encoding) {
  // Runs before the encoding is looked at, so a transaction that cannot be serialized reports
  // that, even when its encoding is unsupported too.
  auto bytes = transaction.serialize();
  if (!bytes) return ErrorKind::custom("Serialization failed: " + bytes.error().display());
  switch (encoding) {
    case UiTransactionEncoding::Base58: return platform::codecs::base58_encode(*bytes);
    case UiTransactionEncoding::Base64: return platform::codecs::base64_encode(*bytes);
    default:
      return ErrorKind::custom("unsupported encoding: " + rpc_client_api::display(encoding) +
                               ". Supported encodings: base58, base64");
  }
}

RpcClient RpcClient::new_with_timeout_and_commitment(std::string url, std::chrono::milliseconds timeout,
                                                     CommitmentConfig commitment) {
  return RpcClient(HttpSender::new_with_timeout(std::move(url), timeout), RpcClientConfig{commitment, std::nullopt});
}

// Takes ownership of the sender, which must not be null: `send_raw`, `url` and
// `get_transport_stats` use it without a check. A moved-from client has no sender left, so none of
// them may be called on it.
RpcClient::RpcClient(std::unique_ptr<RpcSender> sender, RpcClientConfig config)
    : sender_(std::move(sender)), config_(config) {}

// The coroutine keeps `this`, not a copy of the client, so the client must stay alive until the
// task has finished. `params` is taken by value and lives in the task's own frame.
RpcClient::Task<RpcClient::Result<json::Value>> RpcClient::send_raw(RpcRequest request, json::Value params) const {
  if (!params.is_array() && !params.is_null()) {
    // Every operation builds an array; anything else is a bug in this file.
    std::fputs("assertion failed: params.is_array() || params.is_null()\n", stderr);
    std::abort();
  }
  auto answer = co_await sender_->send(request, std::move(params));
  if (!answer) co_return std::move(answer).error().with_request(request);
  co_return std::move(answer).value();
}

RpcClient::Task<RpcClient::Result<Response<std::optional<Account>>>> RpcClient::get_account_with_config(
    sdk::Pubkey pubkey, RpcAccountInfoConfig config) const {
  const std::string key = pubkey.display();
  json::Value params = params_of(json::Value(key), rpc_client_api::to_value(config));
  auto answer = co_await send_raw(RpcRequest::GetAccountInfo, std::move(params));
  if (!answer) {
    // Every failure of the call, whatever its cause, takes this wording; the original kind and
    // code survive only as far as the text shows them.
    co_return RpcError::for_user("AccountNotFound: pubkey=" + key + ": " + answer.error().display());
  }
  // A null result differs from a Response whose value is null: the latter passes this test and
  // ends as a success with an empty optional.
  if (answer->is_null()) co_return RpcError::for_user("AccountNotFound: pubkey=" + key);

  auto read = json::read<Response<std::optional<UiAccount>>>(*answer);
  if (!read) co_return ErrorKind::json(std::move(read).error());
  auto& response = read.value();

  // The level test keeps the debug text from being built when tracing is off. Logged before the
  // conversion, so an account that `to_account` drops still shows here.
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget,
               "Response account " + pubkey.debug() + " " +
                   (response.value ? platform::debug::some(response.value->debug()) : platform::debug::none()));
  }

  Response<std::optional<Account>> out;
  out.context = std::move(response.context);
  if (response.value) out.value = to_account(*response.value);
  co_return out;
}

RpcClient::Task<RpcClient::Result<std::pair<sdk::Hash, uint64_t>>> RpcClient::get_latest_blockhash_with_commitment(
    CommitmentConfig commitment) const {
  json::Array params;
  params.push_back(rpc_client_api::to_value(commitment));
  auto answer = co_await send<Response<rpc_client_api::RpcBlockhash>>(RpcRequest::GetLatestBlockhash,
                                                                      json::Value(std::move(params)));
  if (!answer) co_return std::move(answer).error();
  auto hash = sdk::Hash::from_str(answer->value.blockhash);
  if (!hash) {
    // The call itself succeeded, so nothing has attached the request yet; it is added by hand, as
    // `read_result` does for a result that does not read.
    co_return client_error::Error(RpcError::parse_error("Hash")).with_request(RpcRequest::GetLatestBlockhash);
  }
  co_return std::pair<sdk::Hash, uint64_t>(*hash, answer->value.last_valid_block_height);
}

RpcClient::Task<RpcClient::Result<sdk::Hash>> RpcClient::get_latest_blockhash() const {
  auto answer = co_await get_latest_blockhash_with_commitment(config_.commitment);
  if (!answer) co_return std::move(answer).error();
  co_return answer->first;
}

RpcClient::Task<RpcClient::Result<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>>
RpcClient::get_transaction_with_config(sdk::Signature signature, RpcTransactionConfig config) const {
  json::Value params = params_of(json::Value(signature.display()), rpc_client_api::to_value(config));
  // A null answer gets no special case as it does in `get_account_with_config`: it goes on to the
  // typed read, which fails.
  co_return co_await send<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>(
      RpcRequest::GetTransaction, std::move(params));
}

RpcClient::Task<RpcClient::Result<sdk::Signature>> RpcClient::send_transaction_with_config(
    const sdk::Transaction& transaction, RpcSendTransactionConfig config) const {
  // Without a signature the node's answer could never be checked.
  const sdk::TypedSignature* own = get_typed_signature(transaction);
  if (!own) co_return ErrorKind::custom("transaction has no signature");
  // Copied before the wait, so the check at the end does not reach back into `transaction`.
  const sdk::Signature expected = own->get_signature();

  // This one value goes both to the encoder and into the config sent, so the node is told exactly
  // how the text was made. With no encoding set, both get base64.
  const UiTransactionEncoding encoding = config.encoding.value_or(UiTransactionEncoding::Base64);
  RpcSendTransactionConfig sent = config;
  sent.encoding = encoding;
  // The fallback is finalized, not the client's own commitment, which is not looked at here.
  sent.preflight_commitment = config.preflight_commitment.value_or(rpc_client_api::CommitmentLevel::Finalized);

  auto encoded = serialize_and_encode(transaction, encoding);
  if (!encoded) co_return std::move(encoded).error();

  json::Value params = params_of(json::Value(std::move(encoded).value()), rpc_client_api::to_value(sent));
  auto answer = co_await send_raw(RpcRequest::SendTransaction, std::move(params));
  if (!answer) {
    // Logging only: the error goes back to the caller unchanged. A failure that holds no response
    // error gives a null pointer here and skips the block.
    if (const auto* response = answer.error().response_error(); response && log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, std::to_string(response->code) + " " + response->message);
      using Preflight = rpc_client_api::RpcErrorDetail::SendTransactionPreflightFailure;
      if (const auto* failure = std::get_if<Preflight>(&response->data.value); failure && failure->result.logs) {
        const auto& logs = *failure->result.logs;
        for (std::size_t i = 0; i < logs.size(); ++i) {
          char number[24];
          // Numbers start at 1 and are padded to three columns, so "  1: " and " 12: " line up.
          // The 24 bytes hold the longest 64-bit value, 20 digits, and the terminating zero.
          std::snprintf(number, sizeof number, "%3zu", i + 1);
          log::debug(kTarget, std::string(number) + ": " + logs[i]);
        }
        log::debug(kTarget, "");
      }
    }
    co_return std::move(answer).error();
  }

  auto text = detail::read_result<std::string>(*answer, RpcRequest::SendTransaction);
  if (!text) co_return std::move(text).error();
  auto signature = sdk::Signature::from_str(*text);
  if (!signature) {
    const auto* why = signature.error().payload<sdk::SignatureError>();
    co_return RpcError::parse_error(why ? why->display() : signature.error().display());
  }
  // The first signature names the transaction, so a different one means the answer is about
  // something else and must not be returned as success.
  if (*signature != expected) {
    co_return RpcError::request_error("RPC node returned mismatched signature " + signature->display() + ", expected " +
                                      expected.display());
  }
  co_return expected;
}

RpcClient::Task<RpcClient::Result<CrossChainResponse>> RpcClient::submit_cross_chain_claim(
    uint32_t chain_id, std::string transaction_hash, sdk::Pubkey request_account) const {
  json::Value params = strings(std::to_string(chain_id), std::move(transaction_hash), request_account.display());
  auto answer = co_await send<Response<CrossChainResponse>>(RpcRequest::SubmitCrossChainClaim, std::move(params));
  if (!answer) co_return std::move(answer).error();
  // Only the value is handed on; the response's context is dropped.
  co_return answer->value;
}

RpcClient::Task<RpcClient::Result<CrossChainResponse>> RpcClient::submit_cross_chain_complete_swap(
    uint32_t chain_id, std::string transaction_hash, std::string swap_request_id, sdk::Pubkey user,
    std::string input_mint, std::string output_mint, cross_chain_primitives::U256 output_amount) const {
  // The position gives each string its meaning. The swap request id comes before the user here,
  // and since both are plain strings a mix-up would still compile and be sent.
  json::Value params = strings(std::to_string(chain_id), std::move(transaction_hash), std::move(swap_request_id),
                               user.display(), std::move(input_mint), std::move(output_mint), output_amount.display());
  auto answer =
      co_await send<Response<CrossChainResponse>>(RpcRequest::SubmitCrossChainCompleteSwap, std::move(params));
  if (!answer) co_return std::move(answer).error();
  co_return answer->value;
}

RpcClient::Task<RpcClient::Result<CrossChainResponse>> RpcClient::submit_cross_chain_complete_withdrawal(
    uint32_t chain_id, std::string transaction_hash, sdk::Pubkey user, std::string withdrawal_request_id,
    std::string origin_mint) const {
  // The user comes ahead of the request id, the other way round from the swap call above, so the
  // two lists cannot be copied from each other.
  json::Value params = strings(std::to_string(chain_id), std::move(transaction_hash), user.display(),
                               std::move(withdrawal_request_id), std::move(origin_mint));
  auto answer =
      co_await send<Response<CrossChainResponse>>(RpcRequest::SubmitCrossChainCompleteWithdrawal, std::move(params));
  if (!answer) co_return std::move(answer).error();
  co_return answer->value;
}

}  // namespace rpc_client
