#include "common/quorix_rpc_pool.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "cross_chain_primitives/update_deposit_request.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/core/redact.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client/rpc_client.hpp"
#include "sdk/keypair.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace common {

namespace {

constexpr std::string_view kTarget = "common::quorix_rpc_pool";

namespace asio = boost::asio;
namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::Status;
using rpc_client::RpcClient;
using rpc_client_api::CommitmentConfig;
using rpc_client_api::CommitmentLevel;
using rpc_client_api::RpcAccountInfoConfig;
using rpc_client_api::RpcSendTransactionConfig;
using rpc_client_api::RpcTransactionConfig;
using rpc_client_api::UiTransactionEncoding;
template <class T>
using Task = asio::awaitable<T>;
template <class T>
using ClientResult = rpc_client_api::client_error::Result<T>;

// Step events are never trace-terminating, and a closed event channel must
// not fail a completion that has already happened.
void end_event(const EventWrapper& event, std::optional<std::string> error) {
  (void)event.end_and_send_event(std::move(error), false);
}

// Runs every task at once and shows each outcome to `judge(index, outcome)`
// in completion order, one at a time. The first `true` settles the race: the
// tasks still running are cancelled at once (their transfers aborted) and
// their outcomes never shown. The race returns as soon as it is settled
// rather than waiting for the aborts to come back, so a lookup costs the
// fastest good answer and not that plus a round trip through the HTTP
// engine. The children run on one strand, which keeps the cancellation
// signals and the running marks single-threaded; a child is only ever
// cancelled while it runs (one cancelled before its coroutine has started
// throws where nothing catches it), and one that starts after the race is
// settled does nothing. The judge runs under the lock so that the caller,
// once it has the lock, knows no judge call is running or will start.
template <class T, class Judge>
Task<void> race(std::vector<Task<T>> tasks, Judge& judge) {
  if (tasks.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [wake, woken] = platform::runtime::unbounded_channel<bool>();
  struct State {
    State(std::size_t n, Judge* j, platform::runtime::Sender<bool> w)
        : signals(new asio::cancellation_signal[n]),
          running(new bool[n]()),
          count(n),
          left(n),
          judge(j),
          wake(std::move(w)) {}
    // Both touched on the strand only.
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::unique_ptr<bool[]> running;
    const std::size_t count;
    std::mutex mu;
    std::size_t left;
    bool settled = false;  // no judge call from now on
    bool won = false;
    std::exception_ptr error;
    Judge* judge;
    platform::runtime::Sender<bool> wake;

    void cancel_all_but(std::size_t keep) {
      for (std::size_t j = 0; j < count; ++j) {
        if (j != keep && running[j]) signals[j].emit(asio::cancellation_type::all);
      }
    }
  };
  auto state = std::make_shared<State>(tasks.size(), &judge, std::move(wake));

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto child = [](std::shared_ptr<State> st, std::size_t index, Task<T> task) -> Task<void> {
      std::optional<T> outcome;
      std::exception_ptr thrown;
      bool late;
      {
        std::lock_guard lock(st->mu);
        late = st->settled;
      }
      if (!late) {
        st->running[index] = true;
        try {
          outcome.emplace(co_await std::move(task));
        } catch (...) {
          thrown = std::current_exception();
        }
        st->running[index] = false;
      }
      bool winner = false;
      bool last = false;
      {
        std::lock_guard lock(st->mu);
        if (!st->settled) {
          if (outcome && (*st->judge)(index, *outcome)) {
            st->settled = st->won = winner = true;
          } else if (thrown && !st->error) {
            st->error = thrown;
          }
        }
        last = --st->left == 0;
      }
      // The caller first, then the losers: their aborts need not delay it.
      if (winner || last) (void)st->wake.send(true);
      if (winner) st->cancel_all_but(index);
    };
    // co_spawn keeps its cancellation handler inside our signal and reads it
    // until its coroutine has fully ended, which is after the completion
    // handler runs: the state is let go only from a later turn of the strand.
    asio::co_spawn(strand, child(state, i, std::move(tasks[i])),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state, strand](std::exception_ptr) mutable {
                     asio::post(strand, [keep = std::move(state)] {});
                   }));
  }

  std::exception_ptr caller_cancelled;
  try {
    (void)co_await woken.recv_many(1);
  } catch (...) {
    caller_cancelled = std::current_exception();
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(state->mu);
    state->settled = true;  // the judge lives in our frame: never call it again
    if (!state->won) error = state->error;
  }
  if (caller_cancelled) {
    // Our caller gave up: stop the children and wait for them, since they
    // may borrow from its frame (the transaction being sent).
    asio::post(strand, [state] { state->cancel_all_but(state->count); });
    co_await asio::this_coro::reset_cancellation_state();
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->left == 0) break;
      }
      (void)co_await woken.recv_many(1);
    }
    std::rethrow_exception(caller_cancelled);
  }
  if (error) std::rethrow_exception(error);
}

