// The publisher task across a broker outage, on a node of the test's own: every
// event sent while the broker is down gives one ERROR line and is lost, and the
// task goes on publishing once the broker is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/amqp.hpp"
#include "common/event_publisher.hpp"
#include "event_topology.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "support/broker_fixture.hpp"

namespace common {
namespace {

using platform::runtime::Task;
using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Lines() {
    platform::log::set_color(false);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~Lines() { platform::log::set_sink(nullptr); }
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

GenericOtelEventPayload named(std::string span) {
  GenericOtelEventPayload p;
  p.span_id = std::move(span);
  p.name = "Send transaction";
  return p;
}

Task<std::vector<std::string>> bodies(AmqpConnection conn, size_t n) {
  std::vector<std::string> out;
  auto consumer = co_await conn.get_consumer(100);
  if (!consumer) co_return out;
  auto receive = [](platform::amqp::Consumer& c, size_t n, std::vector<std::string>& out) -> Task<void> {
    while (out.size() < n) {
      auto d = co_await c.next();
      if (!d) co_return;
      auto acked = co_await d->ack();
      EXPECT_TRUE(acked.ok());
      out.push_back(d->body);
    }
  };
  Task<void> receiving = receive(*consumer, n, out);
  co_await platform::runtime::with_timeout(20s, std::move(receiving));
  co_return out;
}

TEST(EventPublisherOutage, EventsDuringTheOutageAreLoggedAndLaterOnesArePublished) {
  OSTREL_REQUIRE_BROKER();
  if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
  std::unique_ptr<ostrel_test::PrivateBroker> broker;
  std::string start_output;
  const int base = 9000 + static_cast<int>(::getpid() % 2000);
  for (int attempt = 0; attempt < 3 && !broker; ++attempt) {
    broker = std::make_unique<ostrel_test::PrivateBroker>(base + attempt * 11);
    if (!broker->start()) {
      start_output += broker->last_output();
      broker.reset();
    }
  }
  ASSERT_TRUE(broker) << "own broker did not start: " << start_output;

  auto rt = platform::runtime::Runtime::create().value();
  const std::string name = ostrel_test::unique_name("ostrel_events_outage");
  auto conn = AmqpConnection::create(rt->executor(), broker->url(), name, name).value();
  auto declared = rt->block_on(events_test::declare_event_topology(conn));  // durable: kept across the restart
  ASSERT_TRUE(declared.ok()) << declared.error().debug();

  Lines logs;
  auto channel = make_event_channel();
  spawn_event_publisher(rt->executor(), std::move(channel.receiver), conn);

  ASSERT_TRUE(broker->stop()) << broker->last_output();
  ASSERT_TRUE(channel.sender.send(named("during-0")).ok());
  ASSERT_TRUE(channel.sender.send(named("during-1")).ok());
  EXPECT_TRUE(ostrel_test::eventually([&] { return logs.count() >= 2; }, 30s));
  {
    std::lock_guard lock(logs.mu);
    ASSERT_EQ(logs.lines.size(), 2u);
    for (const auto& line : logs.lines)
      EXPECT_THAT(line, ::testing::HasSubstr(" ERROR common::poller: Error publishing event: "));
  }

  ASSERT_TRUE(broker->start()) << broker->last_output();
  ASSERT_TRUE(channel.sender.send(named("after-0")).ok());
  ASSERT_TRUE(channel.sender.send(named("after-1")).ok());
  auto got = rt->block_on(bodies(AmqpConnection::create(rt->executor(), broker->url(), name, name).value(), 2));
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> spans;
  for (const auto& b : got) {
    auto at = b.find("\"span_id\":\"");
    spans.push_back(at == std::string::npos ? b : b.substr(at + 11, b.find('"', at + 11) - at - 11));
  }
  EXPECT_THAT(spans, ::testing::UnorderedElementsAre("after-0", "after-1"));
  EXPECT_EQ(logs.count(), 2u);  // nothing retried, nothing failed after the restart
}

}  // namespace
}  // namespace common
