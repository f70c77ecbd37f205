#include "common/quorix_rpc_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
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

// An exception out of a fan-out (a request or a judge that threw) becomes an
// ordinary failure of the operation: nothing above expects one.
Error fanout_failure(const std::exception_ptr& e) {
  return Error("RPC fan-out failed: " + platform::runtime::exception_text(e));
}

// Requests of every pool left to finish in the background (see
// kMaxBackgroundRequests).
std::atomic<std::size_t> g_background{0};

// How a settled race treats the tasks still running, and what it does with
// the outcomes that arrive after it was settled.
template <class T>
struct Losers {
  // With a backlog, a loser runs on to its end while fewer than
  // kMaxBackgroundLosers requests of its endpoint and kMaxBackgroundRequests
  // of the process do so, and is cancelled past that. Without one, every
  // loser is cancelled.
  std::shared_ptr<std::atomic<std::size_t>[]> backlog {};
  // Every task sends its request, even one that starts only after the race
  // was settled (it then counts as a loser left to run on, whatever the
  // bounds: it is not yet sent).
  bool start_all = false;
  // As start_all, and `late` sees each outcome that comes after settling.
  bool finish_all = false;
  std::function<void(std::size_t, T&)> late{};
  // Once the last task has ended, when the race was settled before that.
  std::function<void()> after{};
};