// A client call that keeps its client alive: a request abandoned by a race
// finishes after the race has returned, possibly after the pool is gone.
template <class F>
auto keeping(std::shared_ptr<const RpcClient> client, F call) -> decltype(call(*client)) {
  co_return co_await call(*client);
}

// Runs every task at once and returns their values in task order once the
// last one has finished. (Built on the race rather than on a ranged Asio
// parallel group, whose launch still reads its range after the last
// completion may have resumed the caller on another worker thread.)
template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> slots(tasks.size());
  auto keep = [&slots](std::size_t i, T& outcome) {
    slots[i].emplace(std::move(outcome));
    return false;
  };
  co_await race(std::move(tasks), keep);
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

Task<ClientResult<cross_chain_primitives::CrossChainResponse>> submit(const RpcClient& client,
                                                                      const CompleteData& record) {
  const uint32_t chain = cross_chain_primitives::to_u32(record.chain_id());
  if (const auto* s = record.as_swap()) {
    return client.submit_cross_chain_complete_swap(chain, s->transaction_hash, s->swap_request_id, s->user,
                                                   s->input_mint, s->output_mint, s->output_amount);
  }
  if (const auto* w = record.as_withdrawal()) {
    return client.submit_cross_chain_complete_withdrawal(chain, w->transaction_hash, w->user,
                                                         w->withdrawal_request_id, w->origin_mint);
  }
  const auto* c = record.as_claim();
  return client.submit_cross_chain_claim(chain, c->transaction_hash, c->request_account_address);
}

// The failure recorded in a transaction's status meta, if any.
const sdk::TransactionError* landed_error(
    const transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta& tx) {
  const auto& meta = tx.transaction.meta;
  if (!meta) return nullptr;
  if (meta->err) return &*meta->err;
  if (meta->status.err) return &*meta->status.err;
  return nullptr;
}

}  // namespace

QuorixRpcPool QuorixRpcPool::create(std::vector<std::string> urls, uint32_t max_retries,
                                    std::chrono::milliseconds retry_delay, std::string sweep_keypair) {
  Clients clients;
  clients.reserve(urls.size());
  for (const auto& url : urls) {
    clients.push_back(std::make_shared<const RpcClient>(RpcClient::new_with_timeout_and_commitment(
        url, std::chrono::milliseconds(kQuorixRpcTimeout), CommitmentConfig::confirmed())));
  }
  return QuorixRpcPool(std::move(clients), std::move(urls), max_retries, retry_delay, std::move(sweep_keypair));
}

QuorixRpcPool::QuorixRpcPool(Clients clients, std::vector<std::string> urls, uint32_t max_retries,
                             std::chrono::milliseconds retry_delay, std::string sweep_keypair)
    : clients_(std::move(clients)),
      urls_(std::move(urls)),
      sweep_keypair_(std::move(sweep_keypair)),
      retry_delay_(retry_delay),
      max_retries_(max_retries) {}

Task<Result<std::optional<std::vector<uint8_t>>>> QuorixRpcPool::get_request_data(std::string address) const {
  auto key = sdk::Pubkey::from_str(address);
  if (!key) co_return Error("Invalid pubkey '" + address + "': " + key.error().display());

  const RpcAccountInfoConfig config{
      .encoding = rpc_client_api::UiAccountEncoding::Base64Zstd,
      .data_slice = std::nullopt,
      .commitment = CommitmentConfig::confirmed(),
      .min_context_slot = std::nullopt,
  };
  using Answer = ClientResult<rpc_client_api::Response<std::optional<rpc_client::Account>>>;
  const std::size_t n = std::min(clients_.size(), urls_.size());
  std::vector<Task<Answer>> lookups;
  lookups.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    lookups.push_back(keeping(clients_[i], [k = *key, config](const RpcClient& c) {
      return c.get_account_with_config(k, config);
    }));
  }

  const std::string total = std::to_string(clients_.size());
  std::vector<std::string> not_found;
  std::vector<std::string> errored;
  std::optional<std::vector<uint8_t>> found;
  auto judge = [&](std::size_t i, Answer& answer) {
    if (answer && answer->value) {
      found = std::move(answer->value->data);
      return true;
    }
    // API keys ride in RPC URLs; these texts reach logs and events.
    const std::string url = platform::redact_url(urls_[i]);
    if (answer) {
      const std::string slot = std::to_string(answer->context.slot);
      if (log::enabled(log::Level::Debug, kTarget)) {
        log::write(log::Level::Debug, kTarget,
                   {log::message("Account not found on RPC"), log::raw("account", address),
                    log::raw("rpc_url", url), log::raw("slot", slot)});
      }
      not_found.push_back(url + " (slot " + slot + ")");
      return false;
    }
    const std::string error = answer.error().display();
    if (log::enabled(log::Level::Warn, kTarget)) {
      log::write(log::Level::Warn, kTarget,
                 {log::message("RPC request failed"), log::raw("account", address), log::raw("rpc_url", url),
                  log::raw("error", error)});
    }
    errored.push_back(url + ": " + error);
    return false;
  };
  co_await race(std::move(lookups), judge);

  if (found) co_return std::move(found);
  if (errored.empty()) co_return std::optional<std::vector<uint8_t>>{};
  const std::string errored_part = std::to_string(errored.size()) + "/" + total + " errored: [" + join(errored) + "]";
  if (not_found.empty()) co_return Error("All RPCs errored for account " + address + " (" + errored_part + ")");
  co_return Error("Partial RPC failure for account " + address + " (" + std::to_string(not_found.size()) + "/" +
                  total + " not-found: [" + join(not_found) + "], " + errored_part + ")");
}

