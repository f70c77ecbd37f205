// Poller construction and the consume loop.
#include "common/poller.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "common/checkpoint_event_struct.hpp"
#include "common/event_publisher.hpp"
#include "common/poller_pace.hpp"
#include "cross_chain_primitives/chain.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/json/parse.hpp"
#include "platform/runtime/runtime.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once it
// inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace common {
namespace {

constexpr std::string_view kTarget = "common::poller";

namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::debug::quote;

// The pause between Quorix attempts, kept within what a timer can represent.
std::chrono::milliseconds retry_delay_of(uint64_t millis) {
  constexpr uint64_t kLimit = 100ull * 365 * 24 * 3600 * 1000;  // a century
  return std::chrono::milliseconds(static_cast<int64_t>(millis < kLimit ? millis : kLimit));
}

// Waits while the event backlog says the loop is ahead of the publisher
// (poller_pace.hpp). Says so once per run, at DEBUG, the first time it waits.
boost::asio::awaitable<void> keep_pace(EventPace& pace, const EventFactory& events, bool& said) {
  for (;;) {
    const EventBacklogStatus backlog = events.backlog();
    if (!pace.should_wait(EventPace::Clock::now(), backlog)) co_return;
    if (!said) {
      said = true;
      log::debug(kTarget, "Event backlog of " + std::to_string(backlog.events) + " events is above " +
                              std::to_string(pace.soft_bound_events()) + ": deliveries wait for the event publisher");
    }
    co_await platform::runtime::sleep(kPacePoll);
  }
}

}  // namespace

Result<std::string> poller_service_name(uint32_t chain_id) {
  using cross_chain_primitives::ChainId;
  auto chain = cross_chain_primitives::chain_id_from_u32(chain_id);
  if (!chain) return std::move(chain).error();
  switch (chain.value()) {
    case ChainId::Arbitrum: return to_string(MicroserviceName::ArbitrumPollerService);
    case ChainId::Base: return to_string(MicroserviceName::BasePollerService);
    case ChainId::Sui: return to_string(MicroserviceName::SuiPollerService);
    case ChainId::Solana: return to_string(MicroserviceName::SolanaPollerService);
    case ChainId::SolanaTestnet:
    case ChainId::BaseTestnet: break;
  }
  return Error("Unknown chain id: " + std::to_string(chain_id));
}

boost::asio::awaitable<Result<PollerParts>> build_poller_parts(boost::asio::any_io_executor executor,
                                                               PollerConfig config) {
  std::optional<std::string> exchange_name = config.exchange_name;
  if (!config.queue_name) co_return Error("No request queue name configured (--queue-name or QUEUE_NAME)");
  // Without an endpoint every lookup and every completion would fail; say so
  // once here instead of requeueing each request until its retries run out.
  if (config.quorix_rpc_urls.empty())
    co_return Error("No Quorix RPC URL configured (--quorix-rpc-urls or QUORIX_RPC_URLS)");
  if (config.external_rpc_url.empty())
    co_return Error("No external RPC URL configured (--external-rpc-url or EXTERNAL_RPC_URL)");
  const std::string chain_digits = std::to_string(config.chain_id);
  std::string queue_name = *config.queue_name + "_" + chain_digits;

  auto request_side = AmqpConnection::create(executor, config.amqp_url, exchange_name, std::move(queue_name));
  if (!request_side) co_return std::move(request_side).error();
  platform::amqp::PoolOptions event_pool;
  event_pool.publish_pace = kEventPublishPace;
  event_pool.thread_name = "ostrel-events";
  auto event_side =
      AmqpConnection::create(executor, config.amqp_url, config.event_exchange, config.event_queue, event_pool);
  if (!event_side) co_return std::move(event_side).error();

  if (Status s = co_await request_side->create_exchange(ExchangeKind::direct(), {}); !s) co_return std::move(s).error();
  if (Status s = co_await request_side->create_queue({}); !s) co_return std::move(s).error();
  if (Status s = co_await event_side->create_exchange(ExchangeKind::fanout(), {}); !s) co_return std::move(s).error();
  if (Status s = co_await event_side->create_queue({}); !s) co_return std::move(s).error();
  if (Status s = co_await request_side->bind_queue(chain_digits, {}); !s) co_return std::move(s).error();
  auto consumer = co_await request_side->get_consumer(config.prefetch_count, kMaxRequestBodyBytes);
  if (!consumer) co_return std::move(consumer).error();

  const auto delay = retry_delay_of(config.quorix_rpc_retry_delay);
  QuorixRpcPool pool =
      QuorixRpcPool::create(config.quorix_rpc_urls, config.quorix_rpc_retry_max_attempts, delay, config.sweep_keypair);
  std::optional<RelayerHelper> relayer;
  if (!config.relayer_api_url.empty()) {
    RelayerHelper r;
    r.relayer_api_url = config.relayer_api_url;
    r.retry_delay = delay;
    r.max_retries = config.quorix_rpc_retry_max_attempts;
    relayer = std::move(r);
  }

  auto service = poller_service_name(config.chain_id);
  if (!service) co_return std::move(service).error();

  const EventBacklogLimits event_limits{};
  EventChannel channel = make_event_channel(event_limits);
  auto factory = std::make_shared<const EventFactory>(service.value(), channel.sender, uint8_t{1});
  spawn_event_publisher(executor, std::move(channel.receiver), std::move(event_side).value());
  log::info(kTarget, service.value() + " initialized");

  co_return PollerParts{
      .consumer = std::move(consumer).value(),
      .amqp_connection = std::make_shared<const AmqpConnection>(std::move(request_side).value()),
      .event_factory = std::move(factory),
      .rpc_pool = std::move(pool),
      .relayer = std::move(relayer),
      .fetch_tx_max_retry_count = config.fetch_tx_max_retry_count,
      .prefetch_count = config.prefetch_count,
      .event_backlog_limits = event_limits,
      .executor = std::move(executor),
  };
}

