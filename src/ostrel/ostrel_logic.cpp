#include "ostrel/ostrel_logic.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "common/helpers/quorix_helper.hpp"
#include "ostrel/quorix_bank.hpp"
#include "ostrel/svm_transaction.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once
// it inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel::ostrel_logic";

using common::CompleteData;
using common::EventName;
using common::EventWrapper;
using common::shared_struct::Error;
using platform::Result;

const svm::RpcTransactionConfig& transaction_config() {
  static const svm::RpcTransactionConfig config{svm::UiTransactionEncoding::Base64, svm::CommitmentLevel::Confirmed, 0};
  return config;
}

// A failed step's text: the ERROR line, the event's error and the result.
platform::Error fail_step(const EventWrapper& event, std::string text) {
  platform::log::error(kTarget, text);
  (void)event.end_and_send_event(text, false);
  return platform::Error(std::move(text));
}

// Everything one operation owns once process_message has returned.
struct Operation {
  std::string transaction_hash;
  common::TransactionExecutionRequestType type;
  std::string request_account_address;
  svm::Signature signature;
  // The signature's text, made once for every line and error that names it.
  std::string sig;
  common::RequestData request;
  EventWrapper event;
  std::shared_ptr<svm::RpcClient> client;
  uint64_t initial_delay;
  uint32_t max_attempts;
};

// getTransaction with back-off. Each attempt has its own event; the waits are
// on the asynchronous timer. The call is awaited on the io thread rather than
// in a blocking section: it holds no thread while in flight, and a hop to the
// blocking pool and back would cost two thread hand-offs per call for nothing.
// The answer is read on the io thread it resumes on (CPU work, never a wait).
platform::runtime::Task<Result<svm::EncodedConfirmedTransactionWithStatusMeta>> fetch(const Operation& op) {
  const std::string& sig = op.sig;
  uint32_t attempts = 0;
  for (;;) {
    EventWrapper attempt = op.event.create_child_event(EventName::GettingTransactionFromExternalChain);
    const svm::RpcTransactionConfig& config = transaction_config();
    auto fetched = co_await op.client->get_transaction_with_config(op.signature, config);
    if (fetched) {
      (void)attempt.end_and_send_event(std::nullopt, false);
      platform::log::info(kTarget, "Recieve tx " + sig + " with no errors");
      co_return std::move(fetched).value();
    }
    ++attempts;
    auto delay = retry_delay_ms(op.initial_delay, attempts);
    if (!delay || *delay > kRetryDelayLimitMs) {
      co_return fail_step(attempt, "Retry delay exceeded 1 minute for tx " + sig + ". Breaking retry loop");
    }
    // With no initial delay the limit above is never reached; the attempt
    // setting bounds the loop instead (at least one call is always made).
    if (op.initial_delay == 0 && attempts >= std::max<uint32_t>(op.max_attempts, 1)) {
      co_return fail_step(
          attempt, "Retry attempts exceeded " + std::to_string(attempts) + " for tx " + sig + ". Breaking retry loop");
    }
    (void)fail_step(attempt, "Error getting tx status for tx " + sig + " due to " + fetched.error().display() +
                                 " sleeping for " + std::to_string(*delay) + "ms");
    co_await platform::runtime::sleep(std::chrono::milliseconds(*delay));
  }
}