// Runs every task at once and shows each outcome to `judge(index, outcome)`
// in completion order, one at a time. The first `true` settles the race and
// the caller resumes at once; the losers are then cancelled or left to run
// on, as `losers` says, their outcomes never shown to the judge. A judge or
// a task that throws (the latter only when nothing won) gives the returned
// exception; the caller's own cancellation is rethrown.
//
// The children run on one strand of the runtime's workers, which keeps the
// cancellation signals and the running marks single-threaded, and keeps
// losers left running off the caller's own event loop. A child is only ever
// cancelled while it runs (one cancelled before its coroutine has started
// throws where nothing catches it), and one that starts after the race is
// settled does nothing unless every request must be sent. The judge runs under
// the lock so that the caller, once it has the lock, knows no judge call is
// running or will start; everything else the children touch they own.
template <class T, class Judge>
Task<std::exception_ptr> race(std::vector<Task<T>> tasks, Judge& judge, Losers<T> losers = {}) {
  if (tasks.empty()) co_return nullptr;
  platform::runtime::Executor home = co_await asio::this_coro::executor;
  if (auto* rt = platform::runtime::Runtime::current()) home = rt->executor();
  auto strand = asio::make_strand(home);
  auto [wake, woken] = platform::runtime::unbounded_channel<bool>();
  struct State {
    State(std::size_t n, Judge* j, Losers<T> l, platform::runtime::Sender<bool> w)
        : signals(new asio::cancellation_signal[n]),
          running(new bool[n]()),
          background(new bool[n]()),
          count(n),
          left(n),
          judge(j),
          losers(std::move(l)),
          wake(std::move(w)) {}
    // A child whose runtime went away before it ended still gives its place
    // back: the bounds outlive runtimes.
    ~State() {
      for (std::size_t j = 0; j < count; ++j) {
        if (background[j]) leave_background(j);
      }
    }
    // These three touched on the strand only.
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::unique_ptr<bool[]> running;
    std::unique_ptr<bool[]> background;  // counted in the endpoint's backlog
    const std::size_t count;
    std::mutex mu;
    std::size_t left;
    bool settled = false;  // no judge call from now on
    bool early = false;    // settled by a child, not by the end of all
    bool won = false;
    std::exception_ptr error;
    Judge* judge;
    Losers<T> losers;
    platform::runtime::Sender<bool> wake;

    // On the strand, once settled by the child `keep`.
    void settle_losers(std::size_t keep) {
      for (std::size_t j = 0; j < count; ++j) {
        if (j == keep || !running[j]) continue;
        if (losers.backlog && run_on(j)) continue;
        signals[j].emit(asio::cancellation_type::all);
      }
    }
    // Counts child `j` as running on in the background when both bounds
    // leave room for it.
    void leave_background(std::size_t j) {
      background[j] = false;
      losers.backlog[j].fetch_sub(1);
      g_background.fetch_sub(1);
    }
    bool run_on(std::size_t j) {
      if (losers.backlog[j].fetch_add(1) < kMaxBackgroundLosers) {
        if (g_background.fetch_add(1) < kMaxBackgroundRequests) {
          background[j] = true;
          return true;
        }
        g_background.fetch_sub(1);
      }
      losers.backlog[j].fetch_sub(1);
      return false;
    }
    void cancel_all() {
      for (std::size_t j = 0; j < count; ++j) {
        if (running[j]) signals[j].emit(asio::cancellation_type::all);
      }
    }

    // On the strand, as child `index` ends. Whatever the judge does, the
    // count goes down and the caller is woken when it must be: otherwise a
    // throwing judge would leave the caller waiting for ever.
    void finish(std::size_t index, std::optional<T>& outcome, std::exception_ptr thrown) {
      bool settler = false;
      bool last = false;
      bool run_after = false;
      {
        std::lock_guard lock(mu);
        if (!settled) {
          try {
            if (outcome && (*judge)(index, *outcome)) {
              settler = won = true;
            } else if (thrown && !error) {
              error = thrown;
            }
          } catch (...) {
            error = std::current_exception();
            settler = true;
          }
          if (settler) settled = early = true;
        } else if (outcome && losers.late) {
          try {
            losers.late(index, *outcome);
          } catch (...) {
            // Settled already: nobody is left to hear of it.
          }
        }
        last = --left == 0;
        run_after = last && early && losers.after;
      }
      // The caller first, then the losers: their aborts need not delay it.
      if (settler || last) (void)wake.send(true);
      if (settler) settle_losers(index);
      if (background[index]) leave_background(index);
      if (run_after) {
        try {
          losers.after();
        } catch (...) {
        }
      }
    }
  };
  auto state = std::make_shared<State>(tasks.size(), &judge, std::move(losers), std::move(wake));

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto child = [](std::shared_ptr<State> st, std::size_t index, Task<T> task) -> Task<void> {
      std::optional<T> outcome;
      std::exception_ptr thrown;
      bool skip = false;
      {
        std::lock_guard lock(st->mu);
        if (st->settled) {
          skip = !st->losers.start_all && !st->losers.finish_all;
          if (!skip && st->losers.backlog) {
            st->losers.backlog[index].fetch_add(1);
            g_background.fetch_add(1);
            st->background[index] = true;
          }
        }
      }
      if (!skip) {
        st->running[index] = true;
        try {
          outcome.emplace(co_await std::move(task));
        } catch (...) {
          thrown = std::current_exception();
        }
        st->running[index] = false;
      }
      st->finish(index, outcome, thrown);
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
    // may borrow from its frame.
    asio::post(strand, [state] { state->cancel_all(); });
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
  co_return error;
}

// A client call that keeps its client alive: a request left to a race's
// background finishes after the race has returned, possibly after the pool
// is gone.
template <class F>
auto keeping(std::shared_ptr<const RpcClient> client, F call) -> decltype(call(*client)) {
  co_return co_await call(*client);
}

// For the fan-outs judged in client order: stores each outcome in its slot
// and settles once the slots from the first up to a good one, or all of
// them, are filled. The outcome is then known: the judgement reads only that
// prefix, and whatever comes later would be dropped unlogged.
template <class T, class Good>
struct PrefixJudge {
  std::vector<std::optional<T>> slots;
  Good good;
  std::size_t next = 0;

  PrefixJudge(std::size_t n, Good g) : slots(n), good(std::move(g)) {}
  bool operator()(std::size_t i, T& outcome) {
    slots[i].emplace(std::move(outcome));
    for (; next < slots.size() && slots[next]; ++next) {
      if (good(*slots[next])) return true;
    }
    return next == slots.size();
  }
};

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
    return client.submit_cross_chain_complete_withdrawal(chain, w->transaction_hash, w->user, w->withdrawal_request_id,
                                                         w->origin_mint);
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

std::size_t QuorixRpcPool::all_background_requests() { return g_background.load(); }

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
      max_retries_(max_retries),
      backlog_(new std::atomic<std::size_t>[clients_.size()]()) {}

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
    lookups.push_back(
        keeping(clients_[i], [k = *key, config](const RpcClient& c) { return c.get_account_with_config(k, config); }));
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
                   {log::message("Account not found on RPC"), log::raw("account", address), log::raw("rpc_url", url),
                    log::raw("slot", slot)});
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
  Losers<Answer> losers{.backlog = backlog_};
  if (auto failed = co_await race(std::move(lookups), judge, std::move(losers))) co_return fanout_failure(failed);

  if (found) co_return std::move(found);
  if (errored.empty()) co_return std::optional<std::vector<uint8_t>>{};
  const std::string errored_part = std::to_string(errored.size()) + "/" + total + " errored: [" + join(errored) + "]";
  if (not_found.empty()) co_return Error("All RPCs errored for account " + address + " (" + errored_part + ")");
  co_return Error("Partial RPC failure for account " + address + " (" + std::to_string(not_found.size()) + "/" + total +
                  " not-found: [" + join(not_found) + "], " + errored_part + ")");
}

