#include "common/event_publisher.hpp"

#include <utility>

#include "common/amqp.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace common {

namespace {

// The publisher belongs to the poller's module, and its log lines say so.
constexpr std::string_view kTarget = "common::poller";

}  // namespace

boost::asio::awaitable<void> publish_event_batch(std::vector<GenericOtelEventPayload> batch,
                                                 EventPublishFn publish) {
  for (auto& event : batch) {
    std::string body = event.serialize();
    // Drop the event before the wait: a slow broker then holds only bodies in
    // flight, not the batch twice over.
    event = GenericOtelEventPayload{};
    platform::Status status = co_await publish(std::move(body));
    if (!status.ok()) {
      platform::log::error(kTarget, "Error publishing event: " + status.error().debug());
    }
  }
}

boost::asio::awaitable<void> run_event_publisher(
    EventReceiver receiver, std::function<void(std::vector<GenericOtelEventPayload>)> dispatch) {
  for (;;) {
    std::vector<GenericOtelEventPayload> batch = co_await receiver.recv_many(kEventBatchLimit);
    // Nothing means every sender is gone and the queue is drained.
    if (batch.empty()) co_return;
    dispatch(std::move(batch));
  }
}

boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, AmqpConnection connection,
                                                 boost::asio::any_io_executor executor) {
  auto dispatch = [&connection, &executor](std::vector<GenericOtelEventPayload> batch) {
    // Each batch task holds its own copy, which shares the pool.
    EventPublishFn publish = [conn = connection](std::string body) {
      return conn.publish_message(std::string(), std::move(body), AmqpProperties{});
    };
    platform::runtime::spawn(executor, publish_event_batch(std::move(batch), std::move(publish)),
                             "event batch");
  };
  co_await run_event_publisher(std::move(receiver), std::move(dispatch));
}

void spawn_event_publisher(boost::asio::any_io_executor executor, EventReceiver receiver,
                           AmqpConnection connection) {
  platform::runtime::spawn(executor,
                           run_event_publisher(std::move(receiver), std::move(connection), executor),
                           "event publisher");
}

}  // namespace common