Result<CompleteData> finish_swap(const Operation& op, const svm::UiTransactionStatusMeta& meta,
                                 const EventWrapper& check) {
  const std::string& sig = op.sig;
  platform::log::info(kTarget, "Start processing swap tx " + sig);
  const common::RequestData::Swap* swap = op.request.as_swap();
  if (!swap) return fail_step(check, "No target token found for tx " + sig);

  auto mint_text = swap->token_is_output() ? common::quorix_helper::bytes_to_string_without_padding(swap->token_mint())
                                           : common::quorix_helper::get_chain_usdc_mint(cross_chain_primitives::to_u32(
                                                 cross_chain_primitives::ChainId::Solana));
  if (!mint_text) return std::move(mint_text).error();

  auto mint = svm::Pubkey::from_str(*mint_text);
  if (!mint) return fail_step(check, "Invalid output mint for tx " + sig + ": " + *mint_text);

  const svm::Pubkey vault = liquidity_vault();
  static const std::string vault_text = vault.display();
  platform::log::info(kTarget, "Liquidity pool account: " + vault_text);

  auto balances = OstrelLogic::get_token_balances(meta, vault, *mint);
  if (!balances) {
    const Error* kind = balances.error().payload<Error>();
    std::string name = kind ? std::string(common::shared_struct::debug(*kind)) : balances.error().message();
    return fail_step(check, "Failed to read token balances for tx " + sig + ": " + name);
  }
  auto [before, after] = *balances;
  if (after < before) {
    (void)fail_step(check, "Balance underflow detected: balance_from=" + std::to_string(before) +
                               ", balance_to=" + std::to_string(after));
    return common::shared_struct::to_error(Error::NoParsedData);
  }
  if (after == before) return fail_step(check, "No output amount found for tx " + sig);

  common::CompleteSwap record;
  record.chain_id = cross_chain_primitives::ChainId::Solana;
  record.transaction_hash = op.transaction_hash;
  record.user = sdk::Pubkey::new_unique();
  record.output_amount = cross_chain_primitives::U256(after - before);
  (void)check.end_and_send_event(std::nullopt, false);
  platform::log::info(kTarget, "Sending partial data back to main poller: " + record.debug());
  return CompleteData(std::move(record));
}

Result<CompleteData> build_result(const Operation& op, const svm::UiTransactionStatusMeta& meta,
                                  const EventWrapper& check) {
  using Type = common::TransactionExecutionRequestType;
  switch (op.type) {
    case Type::Withdrawal: {
      common::CompleteWithdrawal record;
      record.chain_id = cross_chain_primitives::ChainId::Solana;
      record.transaction_hash = op.transaction_hash;
      record.user = sdk::Pubkey::new_unique();
      platform::log::info(kTarget, "Sending partial data back to main poller: " + record.debug());
      (void)check.end_and_send_event(std::nullopt, false);
      return CompleteData(std::move(record));
    }
    case Type::Claim: {
      auto address = sdk::Pubkey::from_str(op.request_account_address);
      if (!address) return std::move(address).error();
      common::CompleteClaim record{cross_chain_primitives::ChainId::Solana, op.transaction_hash, *address};
      platform::log::info(kTarget, "Sending partial data back to main poller: " + record.debug());
      return CompleteData(std::move(record));
    }
    case Type::Sweep: {
      auto address = sdk::Pubkey::from_str(op.request_account_address);
      if (!address) return std::move(address).error();
      common::CompleteSweep record{cross_chain_primitives::ChainId::Solana, op.transaction_hash, *address};
      platform::log::info(kTarget, "Sending partial data back to main poller: " + record.debug());
      return CompleteData(std::move(record));
    }
    case Type::Swap: return finish_swap(op, meta, check);
  }
  return platform::Error("Unknown request type");
}

platform::runtime::Task<Result<CompleteData>> run(Operation op) {
  auto fetched = co_await fetch(op);
  if (!fetched) co_return std::move(fetched).error();

  // Dropped unsent whenever a check fails.
  EventWrapper check = op.event.create_child_event(EventName::CheckingTransactionStatusOnExternalChain);
  auto meta = OstrelLogic::extract_tx_and_meta(std::move(fetched).value(), op.signature);
  if (!meta) co_return std::move(meta).error();
  co_return build_result(op, *meta, check);
}

platform::runtime::Task<Result<CompleteData>> fail_at_once(platform::Error error) { co_return error; }

}  // namespace

common::ProcessMessageResult OstrelLogic::process_message(const common::PollerMessage& message,
                                                          common::RequestData request,
                                                          common::EventWrapper event) const {
  auto signature = svm::Signature::from_str(message.transaction_hash);
  if (!signature) return fail_at_once(std::move(signature).error());
  std::string sig = signature->display();
  return run(Operation{message.transaction_hash, message.type, message.request_account_address, *signature,
                       std::move(sig), std::move(request), std::move(event), external_rpc_client,
                       external_rpc_retry_initial_delay, external_rpc_retry_max_attempts});
}

Result<svm::UiTransactionStatusMeta> OstrelLogic::extract_tx_and_meta(svm::EncodedConfirmedTransactionWithStatusMeta tx,
                                                                      const svm::Signature& signature) {
  const std::string sig = signature.display();
  if (!tx.meta) {
    platform::log::error(kTarget, "No meta found for tx " + sig);
    return common::shared_struct::to_error(Error::TransactionFailed);
  }
  if (tx.meta->err) {
    platform::log::error(kTarget, "Transaction failed for tx " + sig);
    return common::shared_struct::to_error(Error::TransactionFailed);
  }
  if (!svm::decode(tx.transaction)) {
    platform::log::error(kTarget, "No tx data found for tx " + sig);
    return common::shared_struct::to_error(Error::NoTransactionFound);
  }
  platform::log::info(kTarget, "Extract tx " + sig + " with no errors");
  return std::move(*tx.meta);
}

