// The publisher task's batching, ordering, failure logging and ending, with the
// broker replaced by a recording publish function (the broker path is in
// tests/integration_events).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/event_publisher.hpp"
#include "platform/core/log.hpp"

namespace common {
namespace {

GenericOtelEventPayload numbered(int i) {
  GenericOtelEventPayload p;
  p.span_id = "span-" + std::to_string(i);
  p.name = "Send transaction";
  return p;
}

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    platform::log::set_color(false);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::set_sink(nullptr); }
};

TEST(EventPublisher, WaitingEventsGoOutInBatchesOfAtMostHundredInOrder) {
  auto channel = make_event_channel();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(channel.sender.send(numbered(i)).ok());
  { EventSender last = std::move(channel.sender); }  // closed, 250 still queued

  std::vector<std::vector<GenericOtelEventPayload>> batches;
  bool ended = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await run_event_publisher(std::move(channel.receiver), 8,
                                     [&](auto batch, auto) { batches.push_back(std::move(batch)); });
        ended = true;
      },
      boost::asio::detached);
  io.run();

  EXPECT_TRUE(ended);  // closed and drained ends the task
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  int next = 0;
  for (const auto& batch : batches)
    for (const auto& e : batch) EXPECT_EQ(e.span_id, "span-" + std::to_string(next++));
}

TEST(EventPublisher, LoneEventOnIdleChannelIsABatchOfOneAndTaskWaitsForSenders) {
  auto channel = make_event_channel();
  std::vector<size_t> sizes;
  bool ended = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await run_event_publisher(std::move(channel.receiver), 8,
                                     [&](auto batch, auto) { sizes.push_back(batch.size()); });
        ended = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(sizes.empty());
  EXPECT_FALSE(ended);  // an open, empty channel keeps it waiting

  ASSERT_TRUE(channel.sender.send(numbered(0)).ok());
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sizes, std::vector<size_t>{1});
  EXPECT_FALSE(ended);

  { EventSender last = std::move(channel.sender); }
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ended);
}

// Each failure is logged as its publish settles, while the batch goes on
// (the broker may take minutes over the rest), and only once.
TEST(EventPublisherBatch, TheBatchGoesOutInOneCallInOrderAndEachFailureIsLoggedOnceAsItSettles) {
  LogCapture logs;
  std::vector<std::vector<std::string>> calls;
  std::vector<size_t> lines_before;  // lines written before body i settled
  boost::asio::io_context io;
  auto line_count = [&] {
    std::lock_guard lock(logs.mu);
    return logs.lines.size();
  };
  EventBatchPublishFn publish = [&](std::vector<std::string> bodies,
                                    EventSettledFn settled) -> boost::asio::awaitable<std::vector<platform::Status>> {
    calls.push_back(bodies);
    std::vector<platform::Status> results(bodies.size());
    results[1] =
        platform::Error("Error occurred while creating a new object: broker down", {"IO error: Connection refused"});
    results[3] = platform::Error("invalid channel state: \"Error\"");
    for (size_t i = 0; i < bodies.size(); ++i) {
      // Each publish takes time.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::use_awaitable);
      lines_before.push_back(line_count());
      settled(i, results[i]);
    }
    co_return results;
  };
  std::vector<GenericOtelEventPayload> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(numbered(i));
  const std::string first_body = batch[0].serialize();
  boost::asio::co_spawn(io, publish_event_batch(std::move(batch), publish), boost::asio::detached);
  io.run();

  EXPECT_EQ(lines_before, (std::vector<size_t>{0, 0, 1, 1, 2}));
  ASSERT_EQ(calls.size(), 1u);  // one hand-off; the failed events are not published again
  const auto& bodies = calls[0];
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], first_body);
  for (int i = 0; i < 5; ++i) EXPECT_THAT(bodies[i], ::testing::HasSubstr("\"span-" + std::to_string(i) + "\""));
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_THAT(logs.lines[0],
              ::testing::EndsWith(" ERROR common::poller: Error publishing event: Error occurred while creating a new "
                                  "object: broker down\\n\\nCaused by:\\n    IO error: Connection refused"));
  EXPECT_THAT(logs.lines[1], ::testing::EndsWith(" ERROR common::poller: Error publishing event: invalid "
                                                 "channel state: \"Error\""));
}

