// The per-delivery task, the completion hand-off and the requeue.
#include <exception>
#include <optional>
#include <string_view>

#include "common/helpers/quorix_helper.hpp"
#include "common/poller.hpp"
#include "common/poller_guard.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

// GCC 12 takes Asio's recycling frame allocator for a mismatched pair once it
// inlines a coroutine's frame release; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace common {
namespace {

constexpr std::string_view kTarget = "common::poller";
// Before a delivery whose copy could not be published goes back to the
// queue: a broker that refuses every publish must not be asked in a tight loop.
constexpr std::chrono::seconds kReturnPause{1};

namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::amqp::Delivery;
using platform::debug::quote;

// " for account address: \"..\" and transaction hash: \"..\""
std::string for_request(const std::string& address, const std::string& hash) {
  return " for account address: " + quote(address) + " and transaction hash: " + quote(hash);
}

// Whether the task has handed its delivery back to the broker: an ack or a
// nack has been sent for it (or tried: sending one twice would close the
// consumer's channel).
struct Settlement {
  bool settled = false;
  // A copy the request exchange could not route, and its retry count.
  std::optional<std::string> unroutable_copy;
  uint32_t copy_retry_count = 0;
};

boost::asio::awaitable<Status> acknowledge(const Delivery& delivery, Settlement& s) {
  s.settled = true;
  co_return co_await guarded("acknowledgement failed", [&] { return delivery.ack(); });
}

// The task's last resort for a delivery nobody settled: back to the queue
// unchanged, after a pause.
boost::asio::awaitable<void> return_to_queue(const Delivery& delivery, const std::string& address,
                                             const std::string& hash, Settlement& s) {
  co_await platform::runtime::sleep(kReturnPause);
  s.settled = true;
  Status back = co_await guarded("nack failed", [&] { return delivery.nack(true); });
  if (back) {
    log::error(kTarget, "Message returned to the queue" + for_request(address, hash));
  } else {
    log::error(kTarget, "Error returning message to the queue: " + back.error().debug() + for_request(address, hash));
  }
}

// The line of a copy published to the request queue by name.
std::string requeued_by_queue_name(const AmqpConnection& connection, uint32_t retry_count, const std::string& address,
                                   const std::string& hash) {
  return "Message requeued through the default exchange to queue " + quote(connection.queue_name()) +
         " with retry count: " + std::to_string(retry_count) + for_request(address, hash);
}

// A copy the request exchange could not route goes to the request queue by
// name instead, so its raised count still brings it to the retry limit.
boost::asio::awaitable<bool> requeue_to_queue(const DeliveryWork& w, Settlement& s) {
  const AmqpConnection& connection = *w.connection;
  Status direct =
      co_await guarded("publish failed", [&] { return connection.publish_to_queue_confirmed(*s.unroutable_copy); });
  if (!direct) co_return false;
  log::error(kTarget, requeued_by_queue_name(connection, s.copy_retry_count, w.account_address, w.transaction_hash));
  // A failed ack leaves it to the consumer's channel closing, as after any
  // requeue.
  (void)co_await acknowledge(w.delivery, s);
  co_return true;
}

Result<CompleteData> fill_guarded(CompleteData record, const RequestData& request) {
  try {
    return fill_complete_data(std::move(record), request);
  } catch (...) {
    return current_exception_error("filling failed");
  }
}

boost::asio::awaitable<Status> requeue(const Delivery& delivery, const std::string& address, const std::string& hash,
                                       EventWrapper event, const std::shared_ptr<const AmqpConnection>& connection,
                                       Settlement& s) {
  EventWrapper requeue_event = event.create_child_event(EventName::RequeuePollerMessage);

  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(delivery.body.data()), delivery.body.size());
  if (size_t valid = quorix_helper::utf8_valid_up_to(body); valid != body.size())
    co_return Error("invalid utf-8 sequence of " + std::to_string(body.size()) + " bytes from index " +
                    std::to_string(valid));
  auto parsed = PollerMessage::from_json(delivery.body);
  if (!parsed) co_return std::move(parsed).error();
  PollerMessage message = std::move(parsed).value();
  message.retry_count += 1;  // wraps at 2^32 - 1, as the retry limit expects

  // Confirmed: the consumed delivery is acknowledged only once the broker has
  // taken the copy, so a failed or unroutable publish cannot lose the request.
  // A delivery that came through the default exchange (a copy requeued so, or
  // a message sent to the queue by name) has the queue's name for routing
  // key, which the request exchange does not route: its copy goes the same
  // way at once.
  const bool by_queue_name = delivery.exchange.empty();
  std::string routing_key = delivery.routing_key;
  std::string copy = message.to_json();
  Status published = co_await guarded("publish failed", [&] {
    return by_queue_name ? connection->publish_to_queue_confirmed(copy)
                         : connection->publish_message_confirmed(std::move(routing_key), copy);
  });
  if (!published) {
    if (!by_queue_name && publish_was_unroutable(published.error())) {
      s.unroutable_copy = std::move(copy);
      s.copy_retry_count = message.retry_count;
    }
    std::string text = "Error requeuing message: " + published.error().debug() + for_request(address, hash);
    log_error_message(text);
    (void)requeue_event.end_and_send_event(text, false);
    (void)event.end_and_send_event(text, false);
    co_return Error(std::move(text));
  }

