#include "common/event_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                                    " bytes waiting to be published), new events dropped: " + std::to_string(dropped));
}

namespace {

void log_publish_error(const platform::Error& error) {
  platform::log::error(kTarget, "Error publishing event: " + error.debug());
}

// What the settled calls of one batch share with the batch task: each event's
// size, how many have been settled so far (always the first ones), and the
// strand that writes their failures in order. A failure is logged as soon as
// it is known, not when the batch ends: against a broker that has gone
// silent the rest of a batch may take minutes. The line is written on the
// strand, never on the connection's thread, which must not wait for stdout.
struct Settling {
  std::shared_ptr<EventBacklog> backlog;
  std::vector<std::size_t> sizes;
  std::atomic<std::size_t> settled{0};
  std::atomic<bool> logged{false};  // some line was handed to the strand
  boost::asio::strand<boost::asio::any_io_executor> log_strand;

  explicit Settling(boost::asio::any_io_executor executor) : log_strand(boost::asio::make_strand(executor)) {}

  void settle(std::size_t index, const platform::Status& status) {
    if (index != settled.load(std::memory_order_relaxed) || index >= sizes.size()) return;
    if (!status.ok()) {
      boost::asio::post(log_strand, [error = status.error()] { log_publish_error(error); });
      logged.store(true, std::memory_order_relaxed);
    }
    if (backlog) backlog->release(sizes[index], status.ok());
    settled.store(index + 1, std::memory_order_release);
  }
};

}  // namespace

boost::asio::awaitable<void> publish_event_batch(std::vector<GenericOtelEventPayload> batch,
                                                 EventBatchPublishFn publish, std::shared_ptr<EventBacklog> backlog,
                                                 Semaphore::Permit slot) {
  auto settling = std::make_shared<Settling>(co_await boost::asio::this_coro::executor);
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
  // thread that saw it: no hand-off per event. The AMQP layer may keep the
  // callback past the batch (and past a short-lived loop), so it holds the
  // batch's state weakly: the last owner is always this task, on its loop,
  // and the strand is never destroyed after its service.
  EventSettledFn settled = [weak = std::weak_ptr<Settling>(settling)](std::size_t index,
                                                                      const platform::Status& status) {
    if (auto s = weak.lock()) s->settle(index, status);
  };
  std::vector<platform::Status> results = co_await publish(std::move(bodies), std::move(settled));
  // Those `publish` did not report settle now, after the lines of the others
  // (the strand keeps them in order), and the batch ends once all are written.
  for (std::size_t i = settling->settled.load(std::memory_order_acquire); i < settling->sizes.size(); ++i) {
    if (i < results.size()) {
      settling->settle(i, results[i]);
    } else if (backlog) {
      backlog->release(settling->sizes[i], false);
    }
  }
  if (settling->logged.load(std::memory_order_relaxed))
    co_await boost::asio::post(settling->log_strand, boost::asio::use_awaitable);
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
                                                 boost::asio::any_io_executor executor, EventPublisherOptions options) {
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
    platform::runtime::spawn(
        executor, publish_event_batch(std::move(batch), std::move(publish), backlog, std::move(slot)), "event batch");
  };
  co_await run_event_publisher(std::move(receiver), in_flight, std::move(dispatch));
  reporter->publisher_ended = true;
}

void spawn_event_publisher(boost::asio::any_io_executor executor, EventReceiver receiver, AmqpConnection connection,
                           EventPublisherOptions options) {
  platform::runtime::spawn(executor, run_event_publisher(std::move(receiver), std::move(connection), executor, options),
                           "event publisher");
}

}  // namespace common