Task<Status> QuorixRpcPool::complete_request(CompleteData record) const {
  const std::string hash = platform::debug::quote(record.transaction_hash());
  if (record.as_sweep()) {
    // A sweep has no cross-chain method; reporting it done would acknowledge
    // a sweep that never happened.
    co_return Error("Sweeps must be sent as signed transactions, not cross-chain submissions");
  }
  using Answer = ClientResult<cross_chain_primitives::CrossChainResponse>;
  // Calls that finish after we have returned still read it.
  const auto shared = std::make_shared<const CompleteData>(std::move(record));
  for (uint32_t attempt = 0; attempt < max_retries_; ++attempt) {
    // Owned by the children too: once one endpoint has accepted, the rest
    // finish after we have returned and log their failures then.
    struct Attempt {
      std::vector<std::optional<Answer>> results;
      std::vector<std::string> names;
      std::string hash;

      // In client order up to the first acceptance, as when all are in.
      void log_failures() const {
        for (std::size_t i = 0; i < results.size(); ++i) {
          if (!results[i]) continue;  // its request threw; nothing to show
          const Answer& r = *results[i];
          if (r && *r == cross_chain_primitives::CrossChainResponse::Submitted) return;
          const std::string what = r ? std::string(cross_chain_primitives::debug(*r)) : r.error().debug();
          log::warn(kTarget, "RPC submission on: [" + names[i] + "] failed: " + what + " for tx_request hash: " + hash);
        }
      }
    };
    auto state = std::make_shared<Attempt>();
    state->results.resize(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      state->names.push_back(i < urls_.size() ? platform::redact_url(urls_[i]) : std::string("unknown"));
    }
    state->hash = hash;

    std::vector<Task<Answer>> calls;
    calls.reserve(clients_.size());
    for (const auto& client : clients_) {
      calls.push_back(keeping(client, [shared](const RpcClient& c) { return submit(c, *shared); }));
    }
    bool accepted = false;  // set only before the race returns
    auto judge = [state, &accepted](std::size_t i, Answer& r) {
      state->results[i].emplace(std::move(r));
      const Answer& kept = *state->results[i];
      accepted = kept && *kept == cross_chain_primitives::CrossChainResponse::Submitted;
      return accepted;
    };
    Losers<Answer> losers{
        .backlog = backlog_,
        .finish_all = true,
        .late = [state](std::size_t i, Answer& r) { state->results[i].emplace(std::move(r)); },
        .after = [state] { state->log_failures(); },
    };
    auto failed = co_await race(std::move(calls), judge, std::move(losers));
    if (failed) co_return fanout_failure(failed);
    if (accepted) co_return platform::ok_status();
    state->log_failures();  // every call has ended
    co_await platform::runtime::sleep(retry_delay_);
  }
  co_return Error("All RPC endpoints failed to submit the request for tx_request hash: " + hash);
}