  if (by_queue_name) {
    std::string text = requeued_by_queue_name(*connection, message.retry_count, address, hash);
    log::error(kTarget, text);
    (void)requeue_event.end_and_send_event(text, false);
    (void)event.end_and_send_event(std::move(text), false);
    co_return co_await acknowledge(delivery, s);
  }
  std::string text =
      "Message requeued with retry count: " + std::to_string(message.retry_count) + for_request(address, hash);
  log_error_message(text);
  (void)requeue_event.end_and_send_event(text, false);
  (void)event.end_and_send_event(std::move(text), false);
  co_return co_await acknowledge(delivery, s);
}

boost::asio::awaitable<Status> submit_and_settle(const Delivery& delivery, CompleteData record,
                                                 const std::string& address, const std::string& hash,
                                                 EventWrapper check_and_complete, EventWrapper root,
                                                 const QuorixRpcPool& rpc_pool,
                                                 const std::optional<RelayerHelper>& relayer,
                                                 const std::shared_ptr<const AmqpConnection>& connection,
                                                 Settlement& s) {
  EventWrapper send_event = check_and_complete.create_child_event(EventName::SendCompleteDataToQuorix);

  bool used_relayer = false;
  Status submitted;
  std::string failure;
  // Sweeps first: they always go as signed transactions, relayer or not.
  if (const CompleteSweep* sweep = record.as_sweep()) {
    submitted = co_await guarded("completion failed", [&] { return rpc_pool.complete_sweep(*sweep, send_event); });
    if (!submitted)
      failure = "Error completing sweep: " + submitted.error().debug() + " for account address: " + quote(address) +
                " and complete data: " + sweep->debug();
  } else {
    if (relayer) {
      const GenericOtelEventPayload& r = root.payload();
      TraceContext trace{
          .span_id = r.span_id,
          .parent_span_id = r.parent_span_id,
          .request_account_address = address,
          .start_time = r.started_at_ms,
      };
      used_relayer = true;
      submitted =
          co_await guarded("completion failed", [&] { return relayer->complete_request(record, std::move(trace)); });
    } else {
      submitted = co_await guarded("completion failed", [&] { return rpc_pool.complete_request(record); });
    }
    if (!submitted)
      failure = "Error submitting completed tx: " + submitted.error().debug() +
                " for account address: " + quote(address) + " and complete data: " + record.debug();
  }

  if (!submitted) {
    log_error_message(failure);
    (void)send_event.end_and_send_event(std::move(failure), false);
    co_return co_await requeue(delivery, address, hash, std::move(check_and_complete), connection, s);
  }

  (void)send_event.end_and_send_event(std::nullopt, false);
  (void)check_and_complete.end_and_send_event(std::nullopt, false);
  // With the relayer, the relayer carries the trace on and ends it.
  if (!used_relayer) (void)root.end_and_send_event(std::nullopt, true);
  if (Status acked = co_await acknowledge(delivery, s); !acked) co_return std::move(acked).error();
  log::info(kTarget, "Message processed successfully");
  co_return Status{};
}

// The task's course from the chain logic on; every failure path ends in a
// requeue, whose own failure leaves the delivery unsettled for the caller.
boost::asio::awaitable<void> complete(DeliveryWork& w, EventWrapper& check_and_complete, EventWrapper& root,
                                      Settlement& s) {
  EventWrapper status_event = check_and_complete.create_child_event(EventName::CheckTransactionStatus);
  auto partial = co_await guarded("chain logic failed", [&] { return w.logic(w.message, w.request, status_event); });
  if (!partial) {
    std::string text =
        "Error processing message: " + partial.error().debug() + for_request(w.account_address, w.transaction_hash);
    log_error_message(text);
    (void)status_event.end_and_send_event(std::move(text), false);
    Status requeued =
        co_await requeue(w.delivery, w.account_address, w.transaction_hash, check_and_complete, w.connection, s);
    if (!requeued) log::error(kTarget, "Error requeuing message: " + requeued.error().debug());
    co_return;
  }
  (void)status_event.end_and_send_event(std::nullopt, false);

  EventWrapper fill_event = check_and_complete.create_child_event(EventName::FillCompleteData);
  auto filled = fill_guarded(std::move(partial).value(), w.request);
  if (!filled) {
    std::string text =
        "Error filling complete data: " + filled.error().debug() + for_request(w.account_address, w.transaction_hash);
    log_error_message(text);
    (void)fill_event.end_and_send_event(std::move(text), false);
    Status requeued =
        co_await requeue(w.delivery, w.account_address, w.transaction_hash, check_and_complete, w.connection, s);
    if (!requeued)
      log::error(kTarget, "Error requeuing message: " + requeued.error().debug() +
                              for_request(w.account_address, w.transaction_hash));
    co_return;
  }
  (void)fill_event.end_and_send_event(std::nullopt, false);

  Status handled = co_await submit_and_settle(w.delivery, std::move(filled).value(), w.account_address,
                                              w.transaction_hash, check_and_complete, root, w.rpc_pool, w.relayer,
                                              w.connection, s);
  if (!handled) log::error(kTarget, "Error handling delivery result: " + handled.error().debug());
}

