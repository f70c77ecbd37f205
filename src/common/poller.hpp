#pragma once
// Poller<T>: the engine for one external chain, generic over its chain logic.
//
// Construction declares the broker topology (request exchange, direct, bound
// to the request queue "{queue_name}_{chain_id}" under the chain id; event
// exchange, fanout, and event queue), starts the consumer, builds the Quorix
// client pool, the optional relayer settings and the event factory, and
// starts the event publisher. `poll` is the consume loop: it reads each
// delivery and decodes the request account it carries, and hands every
// readable request at once to a detached per-delivery task that reads the
// current account from the Quorix endpoints, applies the retry limit and the
// request-state checks, runs the chain logic, fills and submits the
// completion, and acknowledges the delivery, or republishes it with its retry
// count raised by one. Requests in flight are bounded by the broker's prefetch,
// and the loop keeps to the event publisher's pace: while the event backlog is
// above its soft bound and the publisher is making progress, it waits before
// taking the next delivery (poller_pace.hpp).
//
// The consumer has a connection of its own (AmqpConnection): the copies and
// every other publish of the request side go on other connections, so a
// publish the broker holds back (a memory alarm) holds only its own request,
// and the acknowledgements of the others still reach the broker.
//
// The loop ends only with an error; the restart loop (poller_restart.hpp)
// logs it and builds a new Poller. A delivery is acknowledged at most once:
// by the loop (unreadable body) or by its task. A body above
// kMaxRequestBodyBytes is never held (the consumer drops it as it arrives)
// and counts as unreadable; a body within it is read straight into the
// message, in time linear in its size.
// Log target `common::poller`.
//
// The logic is erased into a ChainLogic function so that the engine itself is
// compiled once, in poller*.cpp; Poller<T> only wraps it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_wrapper.hpp"
#include "common/helpers/relayer_helper.hpp"
#include "common/poller_config.hpp"
#include "common/poller_logic.hpp"
#include "common/poller_steps.hpp"
#include "common/quorix_rpc_pool.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"
#include "platform/runtime/semaphore.hpp"

namespace common {

// The chain logic as the engine calls it; every per-delivery task gets a copy.
using ChainLogic = std::function<ProcessMessageResult(const PollerMessage&, RequestData, EventWrapper)>;

// Everything one construction builds besides the logic.
struct PollerParts {
  platform::amqp::Consumer consumer;
  std::shared_ptr<const AmqpConnection> amqp_connection;  // request side
  std::shared_ptr<const EventFactory> event_factory;
  QuorixRpcPool rpc_pool;
  std::optional<RelayerHelper> relayer;
  uint32_t fetch_tx_max_retry_count = 0;
  uint16_t prefetch_count = 0;
  // The hard bound of the event channel the factory sends to.
  EventBacklogLimits event_backlog_limits;
  // Where the per-delivery tasks and the event publisher run (the workers).
  boost::asio::any_io_executor executor;
};

// The construction steps in order, each awaited before the next; the first
// failure is returned unchanged and nothing is logged. Fails before any broker
// traffic without a queue name or without a Quorix RPC URL. A chain id
// without a poller service (902, 84532: "Unknown chain id: {n}"; no ChainId:
// "Invalid chain ID") fails after the topology and the consumer. Logs INFO
// "{service} initialized" on success.
boost::asio::awaitable<platform::Result<PollerParts>> build_poller_parts(boost::asio::any_io_executor executor,
                                                                         PollerConfig config);

// The service name that events carry as `done_by`, by chain id.
platform::Result<std::string> poller_service_name(uint32_t chain_id);

// The consume loop over built parts: the local steps of each delivery (UTF-8,
// message reader, snapshot decoding), then its task at once; the broker's
// prefetch bounds the requests in flight. Before each delivery it waits, in
// steps of kPacePoll, while EventPace says the event backlog is ahead of the
// publisher; a stalled publisher stops that wait within a second, so requests
// go on without events. Runs until the delivery stream ends
// ("Connection closed", the stream's error as cause), an acknowledgement of
// its own fails, or a task reports a failure, and returns that error.
boost::asio::awaitable<platform::Error> run_consume_loop(PollerParts& parts, const ChainLogic& logic);

// The first failure of a per-delivery task that ends the run (an
// acknowledgement on the retry-limit or state-check path, or ending an event
// at the retry limit). The loop returns it when it next wakes, before taking
// another delivery; shared by the loop and its tasks.
class RunFailure {
 public:
  void report(platform::Error error);
  std::optional<platform::Error> take();