Task<Status> QuorixRpcPool::complete_request(CompleteData record) const {
  const std::string hash = platform::debug::quote(record.transaction_hash());
  if (record.as_sweep()) {
    // A sweep has no cross-chain method; reporting it done would acknowledge
    // a sweep that never happened.
    co_return Error("Sweeps must be sent as signed transactions, not cross-chain submissions");
  }
  for (uint32_t attempt = 0; attempt < max_retries_; ++attempt) {
    std::vector<Task<ClientResult<cross_chain_primitives::CrossChainResponse>>> calls;
    calls.reserve(clients_.size());
    for (const auto& client : clients_) calls.push_back(submit(*client, record));
    auto results = co_await join_all(std::move(calls));
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      if (r && *r == cross_chain_primitives::CrossChainResponse::Submitted) co_return platform::ok_status();
      const std::string name = i < urls_.size() ? platform::redact_url(urls_[i]) : std::string("unknown");
      const std::string what = r ? std::string(cross_chain_primitives::debug(*r)) : r.error().debug();
      log::warn(kTarget, "RPC submission on: [" + name + "] failed: " + what + " for tx_request hash: " + hash);
    }
    co_await platform::runtime::sleep(retry_delay_);
  }
  co_return Error("All RPC endpoints failed to submit the request for tx_request hash: " + hash);
}

Result<sdk::Instruction> QuorixRpcPool::craft_update_deposit_request_instruction(
    std::string_view transaction_hash, const sdk::Pubkey& deposit_request_pda, const sdk::Pubkey& sweep_authority) {
  auto data = cross_chain_primitives::update_deposit_request_instruction_data(
      {cross_chain_primitives::kDepositStatusCompleted, std::string(transaction_hash)});
  if (!data) return std::move(data).error();
  return sdk::Instruction{
      .program_id = kBridgeProgramId,
      .accounts = {sdk::AccountMeta::writable(sweep_authority, true),
                   sdk::AccountMeta::writable(deposit_request_pda, false)},
      .data = std::move(*data),
  };
}

Task<Status> QuorixRpcPool::complete_sweep(CompleteSweep record, EventWrapper event) const {
  if (max_retries_ == 0) {
    // Without a status attempt a sent sweep could never be confirmed, and
    // the fee would be spent for nothing.
    co_return Error("Sweep transaction not sent for tx_request hash: " +
                    platform::debug::quote(record.transaction_hash) +
                    ": max retries is 0, so its status could never be checked");
  }
  const EventWrapper craft = event.create_child_event(EventName::CraftSweepTransaction);
  auto fail_craft = [&craft](std::string text) -> Status {
    end_event(craft, text);
    return Error(std::move(text));
  };

  // Read afresh for every sweep and never kept parsed. The reader's texts
  // name the fault, never the key material.
  auto keypair = sdk::Keypair::from_base58_string(sweep_keypair_);
  if (!keypair) co_return fail_craft("Invalid sweep keypair: " + keypair.error().display());
  auto instruction = craft_update_deposit_request_instruction(record.transaction_hash, record.deposit_request_pda,
                                                              keypair->pubkey());
  if (!instruction) co_return fail_craft(instruction.error().display());
  auto message = sdk::Message::new_with_payer(std::span(&*instruction, 1), keypair->pubkey());
  if (!message) co_return fail_craft(message.error().display());

  auto blockhash = co_await get_blockhash(craft.create_child_event(EventName::GetLatestQuorixBlockhash), craft);
  if (!blockhash) co_return std::move(blockhash).error();

  sdk::Transaction transaction = sdk::Transaction::new_unsigned(std::move(*message));
  auto signed_ok = transaction.sign(sdk::Signers{&*keypair}, *blockhash);
  if (!signed_ok) co_return fail_craft(signed_ok.error().display());
  end_event(craft, std::nullopt);

  const EventWrapper send_event = event.create_child_event(EventName::SendQuorixTransaction);
  auto signature = co_await send_tx(transaction, send_event);
  if (!signature) co_return std::move(signature).error();
  end_event(send_event, std::nullopt);

  const EventWrapper status_event = event.create_child_event(EventName::GetTransactionStatusFromQuorix);
  auto status = co_await get_transaction_status(*signature, status_event);
  if (!status) co_return status;
  end_event(status_event, std::nullopt);
  co_return platform::ok_status();
}