// Ending an event failed where the run ends on it: the loop learns of it, and
// the delivery goes back to the queue at once, which also wakes the loop (it
// returns the failure before it takes another delivery).
boost::asio::awaitable<void> end_run(const DeliveryWork& w, Error error, Settlement& s) {
  w.run_failure->report(std::move(error));
  s.settled = true;
  (void)co_await guarded("nack failed", [&] { return w.delivery.nack(true); });
}

// The checks of a request before its chain logic, in the order the consume
// loop used to run them.
boost::asio::awaitable<void> run_delivery(DeliveryWork& w, Settlement& s) {
  // The root takes its chain id from the message's own snapshot.
  EventWrapper root = w.event_factory->create_event_from_poller_message(w.message, w.request);
  EventWrapper check = root.create_child_event(EventName::CheckAndCompleteRequest);
  {
    EventWrapper lookup = check.create_child_event(EventName::GetRequestDataFromQuorix);
    auto current = co_await guarded(
        "lookup failed", [&] { return get_request_data_from_quorix(w.rpc_pool, w.message.request_account_address); });
    if (current) {
      (void)lookup.end_and_send_event(std::nullopt, false);
      w.request = std::move(current).value();
    } else {
      // Not fatal: the request goes on with the message's snapshot.
      std::string text = "Error getting request data from Quorix: " + current.error().debug() +
                         " for account address: " + quote(w.message.request_account_address);
      log_error_message(text);
      (void)lookup.end_and_send_event(std::move(text), false);
    }
  }

  if (auto over = retry_limit_rejection(w.message.retry_count, w.fetch_tx_max_retry_count)) {
    log::error(kTarget, std::string(*over));
    Status ended = check.end_and_send_event(std::string(*over), false);
    if (ended) ended = root.end_and_send_event(std::string(*over), true);
    if (!ended) {
      co_await end_run(w, std::move(ended).error(), s);
      co_return;
    }
    if (Status acked = co_await acknowledge(w.delivery, s); !acked) w.run_failure->report(std::move(acked).error());
    co_return;
  }

  const std::string received = "Recieve request account address " + quote(w.message.request_account_address) +
                               " with transaction hash: " + quote(w.message.transaction_hash);
  log::info(kTarget, received);

  if (auto handled = request_state_rejection(w.request)) {
    log_error_message(std::string(*handled));
    if (Status acked = co_await acknowledge(w.delivery, s); !acked) w.run_failure->report(std::move(acked).error());
    co_return;
  }
  log::info(kTarget, received);

  co_await complete(w, check, root, s);
}

}  // namespace

boost::asio::awaitable<void> process_delivery(DeliveryWork w) {
  // Held to the end, on every path. A free one is taken without a trip
  // through the executor.
  std::optional<platform::runtime::Semaphore::Permit> permit = w.semaphore.try_acquire();
  if (!permit) permit = co_await w.semaphore.acquire();

  Settlement s;
  std::optional<Error> escaped;
  try {
    co_await run_delivery(w, s);
  } catch (...) {
    escaped = current_exception_error("task failed");
  }
  if (escaped) log::error(kTarget, "Error handling delivery result: " + escaped->debug());
  if (s.settled) co_return;
  try {
    if (s.unroutable_copy && co_await requeue_to_queue(w, s)) co_return;
    co_await return_to_queue(w.delivery, w.account_address, w.transaction_hash, s);
  } catch (...) {
    // Nothing is left to try: the delivery comes back when the consumer's
    // channel closes.
  }
}

boost::asio::awaitable<Status> handle_delivery_result(Delivery delivery, CompleteData record, std::string address,
                                                      std::string hash, EventWrapper check_and_complete,
                                                      EventWrapper root, const QuorixRpcPool& rpc_pool,
                                                      const std::optional<RelayerHelper>& relayer,
                                                      std::shared_ptr<const AmqpConnection> connection) {
  Settlement s;
  co_return co_await submit_and_settle(delivery, std::move(record), address, hash, std::move(check_and_complete),
                                       std::move(root), rpc_pool, relayer, connection, s);
}

boost::asio::awaitable<Status> requeue_message(Delivery delivery, std::string address, std::string hash,
                                               EventWrapper event, std::shared_ptr<const AmqpConnection> connection) {
  Settlement s;
  co_return co_await requeue(delivery, address, hash, std::move(event), connection, s);
}

}  // namespace common
