#pragma once
// The event publisher task: the one reader of the event channel. It takes the
// waiting events in batches of at most 100 and hands each batch to a detached
// batch task that publishes the events in order as compact JSON to the event
// exchange (empty routing key, no properties), each publish finished before
// the next: the whole batch goes to one pooled connection's thread in one
// hand-off (AmqpConnection::publish_messages), a channel per event as before.
// A failed publish is logged as soon as it has failed, and the event dropped;
// nothing is retried. The
// task ends once every sender is gone and the channel is drained.
//
// Batch tasks run side by side, at most eight per connection the pool may
// hold; the pool puts them on as few connections as it can (see
// Pool::publish_batch). While all are busy the events wait in the channel and
// the next batch takes more of them. An event leaves the
// backlog (event_wrapper.hpp) when its publish has finished, so batches in
// flight count towards its bound. Events dropped at the bound are reported
// once per interval: ERROR "Event backlog full ({events} events or {bytes}
// bytes waiting to be published), new events dropped: {n}".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "platform/core/result.hpp"
#include "platform/runtime/semaphore.hpp"

namespace common {

class AmqpConnection;

inline constexpr std::size_t kEventBatchLimit = 100;
// Batch tasks in flight per connection the pool may hold (its size times
// this bounds them all). A batch publishes one event per paced turn, so the
// events in flight are the batches in flight: this grows with the pace to
// keep the same event rate.
inline constexpr std::size_t kEventBatchesPerConnection = 8;
// The event side's connections take a turn at most this often while batches
// are in flight (PoolOptions::publish_pace). Each wake-up of a connection's
// thread, and each write (the broker's side of it runs in our send), costs
// more than the events it carries; at 4 ms a turn answers the replies of
// many batches, and one batch still publishes up to 250 events a second.
// Measured on 8 CPUs at 0 ms peers, with batches sharing connections: 2 ms
// cut the worker's CPU per message by about a quarter against unpaced turns,
// and 4 ms with twice the batches in flight by a tenth more at the same rate
// (10 runs each, in turn: median 0.78 ms against 0.87). Longer paces cost
// rate: at 8 ms, with 16 batches per connection, it fell by a sixth.
inline constexpr std::chrono::microseconds kEventPublishPace{4000};

struct EventPublisherOptions {
  // Batch tasks in flight at once; 0: kEventBatchesPerConnection per pooled
  // connection.
  std::size_t max_batches_in_flight = 0;
  // How often dropped events are reported (one line, only when there were some).
  std::chrono::milliseconds drop_report_interval{10000};
};

// Publishes event bodies one after the other, each finished before the next
// starts, and gives one Status per body in order; calls `settled(i, status)`
// (from any thread, in order) with body i's outcome as soon as it is done. The
// AMQP form is publish_messages("", bodies, {}, settled).
using EventSettledFn = std::function<void(std::size_t body, const platform::Status& status)>;
using EventBatchPublishFn = std::function<boost::asio::awaitable<std::vector<platform::Status>>(
    std::vector<std::string> bodies, EventSettledFn settled)>;

// Publishes `batch` in order in one call of `publish`; each failure writes
// "Error publishing event: {:?}", in event order, as soon as it is settled
// (one `publish` did not report, when the batch has finished), and the others
// go out all the same. The lines are written from the calling executor, not
// from the thread that settled them, and all of them before the batch ends.
// Each event is released from `backlog` (when given) as its publish is
// settled, counted as published only when it succeeded, and `slot` is held
// until the batch has ended.
boost::asio::awaitable<void> publish_event_batch(std::vector<GenericOtelEventPayload> batch,
                                                 EventBatchPublishFn publish,
                                                 std::shared_ptr<EventBacklog> backlog = nullptr,
                                                 platform::runtime::Semaphore::Permit slot = {});

// Hands a batch and its slot to a batch task; must not wait for the publishing.
using EventBatchDispatch =
    std::function<void(std::vector<GenericOtelEventPayload>, platform::runtime::Semaphore::Permit)>;

// Receives batches until the channel is closed and drained, each once one of
// `max_batches_in_flight` slots is free (the batch's task gives it back).
boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, std::size_t max_batches_in_flight,
                                                 EventBatchDispatch dispatch);

// Writes the drop line for what `backlog` dropped since the last call, if anything.
void report_dropped_events(EventBacklog& backlog);

// The task as the poller starts it: each batch in its own detached task on
// `executor`, publishing through its own copy of `connection`, and a detached
// reporter of dropped events that ends after the publisher.
boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, AmqpConnection connection,
                                                 boost::asio::any_io_executor executor,
                                                 EventPublisherOptions options = {});

// Spawns the task above detached on `executor`.
void spawn_event_publisher(boost::asio::any_io_executor executor, EventReceiver receiver, AmqpConnection connection,
                           EventPublisherOptions options = {});

}  // namespace common
