// The per-delivery task, the completion hand-off and the requeue.
#include <exception>
#include <string_view>

#include "common/helpers/quorix_helper.hpp"
#include "common/poller.hpp"
#include "platform/core/debug.hpp"
#include "platform/core/log.hpp"

namespace common {
namespace {

constexpr std::string_view kTarget = "common::poller";

namespace log = platform::log;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::debug::quote;

// " for account address: \"..\" and transaction hash: \"..\""
std::string for_request(const std::string& address, const std::string& hash) {
  return " for account address: " + quote(address) + " and transaction hash: " + quote(hash);
}

// The chain logic, with an escaping exception turned into an ordinary failure
// so the delivery is requeued instead of left unacknowledged.
boost::asio::awaitable<Result<CompleteData>> run_logic(const ChainLogic& logic, const PollerMessage& message,
                                                      RequestData request, EventWrapper event) {
  try {
    co_return co_await logic(message, std::move(request), std::move(event));
  } catch (const std::exception& e) {
    co_return Error(std::string("chain logic failed: ") + e.what());
  } catch (...) {
    co_return Error("chain logic failed");
  }
}

}  // namespace

boost::asio::awaitable<void> process_delivery(DeliveryWork w) {
  auto permit = co_await w.semaphore.acquire();  // held to the end, on every path

  EventWrapper status_event = w.check_and_complete.create_child_event(EventName::CheckTransactionStatus);
  auto partial = co_await run_logic(w.logic, w.message, w.request, status_event);
  if (!partial) {
    std::string text = "Error processing message: " + partial.error().debug() +
                       for_request(w.account_address, w.transaction_hash);
    log_error_message(text);
    (void)status_event.end_and_send_event(std::move(text), false);
    Status requeued = co_await requeue_message(std::move(w.delivery), w.account_address, w.transaction_hash,
                                               w.check_and_complete, w.connection);
    if (!requeued) log::error(kTarget, "Error requeuing message: " + requeued.error().debug());
    co_return;
  }
  (void)status_event.end_and_send_event(std::nullopt, false);

  EventWrapper fill_event = w.check_and_complete.create_child_event(EventName::FillCompleteData);
  auto filled = fill_complete_data(std::move(partial).value(), w.request);
  if (!filled) {
    std::string text = "Error filling complete data: " + filled.error().debug() +
                       for_request(w.account_address, w.transaction_hash);
    log_error_message(text);
    (void)fill_event.end_and_send_event(std::move(text), false);
    Status requeued = co_await requeue_message(std::move(w.delivery), w.account_address, w.transaction_hash,
                                               w.check_and_complete, w.connection);
    if (!requeued)
      log::error(kTarget, "Error requeuing message: " + requeued.error().debug() +
                              for_request(w.account_address, w.transaction_hash));
    co_return;
  }
  (void)fill_event.end_and_send_event(std::nullopt, false);

  Status handled = co_await handle_delivery_result(std::move(w.delivery), std::move(filled).value(),
                                                   w.account_address, w.transaction_hash, w.check_and_complete,
                                                   w.root, w.rpc_pool, w.relayer, w.connection);
  if (!handled) log::error(kTarget, "Error handling delivery result: " + handled.error().debug());
}

boost::asio::awaitable<Status> handle_delivery_result(platform::amqp::Delivery delivery, CompleteData record,
                                                      std::string address, std::string hash,
                                                      EventWrapper check_and_complete, EventWrapper root,
                                                      const QuorixRpcPool& rpc_pool,
                                                      const std::optional<RelayerHelper>& relayer,
                                                      std::shared_ptr<const AmqpConnection> connection) {
  EventWrapper send_event = check_and_complete.create_child_event(EventName::SendCompleteDataToQuorix);

  bool used_relayer = false;
  Status submitted;
  std::string failure;
  // Sweeps first: they always go as signed transactions, relayer or not.
  if (const CompleteSweep* sweep = record.as_sweep()) {
    submitted = co_await rpc_pool.complete_sweep(*sweep, send_event);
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
      submitted = co_await relayer->complete_request(record, std::move(trace));
    } else {
      submitted = co_await rpc_pool.complete_request(record);
    }
    if (!submitted)
      failure = "Error submitting completed tx: " + submitted.error().debug() + " for account address: " +
                quote(address) + " and complete data: " + record.debug();
  }

  if (!submitted) {
    log_error_message(failure);
    (void)send_event.end_and_send_event(std::move(failure), false);
    co_return co_await requeue_message(std::move(delivery), std::move(address), std::move(hash),
                                       std::move(check_and_complete), std::move(connection));
  }

  (void)send_event.end_and_send_event(std::nullopt, false);
  (void)check_and_complete.end_and_send_event(std::nullopt, false);
  // With the relayer, the relayer carries the trace on and ends it.
  if (!used_relayer) (void)root.end_and_send_event(std::nullopt, true);
  if (Status acked = co_await delivery.ack(); !acked) co_return std::move(acked).error();
  log::info(kTarget, "Message processed successfully");
  co_return Status{};
}

boost::asio::awaitable<Status> requeue_message(platform::amqp::Delivery delivery, std::string address,
                                               std::string hash, EventWrapper event,
                                               std::shared_ptr<const AmqpConnection> connection) {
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
  Status published = co_await connection->publish_message_confirmed(delivery.routing_key, message.to_json());
  if (!published) {
    std::string text = "Error requeuing message: " + published.error().debug() + for_request(address, hash);
    log_error_message(text);
    (void)requeue_event.end_and_send_event(text, false);
    (void)event.end_and_send_event(text, false);
    co_return Error(std::move(text));
  }

  std::string text = "Message requeued with retry count: " + std::to_string(message.retry_count) +
                     for_request(address, hash);
  log_error_message(text);
  (void)requeue_event.end_and_send_event(text, false);
  (void)event.end_and_send_event(std::move(text), false);
  if (Status acked = co_await delivery.ack(); !acked) co_return std::move(acked).error();
  co_return Status{};
}

}  // namespace common
