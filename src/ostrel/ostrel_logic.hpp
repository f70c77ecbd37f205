#pragma once
// OstrelLogic: the chain logic of the SVM chain, the PollerLogic of this build.
//
// For each request it fetches the external transaction named by the message
// (getTransaction, retried with a doubling delay), checks that it has a status
// meta, succeeded and decodes, and returns the partial completion record of
// the message's type; for a swap the output amount is what the bank's
// liquidity vault gained of the output token. Events go under the handed-in
// event (never ended here); log lines have the target `ostrel::ostrel_logic`.
//
// A plain record: built once with a literal and copied for every poller;
// copies share the client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/event_wrapper.hpp"
#include "common/poller_logic.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "ostrel/svm_rpc_client.hpp"
#include "ostrel/svm_types.hpp"
#include "platform/core/result.hpp"

namespace ostrel {

// A computed delay above this ends the fetch loop.
inline constexpr uint64_t kRetryDelayLimitMs = 60'000;

struct OstrelLogic {
  std::shared_ptr<svm::RpcClient> external_rpc_client;
  // Base of the doubling delay: the n-th failed call waits initial * 2^n ms.
  uint64_t external_rpc_retry_initial_delay = 1000;
  // Bounds the attempts only when the initial delay is 0 (the delay limit
  // would never end the loop then); otherwise the delay limit alone does.
  uint32_t external_rpc_retry_max_attempts = 3;

  // Parses the hash at once (a bad one gives a coroutine that fails without
  // fetching); copies what it needs of `message`, so the message need not
  // outlive the call.
  common::ProcessMessageResult process_message(const common::PollerMessage& message, common::RequestData request,
                                               common::EventWrapper event) const;

  // The checks of a fetched transaction, in order: a meta is present
  // ("No meta found for tx {}", TransactionFailed), its "err" is unset
  // ("Transaction failed for tx {}", TransactionFailed), the transaction
  // decodes ("No tx data found for tx {}", NoTransactionFound). Logs each
  // failure at ERROR, success at INFO; returns the meta.
  static platform::Result<svm::UiTransactionStatusMeta> extract_tx_and_meta(
      svm::EncodedConfirmedTransactionWithStatusMeta tx, const svm::Signature& signature);

  // (amount before, amount after) of the first token balance owned by `owner`
  // in `mint`, matched by owner and mint (never by account index). No
  // matching post entry, or a matching entry whose amount is not a u64 text,
  // fails with shared_struct::Error NoParsedData; no matching pre entry is 0.
  static platform::Result<std::pair<uint64_t, uint64_t>> get_token_balances(const svm::UiTransactionStatusMeta& meta,
                                                                            const svm::Pubkey& owner,
                                                                            const svm::Pubkey& mint);
};

static_assert(common::PollerLogic<OstrelLogic>);

// A raw token amount: an optional '+', then one or more decimal digits, with
// a value that fits in 64 bits; nullopt for anything else.
std::optional<uint64_t> parse_token_amount(std::string_view text);

// The delay after the `attempt`-th failed call (1-based): initial * 2^attempt
// ms, nullopt when that does not fit in 64 bits.
std::optional<uint64_t> retry_delay_ms(uint64_t initial_delay_ms, uint32_t attempt);

// The liquidity vault of the bank program: the program-derived address of the
// seed "vault" under quorix_bank::ID.
svm::Pubkey liquidity_vault();

}  // namespace ostrel