namespace {
// An entry counts when its owner and mint texts are keys equal to the ones
// sought; `malformed` tells whether the owner or mint did not parse at all.
bool entry_matches(const svm::UiTransactionTokenBalance& entry, const svm::Pubkey& owner, const svm::Pubkey& mint,
                   bool& malformed) {
  malformed = false;
  if (!entry.owner) {
    malformed = true;
    return false;
  }
  auto entry_owner = svm::Pubkey::from_str(*entry.owner);
  auto entry_mint = svm::Pubkey::from_str(entry.mint);
  if (!entry_owner || !entry_mint) {
    malformed = true;
    return false;
  }
  return *entry_owner == owner && *entry_mint == mint;
}

const std::vector<svm::UiTransactionTokenBalance>& list_or_empty(
    const std::optional<std::vector<svm::UiTransactionTokenBalance>>& list) {
  static const std::vector<svm::UiTransactionTokenBalance> kEmpty;
  return list ? *list : kEmpty;
}
}  // namespace

Result<std::pair<uint64_t, uint64_t>> OstrelLogic::get_token_balances(const svm::UiTransactionStatusMeta& meta,
                                                                      const svm::Pubkey& owner,
                                                                      const svm::Pubkey& mint) {
  const svm::UiTransactionTokenBalance* post = nullptr;
  for (const auto& entry : list_or_empty(meta.post_token_balances)) {
    bool malformed = false;
    if (entry_matches(entry, owner, mint, malformed)) {
      post = &entry;
      break;
    }
    if (malformed) platform::log::error(kTarget, "Post post token owner not found");
  }
  if (!post) {
    platform::log::error(kTarget, "Post token balance not found");
    return common::shared_struct::to_error(Error::NoParsedData);
  }
  const svm::UiTransactionTokenBalance* pre = nullptr;
  for (const auto& entry : list_or_empty(meta.pre_token_balances)) {
    bool malformed = false;
    if (entry_matches(entry, owner, mint, malformed)) {
      pre = &entry;
      break;
    }
  }

  // A malformed amount is refused rather than read as 0: a 0 "before" would
  // turn the vault's whole balance into the swap's output.
  uint64_t before = 0;
  if (pre) {
    auto amount = parse_token_amount(pre->ui_token_amount.amount);
    if (!amount) {
      platform::log::error(kTarget, "Invalid pre token amount " + platform::debug::quote(pre->ui_token_amount.amount));
      return common::shared_struct::to_error(Error::NoParsedData);
    }
    before = *amount;
  }
  auto after = parse_token_amount(post->ui_token_amount.amount);
  if (!after) {
    platform::log::error(kTarget, "Invalid post token amount " + platform::debug::quote(post->ui_token_amount.amount));
    return common::shared_struct::to_error(Error::NoParsedData);
  }
  return std::pair{before, *after};
}

std::optional<uint64_t> parse_token_amount(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> retry_delay_ms(uint64_t initial_delay_ms, uint32_t attempt) {
  if (initial_delay_ms == 0) return 0;
  if (attempt >= 64) return std::nullopt;
  uint64_t factor = uint64_t{1} << attempt;
  uint64_t delay = 0;
  if (__builtin_mul_overflow(initial_delay_ms, factor, &delay)) return std::nullopt;
  return delay;
}

svm::Pubkey liquidity_vault() {
  // Both inputs are constants, and the search (hashes and curve checks) is
  // not free, so it runs once rather than for every swap.
  static const svm::Pubkey vault = [] {
    const std::span<const uint8_t> seeds[] = {
        std::span(reinterpret_cast<const uint8_t*>(quorix_bank::kVaultSeed.data()), quorix_bank::kVaultSeed.size())};
    // The bank id is fixed, and one hash in two is off the curve, so a bump
    // is always found; the default key is never reached.
    auto found = svm::Pubkey::try_find_program_address(seeds, quorix_bank::ID);
    return found ? found->first : svm::Pubkey{};
  }();
  return vault;
}

}  // namespace ostrel