Result<sdk::Instruction> QuorixRpcPool::craft_update_deposit_request_instruction(std::string_view transaction_hash,
                                                                                 const sdk::Pubkey& deposit_request_pda,
                                                                                 const sdk::Pubkey& sweep_authority) {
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
    co_return Error(
        "Sweep transaction not sent for tx_request hash: " + platform::debug::quote(record.transaction_hash) +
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
  auto instruction =
      craft_update_deposit_request_instruction(record.transaction_hash, record.deposit_request_pda, keypair->pubkey());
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
  Losers<ClientResult<sdk::Hash>> losers{.backlog = backlog_};
  if (auto failed = co_await race(std::move(requests), judge, std::move(losers))) {
    last_failure = fanout_failure(failed).display();
  }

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
  // The sends still running once the outcome is known finish in the
  // background, so they keep their own copy of the transaction.
  auto kept = std::make_shared<const sdk::Transaction>(transaction);
  std::vector<Task<ClientResult<sdk::Signature>>> sends;
  sends.reserve(clients_.size());
  for (const auto& client : clients_) {
    sends.push_back(keeping(client, [kept, config](const RpcClient& c) -> Task<ClientResult<sdk::Signature>> {
      co_return co_await c.send_transaction_with_config(*kept, config);
    }));
  }
  // The signature is that of the first acceptance in client order, so the
  // endpoints before it must have answered.
  auto accepted = [](const ClientResult<sdk::Signature>& r) { return static_cast<bool>(r); };
  PrefixJudge<ClientResult<sdk::Signature>, decltype(accepted)> judge(sends.size(), accepted);
  Losers<ClientResult<sdk::Signature>> losers{.backlog = backlog_, .start_all = true};
  std::string last_failure;
  if (auto failed = co_await race(std::move(sends), judge, std::move(losers))) {
    last_failure = fanout_failure(failed).display();
  } else {
    for (auto& r : judge.slots) {
      if (!r) break;
      if (*r) co_return **r;
      last_failure = "Failed to send Quorix transaction due to: " + r->error().display();
      log::warn(kTarget, last_failure);
    }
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
    using Answer = ClientResult<transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta>;
    std::vector<Task<Answer>> polls;
    polls.reserve(clients_.size());
    for (const auto& client : clients_) {
      polls.push_back(keeping(client, [signature, config](const RpcClient& c) {
        return c.get_transaction_with_config(signature, config);
      }));
    }
    // The first endpoint in client order that returns the transaction
    // decides (its meta may carry an error), so those before it must have
    // answered.
    auto found = [](const Answer& r) { return static_cast<bool>(r); };
    PrefixJudge<Answer, decltype(found)> judge(polls.size(), found);
    Losers<Answer> losers{.backlog = backlog_, .start_all = true};
    if (auto failed = co_await race(std::move(polls), judge, std::move(losers))) {
      last_failure = fanout_failure(failed).display();
      break;
    }
    for (auto& r : judge.slots) {
      if (!r) break;
      if (*r) {
        // The transaction landed; if it failed there, the deposit request was
        // not updated and the sweep must not count as done.
        if (const sdk::TransactionError* err = landed_error(**r)) {
          std::string text = err->display();
          end_event(event, text);
          co_return Error(std::move(text));
        }
        co_return platform::ok_status();
      }
      last_failure = "Failed to get transaction status from Quorix due to: " + r->error().display() +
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