void RunFailure::report(Error error) {
  std::lock_guard lock(mu_);
  if (!first_) first_ = std::move(error);
}

std::optional<Error> RunFailure::take() {
  std::lock_guard lock(mu_);
  return std::exchange(first_, std::nullopt);
}

boost::asio::awaitable<Error> run_consume_loop(PollerParts& p, const ChainLogic& logic) {
  log::info(kTarget, "Poller Started");
  platform::runtime::Semaphore semaphore(p.prefetch_count);
  auto run_failure = std::make_shared<RunFailure>();
  EventPace pace(p.event_backlog_limits);
  bool pace_said = false;

  for (;;) {
    // Before the next delivery, not inside a task: no permit is held and no
    // request's course changes while the loop waits.
    co_await keep_pace(pace, *p.event_factory, pace_said);
    auto next = co_await p.consumer.next();
    // A task's failure comes first; a delivery taken meanwhile stays
    // unacknowledged and returns to the queue with the consumer's channel.
    if (auto failed = run_failure->take()) co_return std::move(*failed);
    if (!next) {
      // The stream ends only when its channel or connection has gone; the
      // broker's reason stays as the cause.
      log::error(kTarget, "Connection closed");
      co_return std::move(next).error().context("Connection closed");
    }
    platform::amqp::Delivery delivery = std::move(next).value();

    // Unreadable bodies can never succeed: logged and acknowledged, never requeued.
    if (delivery.too_large) {
      log_too_large(delivery.body_size, p.consumer.max_body_size());
      if (Status s = co_await delivery.ack(); !s) co_return std::move(s).error();
      continue;
    }
    if (log_if_not_utf8(delivery.body)) {
      if (Status s = co_await delivery.ack(); !s) co_return std::move(s).error();
      continue;
    }
    auto parsed = PollerMessage::from_json(delivery.body);
    if (!parsed) {
      const auto* pe = parsed.error().payload<platform::json::ParseError>();
      log::error(kTarget, "Error parsing message: Some(" + (pe ? pe->debug() : parsed.error().debug()) + ")");
      if (Status s = co_await delivery.ack(); !s) co_return std::move(s).error();
      continue;
    }
    PollerMessage message = std::move(parsed).value();

    // A snapshot that does not decode is bad input of the same kind: left
    // unacknowledged it would end every run it reaches, so one bad message
    // would stop the whole worker.
    auto snapshot = RequestData::deserialize(message.request_account_data);
    if (!snapshot) {
      log_error_message("Error deserializing request account data: " + snapshot.error().debug() +
                        " for account address: " + quote(message.request_account_address));
      if (Status s = co_await delivery.ack(); !s) co_return std::move(s).error();
      continue;
    }

    // Everything that waits for the network runs in the task, so the loop
    // takes the next delivery at once and the prefetch sets the concurrency.
    std::string address = message.request_account_address;
    std::string hash = message.transaction_hash;
    DeliveryWork work{
        .delivery = std::move(delivery),
        .message = std::move(message),
        .request = std::move(snapshot).value(),
        .account_address = std::move(address),
        .transaction_hash = std::move(hash),
        .logic = logic,
        .rpc_pool = p.rpc_pool,
        .relayer = p.relayer,
        .connection = p.amqp_connection,
        .event_factory = p.event_factory,
        .fetch_tx_max_retry_count = p.fetch_tx_max_retry_count,
        .semaphore = semaphore,
        .run_failure = run_failure,
    };
    platform::runtime::spawn(p.executor, process_delivery(std::move(work)), "poller delivery");
  }
}

}  // namespace common