 private:
  std::mutex mu_;
  std::optional<platform::Error> first_;
};

// What the consume loop hands to the task of one readable delivery.
struct DeliveryWork {
  platform::amqp::Delivery delivery;
  PollerMessage message;
  RequestData request;  // the message's snapshot; the task replaces it by the account read from Quorix
  std::string account_address;
  std::string transaction_hash;
  ChainLogic logic;
  QuorixRpcPool rpc_pool;
  std::optional<RelayerHelper> relayer;
  std::shared_ptr<const AmqpConnection> connection;
  std::shared_ptr<const EventFactory> event_factory;
  uint32_t fetch_tx_max_retry_count = 0;
  platform::runtime::Semaphore semaphore;
  std::shared_ptr<RunFailure> run_failure;
};

// The per-delivery task. Under a permit: the request's events (root from the
// snapshot, "Check and complete request", "Get request data from Quorix"),
// the account lookup (a failure keeps the snapshot), the retry limit and the
// request-state checks (both acknowledge and stop), then the chain logic, the
// filling, the submission, and the acknowledgement or the requeue. Returns
// nothing; every outcome goes to the log, the events and the broker; what the
// loop would have ended on goes to `run_failure` (after a failed event at the
// retry limit the delivery also goes back to the queue, basic.nack with
// requeue on, which wakes the loop; a failed acknowledgement means the
// consumer's channel is gone, which wakes it anyway). An exception from any
// step fails that step; one that escapes anyway is logged as "Error handling
// delivery result: task failed: ..". A delivery that is neither acknowledged
// nor requeued is never left held: a copy the request exchange could not
// route (no binding for the routing key, or no exchange) is published once
// more, confirmed, through the default exchange to the request queue by name,
// then the delivery is acknowledged (ERROR "Message requeued through the
// default exchange to queue {q:?} with retry count: {n} for account address:
// .."); any other delivery goes back to the queue unchanged (basic.nack,
// requeue on) after a pause of a second (ERROR "Message returned to the queue
// for account address: .." or "Error returning message to the queue: ..").
boost::asio::awaitable<void> process_delivery(DeliveryWork work);

// Submits a filled record (sweeps as signed transactions, the rest through the
// relayer when one is set, else the Quorix cross-chain methods) and
// acknowledges the delivery; a failed submission requeues it and returns the
// requeue's outcome. The root event is ended (trace-terminating) on success
// unless the relayer was used.
boost::asio::awaitable<platform::Status> handle_delivery_result(
    platform::amqp::Delivery delivery, CompleteData record, std::string account_address, std::string transaction_hash,
    EventWrapper check_and_complete, EventWrapper root, const QuorixRpcPool& rpc_pool,
    const std::optional<RelayerHelper>& relayer, std::shared_ptr<const AmqpConnection> connection);

// Republishes the delivery's message with retry_count + 1 (wrapping) to the
// request exchange under the delivery's routing key, as a confirmed publish
// (persistent; success only on the broker's ack, an unroutable message is a
// failure); a delivery that came through the default exchange (its exchange
// empty) goes back the same way, to the request queue by name ("Message
// requeued through the default exchange to queue .."). It logs the outcome
// at ERROR, ends "Requeue poller message" and `event` with it, and only after
// a confirmed publish acknowledges the delivery. A failed publish leaves the
// delivery unacknowledged and returns "Error requeuing message: ..." as the
// error; the per-delivery task then puts it back (above).
boost::asio::awaitable<platform::Status> requeue_message(platform::amqp::Delivery delivery, std::string account_address,
                                                         std::string transaction_hash, EventWrapper event,
                                                         std::shared_ptr<const AmqpConnection> connection);

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once it
// inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <PollerLogic T>
class Poller {
 public:
  template <class V>
  using Task = boost::asio::awaitable<V>;

  // Builds a Poller from its own copies; `executor` runs the tasks it starts.
  static Task<platform::Result<Poller>> create(boost::asio::any_io_executor executor, PollerConfig config, T logic) {
    auto parts = co_await build_poller_parts(std::move(executor), std::move(config));
    if (!parts) co_return std::move(parts).error();
    co_return Poller(std::move(parts).value(), std::move(logic));
  }

  // One pass of the restart loop: construction, then the consume loop; the
  // error that ended either.
  static Task<platform::Error> run(boost::asio::any_io_executor executor, PollerConfig config, T logic) {
    auto poller = co_await create(std::move(executor), std::move(config), std::move(logic));
    if (!poller) co_return std::move(poller).error();
    co_return co_await poller->poll();
  }

  // The consume loop; ends only with an error.
  Task<platform::Error> poll() {
    ChainLogic logic = [logic = logic_](const PollerMessage& message, RequestData request, EventWrapper event) {
      return logic.process_message(message, std::move(request), std::move(event));
    };
    co_return co_await run_consume_loop(parts_, logic);
  }

  static platform::Result<RequestData> deserialize_request_data(std::span<const uint8_t> account) {
    return RequestData::deserialize(account);
  }
  static platform::Result<CompleteData> fill_complete_data(CompleteData record, const RequestData& request) {
    return common::fill_complete_data(std::move(record), request);
  }

  const PollerParts& parts() const { return parts_; }
  const T& logic() const { return logic_; }

 private:
  Poller(PollerParts parts, T logic) : parts_(std::move(parts)), logic_(std::move(logic)) {}

  PollerParts parts_;
  T logic_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace common
