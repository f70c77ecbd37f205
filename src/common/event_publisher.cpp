#include "common/event_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/amqp.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace common {

namespace {

// The publisher belongs to the poller's module, and its log lines say so.
constexpr std::string_view kTarget = "common::poller";

using platform::runtime::Semaphore;

struct DropReporter {
  std::shared_ptr<EventBacklog> backlog;
  std::atomic<bool> publisher_ended{false};
};

boost::asio::awaitable<void> report_drops_periodically(std::shared_ptr<DropReporter> reporter,
                                                       std::chrono::milliseconds interval) {
  for (;;) {
    co_await platform::runtime::sleep(interval);
    const bool last = reporter->publisher_ended.load();
    report_dropped_events(*reporter->backlog);
    // No sender is left once the publisher has ended, so nothing more drops.
    if (last) co_return;
  }
}

}  // namespace

void report_dropped_events(EventBacklog& backlog) {
  const uint64_t dropped = backlog.take_dropped();
  if (dropped == 0) return;
  const EventBacklogLimits& limits = backlog.limits();
  platform::log::error(kTarget, "Event backlog full (" + std::to_string(limits.max_events) + " events or " +
                                    std::to_string(limits.max_bytes) +
                                    " bytes waiting to be published), new events dropped: " +
                                    std::to_string(dropped));
}

namespace {

// What the settled calls of one batch share with the batch task: each event's
// size, and how many have left the backlog so far (always the first ones).
struct Settling {
  std::shared_ptr<EventBacklog> backlog;
  std::vector<std::size_t> sizes;
  std::atomic<std::size_t> released{0};

  void release(std::size_t index) {
    if (index != released.load(std::memory_order_relaxed) || index >= sizes.size()) return;
    backlog->release(sizes[index]);
    released.store(index + 1, std::memory_order_release);
  }
};

}  // namespace

boost::asio::awaitable<void> publish_event_batch(std::vector<GenericOtelEventPayload> batch,
                                                 EventBatchPublishFn publish, std::shared_ptr<EventBacklog> backlog,
                                                 Semaphore::Permit slot) {
  auto settling = std::make_shared<Settling>();
  settling->backlog = backlog;
  std::vector<std::string> bodies;
  settling->sizes.reserve(batch.size());
  bodies.reserve(batch.size());
  for (auto& event : batch) {
    settling->sizes.push_back(event.approx_json_size());
    bodies.push_back(event.serialize());
    // Each event goes once serialized: a slow broker then holds the bodies,
    // not the batch twice over.
    event = GenericOtelEventPayload{};
  }
  batch.clear();
  // Each event leaves the backlog as soon as its publish is done, on the
  // thread that saw it: no hand-off per event.
  EventSettledFn settled;
  if (backlog) settled = [settling](std::size_t index) { settling->release(index); };
  std::vector<platform::Status> results = co_await publish(std::move(bodies), std::move(settled));
  for (const platform::Status& status : results) {
    if (!status.ok()) platform::log::error(kTarget, "Error publishing event: " + status.error().debug());
  }
  if (backlog) {
    const auto& sizes = settling->sizes;
    for (std::size_t i = settling->released.load(std::memory_order_acquire); i < sizes.size(); ++i) {
      backlog->release(sizes[i]);
    }
  }
  slot.release();
}

boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, std::size_t max_batches_in_flight,
                                                 EventBatchDispatch dispatch) {
  Semaphore slots(std::max<std::size_t>(max_batches_in_flight, 1));
  for (;;) {
    // A slot first: while every batch task is busy the events wait in the
    // channel, and the next receive takes more of them at once.
    Semaphore::Permit slot = co_await slots.acquire();
    std::vector<GenericOtelEventPayload> batch = co_await receiver.recv_many(kEventBatchLimit);
    // Nothing means every sender is gone and the queue is drained.
    if (batch.empty()) co_return;
    dispatch(std::move(batch), std::move(slot));
  }
}

boost::asio::awaitable<void> run_event_publisher(EventReceiver receiver, AmqpConnection connection,
                                                 boost::asio::any_io_executor executor,
                                                 EventPublisherOptions options) {
  std::shared_ptr<EventBacklog> backlog = receiver.backlog();
  auto reporter = std::make_shared<DropReporter>();
  reporter->backlog = backlog;
  platform::runtime::spawn(executor, report_drops_periodically(reporter, options.drop_report_interval),
                           "event drop report");

  const std::size_t in_flight = options.max_batches_in_flight
                                    ? options.max_batches_in_flight
                                    : kEventBatchesPerConnection * connection.pool()->status().max_size;
  auto dispatch = [&connection, &executor, &backlog](std::vector<GenericOtelEventPayload> batch,
                                                     Semaphore::Permit slot) {
    // Each batch task holds its own copy, which shares the pool.
    EventBatchPublishFn publish = [conn = connection](std::vector<std::string> bodies, EventSettledFn settled) {
      return conn.publish_messages(std::string(), std::move(bodies), AmqpProperties{}, std::move(settled));
    };
    platform::runtime::spawn(executor,
                             publish_event_batch(std::move(batch), std::move(publish), backlog, std::move(slot)),
                             "event batch");
  };
  co_await run_event_publisher(std::move(receiver), in_flight, std::move(dispatch));
  reporter->publisher_ended = true;
}

void spawn_event_publisher(boost::asio::any_io_executor executor, EventReceiver receiver,
                           AmqpConnection connection, EventPublisherOptions options) {
  platform::runtime::spawn(
      executor, run_event_publisher(std::move(receiver), std::move(connection), executor, options),
      "event publisher");
}

}  // namespace common