// With every slot taken the publisher stops receiving: the events wait in the
// channel, still counted in the backlog, and a freed slot takes the next batch.
TEST(EventPublisher, BusyBatchTasksHoldTheRestInTheChannel) {
  // First: the sender and the permits wake the waiting task when they go,
  // and that must find its loop.
  boost::asio::io_context io;
  auto channel = make_event_channel();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(channel.sender.send(numbered(i)).ok());
  auto backlog = channel.receiver.backlog();
  std::vector<size_t> sizes;
  std::vector<platform::runtime::Semaphore::Permit> busy;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await run_event_publisher(std::move(channel.receiver), 2, [&](auto batch, auto slot) {
          sizes.push_back(batch.size());
          busy.push_back(std::move(slot));
        });
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100}));
  EXPECT_EQ(backlog->status().events, 250u);  // taken but unpublished still count

  busy.front().release();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
}

// An event leaves as soon as the publish reports it settled, without waiting
// for the rest of its batch; one the publish does not report leaves when the
// batch has finished.
TEST(EventPublisherBatch, EachEventLeavesTheBacklogAsItsPublishIsSettled) {
  LogCapture logs;
  auto channel = make_event_channel();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.sender.send(numbered(i)).ok());
  auto backlog = channel.receiver.backlog();
  std::vector<size_t> during;
  boost::asio::io_context io;
  EventBatchPublishFn publish = [&](std::vector<std::string> bodies,
                                    EventSettledFn settled) -> boost::asio::awaitable<std::vector<platform::Status>> {
    std::vector<platform::Status> results(bodies.size());
    results[1] = platform::Error("broker down");
    for (size_t i = 0; i < bodies.size(); ++i) {
      during.push_back(backlog->status().events);
      if (i < 2) settled(i, results[i]);  // the last is left unreported
    }
    during.push_back(backlog->status().events);
    co_return results;
  };
  platform::runtime::Semaphore slots(1);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto batch = co_await channel.receiver.recv_many(100);
        auto slot = slots.try_acquire();
        co_await publish_event_batch(std::move(batch), publish, backlog, std::move(*slot));
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(during, (std::vector<size_t>{3, 2, 1, 1}));
  EXPECT_EQ(backlog->status().events, 0u);  // the failed one left too
  EXPECT_EQ(backlog->status().bytes, 0u);
  EXPECT_EQ(backlog->status().released, 3u);
  EXPECT_EQ(backlog->status().published, 2u);  // the failed one is no progress
  EXPECT_EQ(slots.available(), 1u);            // the batch gave its slot back
  EXPECT_EQ(logs.lines.size(), 1u);
}

TEST(EventPublisher, DroppedEventsAreReportedOnceWithTheirCount) {
  LogCapture logs;
  auto channel = make_event_channel(EventBacklogLimits{.max_events = 2, .max_bytes = 1u << 20});
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(channel.sender.send(numbered(i)).ok());
  report_dropped_events(*channel.receiver.backlog());
  report_dropped_events(*channel.receiver.backlog());  // nothing new: no line
  ASSERT_TRUE(channel.sender.send(numbered(7)).ok());
  report_dropped_events(*channel.receiver.backlog());
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_THAT(logs.lines[0], ::testing::EndsWith(" ERROR common::poller: Event backlog full (2 events or 1048576 "
                                                 "bytes waiting to be published), new events dropped: 5"));
  EXPECT_THAT(logs.lines[1], ::testing::EndsWith(" ERROR common::poller: Event backlog full (2 events or 1048576 "
                                                 "bytes waiting to be published), new events dropped: 1"));
}

}  // namespace
}  // namespace common