Task<Result<sdk::Hash>> QuorixRpcPool::get_blockhash(EventWrapper event, EventWrapper craft_event) const {
  std::vector<Task<ClientResult<sdk::Hash>>> requests;
  requests.reserve(clients_.size());
  for (const auto& client : clients_) {
    requests.push_back(keeping(client, [](const RpcClient& c) { return c.get_latest_blockhash(); }));
  }

  std::string last_failure;
  std::optional<sdk::Hash> hash;
  auto judge = [&](std::size_t, ClientResult<sdk::Hash>& answer) {
    if (answer) {
      hash = *answer;
      return true;
    }
    last_failure = "Failed to get latest quorix blockhash due to: " + answer.error().display();
    log::warn(kTarget, last_failure);
    return false;
  };
  co_await race(std::move(requests), judge);

  if (hash) {
    end_event(event, std::nullopt);
    co_return *hash;
  }
  end_event(event, last_failure);
  end_event(craft_event, last_failure);
  co_return Error(std::move(last_failure));
}

Task<Result<sdk::Signature>> QuorixRpcPool::send_tx(const sdk::Transaction& transaction, EventWrapper event) const {
  const RpcSendTransactionConfig config{
      .skip_preflight = true,
      .preflight_commitment = CommitmentLevel::Processed,
      .encoding = std::nullopt,
      .max_retries = std::nullopt,
      .min_context_slot = std::nullopt,
  };
  std::vector<Task<ClientResult<sdk::Signature>>> sends;
  sends.reserve(clients_.size());
  for (const auto& client : clients_) sends.push_back(client->send_transaction_with_config(transaction, config));
  auto results = co_await join_all(std::move(sends));

  std::string last_failure;
  for (auto& r : results) {
    if (r) co_return *r;
    last_failure = "Failed to send Quorix transaction due to: " + r.error().display();
    log::warn(kTarget, last_failure);
  }
  end_event(event, last_failure);
  co_return Error(std::move(last_failure));
}

Task<Status> QuorixRpcPool::get_transaction_status(sdk::Signature signature, EventWrapper event) const {
  const RpcTransactionConfig config{
      .encoding = UiTransactionEncoding::Base64,
      .commitment = CommitmentConfig::confirmed(),
      .max_supported_transaction_version = 0,
  };
  // Ten polls per configured retry, without wrapping for large settings.
  const uint64_t wanted = uint64_t{max_retries_} * 10;
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max()));
  const std::string signature_text = signature.display();

  std::string last_failure;
  for (uint32_t attempt = 0; attempt < limit; ++attempt) {
    std::vector<Task<ClientResult<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>>>
        polls;
    polls.reserve(clients_.size());
    for (const auto& client : clients_) polls.push_back(client->get_transaction_with_config(signature, config));
    auto results = co_await join_all(std::move(polls));
    for (auto& r : results) {
      if (r) {
        // The transaction landed; if it failed there, the deposit request was
        // not updated and the sweep must not count as done.
        if (const sdk::TransactionError* err = landed_error(*r)) {
          std::string text = err->display();
          end_event(event, text);
          co_return Error(std::move(text));
        }
        co_return platform::ok_status();
      }
      last_failure = "Failed to get transaction status from Quorix due to: " + r.error().display() +
                     " for hash: " + signature_text;
      log::warn(kTarget, last_failure);
    }
    co_await platform::runtime::sleep(retry_delay_);
  }
  end_event(event, last_failure);
  co_return Error(std::move(last_failure));
}

asio::awaitable<Result<RequestData>> get_request_data_from_quorix(const QuorixRpcPool& pool, std::string address) {
  auto account = co_await pool.get_request_data(address);
  if (!account) co_return std::move(account).error();
  if (!*account) co_return Error("Account " + address + " not found on any RPC endpoint");
  co_return RequestData::deserialize(**account);
}

}  // namespace common
