// A broker that stops answering in the middle of a run (a stopped process, a
// route that black-holes): the pooled connection goes silent, and new
// connections are taken and never answered. Each failed publish is logged as
// it fails, in event order, while the rest of its batch is still going: the
// one on the silent connection once two heartbeat intervals have passed
// without a byte from the broker, each later one once its connect times out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/event_publisher.hpp"
#include "event_topology.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/broker_fixture.hpp"
#include "support/silencing_relay.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log lines written while it lives, each with the time it came.
struct TimedLog {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  TimedLog() {
    platform::log::set_color(false);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(Clock::now(), std::string(line));
    });
  }
  ~TimedLog() { platform::log::set_sink({}); }
  std::vector<std::pair<Clock::time_point, std::string>> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

GenericOtelEventPayload numbered(int i) {
  GenericOtelEventPayload p;
  p.span_id = "silent-" + std::to_string(i);
  p.name = "Send transaction";
  return p;
}

TEST(EventPublisherSilentBroker, EachFailureIsLoggedInEventOrderAsItHappensWithinTheHeartbeatBound) {
  OSTREL_REQUIRE_BROKER();
  const std::string url = ostrel_test::env("OSTREL_TEST_AMQP_URL").value();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex("(amqp://[^@]*@127\\.0\\.0\\.1:)([0-9]+)(/.*)"))) << url;
  test_support::SilencingRelay relay(std::stoi(m[2]));
  const std::string behind = m[1].str() + std::to_string(relay.port()) + m[3].str();

  auto rt = platform::runtime::Runtime::create().value();
  const std::string name = ostrel_test::unique_name("ostrel_events_silent");
  auto direct = AmqpConnection::create(rt->executor(), url, name, name).value();
  ASSERT_TRUE(rt->block_on(events_test::declare_event_topology(direct)).ok());

  // A heartbeat of a second: silence is found after two of them, plus the
  // connection thread's tick (a quarter of the interval).
  platform::amqp::PoolOptions options;
  options.max_size = 1;
  options.heartbeat_seconds = 1;
  options.connect_timeout = 1000ms;
  options.publish_pace = kEventPublishPace;
  auto conn = AmqpConnection::create(rt->executor(), behind, name, name, options).value();
  EventBatchPublishFn publish = [conn](std::vector<std::string> bodies, EventSettledFn settled) {
    return conn.publish_messages(std::string(), std::move(bodies), AmqpProperties{}, std::move(settled));
  };
  // The pooled connection is up and has published.
  std::vector<GenericOtelEventPayload> first{numbered(0)};
  {
    TimedLog quiet;
    rt->block_on(publish_event_batch(std::move(first), publish));
    ASSERT_TRUE(quiet.taken().empty()) << quiet.taken().front().second;
  }

  relay.go_silent();
  TimedLog log;
  constexpr int kEvents = 4;
  std::vector<GenericOtelEventPayload> batch;
  for (int i = 1; i <= kEvents; ++i) batch.push_back(numbered(i));
  std::atomic<bool> ended{false};
  std::atomic<Clock::rep> ended_at{0};
  const auto started = Clock::now();
  platform::runtime::spawn(
      rt->executor(),
      [](std::vector<GenericOtelEventPayload> batch, EventBatchPublishFn publish, std::atomic<bool>& ended,
         std::atomic<Clock::rep>& ended_at) -> boost::asio::awaitable<void> {
        co_await publish_event_batch(std::move(batch), std::move(publish));
        ended_at = Clock::now().time_since_epoch().count();
        ended = true;
      }(std::move(batch), publish, ended, ended_at),
      "silent batch");
  ASSERT_TRUE(ostrel_test::eventually([&] { return ended.load(); }, 30s)) << "the batch never ended";
  const Clock::time_point end{Clock::duration(ended_at.load())};

  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
  // The one on the silent connection: two intervals and a tick, with room
  // for a loaded machine, but well before the others' connects are done.
  EXPECT_THAT(lines[0].second, ::testing::EndsWith(" ERROR common::poller: Error publishing event: no heartbeat "
                                                   "received from server for too long"));
  EXPECT_GE(lines[0].first - started, 1900ms);
  EXPECT_LT(lines[0].first - started, 4000ms);
  // Then each of the others in turn, as its new connection is given up; each
  // line is there before the batch ends, not written all at its end.
  for (int i = 1; i < kEvents; ++i) {
    EXPECT_THAT(lines[i].second,
                ::testing::HasSubstr(" ERROR common::poller: Error publishing event: Error occurred while creating "
                                     "a new object: IO error: connection timed out after 1000 ms"))
        << i;
    EXPECT_GE(lines[i].first - lines[i - 1].first, 900ms) << i;
  }
  for (int i = 0; i + 1 < kEvents; ++i) EXPECT_LT(lines[i].first + 500ms, end) << i << " was logged at the end";
}

}  // namespace
}  // namespace common
