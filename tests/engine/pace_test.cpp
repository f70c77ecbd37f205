// The consume loop's pacing rule against a real event backlog, on a clock of
// the test's own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/event_publisher.hpp"
#include "common/event_wrapper.hpp"
#include "common/poller_pace.hpp"
#include "support/log_capture.hpp"

namespace {

using common::EventBacklog;
using common::EventBacklogLimits;
using common::EventBacklogStatus;
using common::EventPace;
using namespace std::chrono_literals;

constexpr std::size_t kEventBytes = 1000;

void admit(EventBacklog& backlog, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(backlog.try_admit(kEventBytes));
}
void release(EventBacklog& backlog, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) backlog.release(kEventBytes, true);
}

TEST(EventPaceTest, WaitsAboveTheSoftBoundOnlyWhilePublishesFinish) {
  const EventBacklogLimits limits{.max_events = 1000, .max_bytes = std::size_t{1} << 20};
  EventBacklog backlog(limits);
  EventPace pace(limits);
  const EventPace::Clock::time_point t0{};
  ASSERT_EQ(pace.soft_bound_events(), common::kPaceMinEvents);

  admit(backlog, 150);
  EXPECT_FALSE(pace.should_wait(t0, backlog.status())) << "above the bound, but nothing published yet";
  // Refused events are no progress.
  EXPECT_FALSE(backlog.try_admit(limits.max_bytes));
  EXPECT_FALSE(pace.should_wait(t0 + 10ms, backlog.status()));

  release(backlog, 1);
  EXPECT_TRUE(pace.should_wait(t0 + 20ms, backlog.status())) << "above the bound while publishes finish";
  EXPECT_TRUE(pace.should_wait(t0 + 900ms, backlog.status())) << "the last publish is still recent";
  EXPECT_FALSE(pace.should_wait(t0 + 1100ms, backlog.status())) << "no publish for a second: stalled";
  EXPECT_FALSE(pace.should_wait(t0 + 5s, backlog.status()));

  release(backlog, 1);
  EXPECT_TRUE(pace.should_wait(t0 + 5s + 5ms, backlog.status())) << "publishing again";
  release(backlog, 148 - common::kPaceMinEvents);
  ASSERT_EQ(backlog.status().events, common::kPaceMinEvents);
  EXPECT_FALSE(pace.should_wait(t0 + 5s + 10ms, backlog.status())) << "down to the bound: proceeds";

  // A few large events are over the bound in bytes.
  EventBacklogStatus heavy = backlog.status();
  heavy.events = 10;
  heavy.bytes = limits.max_bytes / common::kPaceHardBoundShare + 1;
  heavy.released += 1;
  heavy.published += 1;
  EXPECT_TRUE(pace.should_wait(t0 + 5s + 15ms, heavy));
}

TEST(EventPaceTest, SoftBoundFollowsTheMeasuredRateWithinItsLimits) {
  const EventBacklogLimits limits{};  // the worker's: 20 000 events, 16 MiB
  EventPace pace(limits);
  EventPace::Clock::time_point now{};
  EventBacklogStatus status;
  // Readings every 10 ms for `span` at `rate` events a second.
  auto publish_at = [&](std::size_t rate, std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 10ms) {
      now += 10ms;
      status.released += rate / 100;
      status.published += rate / 100;
      (void)pace.should_wait(now, status);
    }
  };
  struct Case {
    std::size_t rate;
    std::size_t bound;
  };
  const Case cases[] = {
      {4000, 1200},                                               // 0.3 s of events
      {100000, limits.max_events / common::kPaceHardBoundShare},  // capped well below the hard bound
      {4000, 1200},                                               // and back
      {0, common::kPaceMinEvents},                                // never below a batch
  };
  for (const Case& c : cases) {
    publish_at(c.rate, 3s);
    const double bound = static_cast<double>(pace.soft_bound_events());
    EXPECT_NEAR(bound, static_cast<double>(c.bound), 0.02 * static_cast<double>(c.bound)) << "at " << c.rate << "/s";
  }
}

// Only what was published is progress. Publishes that all fail, one every
// 50 ms (a broker that refuses slowly), leave the backlog as fast as the same
// publishes that succeed; the loop waits for the second and never for the
// first, so with every publish failing requests run as with events off.
TEST(EventPaceTest, FailedPublishesAreNoProgressSoTheLoopNeverWaitsForThem) {
  test_support::LogCapture quiet("error");  // a line per failed publish
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "every publish fails" : "every publish succeeds");
    const EventBacklogLimits limits{.max_events = 1000, .max_bytes = std::size_t{1} << 20};
    auto channel = common::make_event_channel(limits);
    for (int i = 0; i < 300; ++i) {
      common::GenericOtelEventPayload event;
      event.span_id = "span-" + std::to_string(i);
      ASSERT_TRUE(channel.sender.send(std::move(event)).ok());
    }
    const auto backlog = channel.receiver.backlog();
    common::EventBatchPublishFn publish =
        [failing](std::vector<std::string> bodies,
                  common::EventSettledFn) -> boost::asio::awaitable<std::vector<platform::Status>> {
      std::vector<platform::Status> results(bodies.size());
      if (failing)
        for (auto& r : results) r = platform::Error("IO error: connection timed out after 30000 ms");
      co_return results;
    };
    EventPace pace(limits);
    EventPace::Clock::time_point now{};
    boost::asio::io_context io;
    int waits = 0;
    // The loop reads every kPacePoll for 5 s; an event ends every 50 ms.
    for (auto t = 0ms; t < 5s; t += common::kPacePoll) {
      if (t % 50ms == 0ms) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              auto batch = co_await channel.receiver.recv_many(1);
              co_await common::publish_event_batch(std::move(batch), publish, backlog);
            },
            boost::asio::detached);
        io.restart();
        io.run();
      }
      if (pace.should_wait(now + t, backlog->status())) ++waits;
    }
    EXPECT_EQ(backlog->status().events, 200u);  // the same hundred left either way
    if (failing) {
      EXPECT_EQ(waits, 0);
    } else {
      EXPECT_GT(waits, 900);  // all but the readings before the first publish
    }
  }
}

}  // namespace
