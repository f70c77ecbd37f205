#pragma once
// The event publisher task: the one reader of the event channel. It takes the
// waiting events in batches of at most 100 and hands each batch to a detached
// batch task that publishes the events in order as compact JSON to the event
// exchange (empty routing key, no properties). A failed publish is logged and
// the event dropped; nothing is retried. The task ends once every sender is gone
// and the channel is drained.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "platform/core/result.hpp"

namespace common {

class AmqpConnection;

inline constexpr std::size_t kEventBatchLimit = 100;

// Publishes one event body; the AMQP form is publish_message("", body, {}).
using EventPublishFn = std::function<boost::asio::awaitable<platform::Status>(std::string body)>;

// Publishes `batch` one event after the other, each publish finished before the
// next starts; a failure writes "Error publishing event: {:?}" and the batch
// goes on.
boost::asio::awaitable<void> publish_event_batch(std::vector<GenericOtelEventPayload> batch,
                                                 EventPublishFn publish);

// Receives batches until the channel is closed and drained; each batch goes to
// `dispatch` (which must not wait for the publishing).
boost::asio::awaitable<void> run_event_publisher(
    EventReceiver receiver, std::function<void(std::vector<GenericOtelEventPayload>)> dispatch);

// The task as the poller starts it: each batch in its own detached task on
// `executor`, publishing through its own copy of `connection`.
boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, AmqpConnection connection,
                                                 boost::asio::any_io_executor executor);

// Spawns the task above detached on `executor`.
void spawn_event_publisher(boost::asio::any_io_executor executor, EventReceiver receiver,
                           AmqpConnection connection);

}  // namespace common
