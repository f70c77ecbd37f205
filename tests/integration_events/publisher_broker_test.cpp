// The event publisher against a real broker: events go through a fanout
// exchange to a queue bound to it, and the bodies, routing key and properties
// are checked as a trace collector would see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_publisher.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "events_fixtures.hpp"
#include "platform/core/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace common {
namespace {

using platform::runtime::Task;
using namespace std::chrono_literals;

const char* broker_url() { return std::getenv("OSTREL_TEST_AMQP_URL"); }

class EventBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = platform::runtime::Runtime::create().value();
    name_ = "ostrel_events_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid());
  }

  platform::runtime::Executor ex() const { return rt_->executor(); }

  // A fanout exchange with a queue bound to it under the empty key, and a
  // consumer on that queue.
  platform::amqp::Consumer topology(const std::string& url) {
    return rt_->block_on(
        [](platform::runtime::Executor ex, std::string url, std::string name) -> Task<platform::amqp::Consumer> {
          auto conn = AmqpConnection::create(ex, url, name, name).value();
          // Named arguments: braced temporaries inside co_await trip GCC 12.
          const AmqpFieldTable none;
          const ExchangeKind fanout = ExchangeKind::fanout();
          const std::string no_key;
          auto declared = co_await conn.create_exchange(fanout, none);
          EXPECT_TRUE(declared.ok()) << declared.error().debug();
          auto queued = co_await conn.create_queue(none);
          EXPECT_TRUE(queued.ok());
          auto bound = co_await conn.bind_queue(no_key, none);
          EXPECT_TRUE(bound.ok());
          auto consumer = co_await conn.get_consumer(1000);
          EXPECT_TRUE(consumer.ok());
          co_return std::move(consumer).value();
        }(ex(), url, name_));
  }

  // `n` deliveries, each acknowledged; fewer when 20 s pass first.
  std::vector<platform::amqp::Delivery> take(const platform::amqp::Consumer& consumer, size_t n) {
    std::vector<platform::amqp::Delivery> got;
    Task<void> receiving = receive(consumer, n, got);
    rt_->block_on(platform::runtime::with_timeout(20s, std::move(receiving)));
    return got;
  }

  static Task<void> receive(const platform::amqp::Consumer& consumer, size_t n,
                            std::vector<platform::amqp::Delivery>& got) {
    while (got.size() < n) {
      auto d = co_await consumer.next();
      if (!d.ok()) co_return;
      auto acked = co_await d->ack();
      EXPECT_TRUE(acked.ok());
      got.push_back(std::move(d).value());
    }
  }

  std::unique_ptr<platform::runtime::Runtime> rt_;
  std::string name_;
};

bool no_properties(const platform::amqp::BasicProperties& p) {
  return !p.content_type && !p.content_encoding && !p.headers && !p.delivery_mode && !p.priority && !p.correlation_id &&
         !p.reply_to && !p.expiration && !p.message_id && !p.timestamp && !p.type && !p.user_id && !p.app_id &&
         !p.cluster_id;
}

// The body with its end time taken out, which must lie within [lo, hi].
std::string without_end_time(const std::string& body, int64_t lo, int64_t hi) {
  static const std::regex kEnd("\"ended_at_ms\":(-?[0-9]+)");
  std::smatch m;
  if (!std::regex_search(body, m, kEnd)) return "no ended_at_ms in " + body;
  int64_t end = std::stoll(m[1]);
  EXPECT_GE(end, lo);
  EXPECT_LE(end, hi);
  return std::regex_replace(body, kEnd, "\"ended_at_ms\":0");
}

TEST_F(EventBrokerTest, GoldenEventsReachTheBoundQueueExactly) {
  if (!broker_url()) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is not set (scripts/broker.sh start)";
  auto consumer = topology(broker_url());

  auto channel = make_event_channel();
  EventFactory factory("solana-poller-service", channel.sender, 1);
  auto swap_account = RequestData::deserialize(events_test::account_bytes(RequestData::Kind::Swap, 900)).value();
  auto deposit_account = RequestData::deserialize(events_test::account_bytes(RequestData::Kind::Deposit, 8453)).value();
  PollerMessage sweep = events_test::swap_message();
  sweep.type = TransactionExecutionRequestType::Sweep;
  sweep.quorix_transaction_hash.reset();

  const int64_t before = now_ms();
  EventWrapper root = factory.create_event_from_poller_message(events_test::swap_message(), swap_account);
  EventWrapper check = root.create_child_event(EventName::CheckAndCompleteRequest);
  EventWrapper status = check.create_child_event(EventName::CheckTransactionStatus);
  ASSERT_TRUE(status.end_and_send_event(std::string("Transaction \"x\" not found"), false).ok());
  ASSERT_TRUE(root.end_and_send_event(std::nullopt, true).ok());
  ASSERT_TRUE(
      factory.create_event_from_poller_message(sweep, deposit_account).end_and_send_event(std::nullopt, false).ok());
  const int64_t after = now_ms();

  auto conn = AmqpConnection::create(ex(), broker_url(), name_, name_).value();
  spawn_event_publisher(ex(), std::move(channel.receiver), conn);
  auto got = take(consumer, 3);
  ASSERT_EQ(got.size(), 3u);

  for (const auto& d : got) {
    EXPECT_EQ(d.exchange, name_);
    EXPECT_EQ(d.routing_key, "");
    EXPECT_TRUE(no_properties(d.properties));
  }
  // Each publish has a channel of its own, and the broker orders messages per
  // channel only, so the bodies are matched by step name, not by position.
  auto body_named = [&](const std::string& name) -> std::string {
    for (const auto& d : got)
      if (d.body.find("\"name\":\"" + name + "\"") != std::string::npos) return d.body;
    return "no event named " + name;
  };
  EXPECT_EQ(without_end_time(body_named("Check transaction status"), status.payload().started_at_ms, after),
            events_test::child_json(status.payload().span_id, check.payload().span_id, status.payload().started_at_ms,
                                    0, "Check transaction status", "\"Transaction \\\"x\\\" not found\"", false));
  std::string golden_root = events_test::kGoldenSwapRoot;
  EXPECT_EQ(without_end_time(body_named("Swap Requested"), before, after), golden_root);
  EXPECT_EQ(without_end_time(body_named("Sweep requested"), before, after),
            "{\"event_payload_publishing_source\":\"IntentEngine\","
            "\"span_id\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinsweep\","
            "\"parent_span_id\":null,\"started_at_ms\":1718000000123,\"ended_at_ms\":0,"
            "\"name\":\"Sweep requested\",\"error\":null,\"is_trace_terminating\":false,"
            "\"attributes\":{\"request_account_address\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
            "\"intent\":\"Sweep\",\"done_by\":\"solana-poller-service\",\"employee_id\":1,"
            "\"quorix_tx_hash\":null,"
            "\"external_chain_tx_hash\":"
            "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\","
            "\"external_chain_id\":8453}}");
}

int span_number(const std::string& body) {
  static const std::regex kSpan("\"span_id\":\"([0-9]+)\"");
  std::smatch m;
  return std::regex_search(body, m, kSpan) ? std::stoi(m[1]) : -1;
}

// Puts `n` numbered events on a channel and drops its sender.
EventReceiver closed_channel_with(int n) {
  auto channel = make_event_channel();
  for (int i = 0; i < n; ++i) {
    GenericOtelEventPayload p;
    p.span_id = std::to_string(i);
    EXPECT_TRUE(channel.sender.send(std::move(p)).ok());
  }
  return std::move(channel.receiver);
}

// The batch task hands its publishes over one at a time, in push order (see
// tests/events); the broker keeps that order per channel only, and every
// publish has a channel of its own, so arrival order is not checked here.
TEST_F(EventBrokerTest, OneBatchUsesOneConnectionAndDeliversEveryEventOnce) {
  if (!broker_url()) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is not set (scripts/broker.sh start)";
  auto consumer = topology(broker_url());
  auto conn = AmqpConnection::create(ex(), broker_url(), name_, name_).value();
  spawn_event_publisher(ex(), closed_channel_with(100), conn);

  auto got = take(consumer, 100);
  ASSERT_EQ(got.size(), 100u);
  std::vector<int> seen(100, 0);
  for (const auto& d : got) {
    int i = span_number(d.body);
    ASSERT_TRUE(i >= 0 && i < 100) << d.body;
    ++seen[i];
  }
  EXPECT_EQ(seen, std::vector<int>(100, 1));
  // One batch publishes one event at a time, so it never needs a second connection.
  EXPECT_EQ(conn.pool()->status().opened, 1u);
  // Channel numbers are reused rather than cycled: the AMQP library keeps a
  // frame-sized buffer per number it has seen, so a hundred publishes must not
  // have used a hundred numbers. (The last close-ok may still be on its way.)
  auto channel = rt_->block_on(conn.get_channel());
  ASSERT_TRUE(channel.ok());
  EXPECT_LE(channel->id(), 2);
}

TEST_F(EventBrokerTest, TaskEndsWhenClosedAndDrainedWhileItsBatchesStillPublish) {
  if (!broker_url()) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is not set (scripts/broker.sh start)";
  auto consumer = topology(broker_url());
  auto conn = AmqpConnection::create(ex(), broker_url(), name_, name_).value();
  constexpr int kEvents = 250;
  bool ended = rt_->block_on(
      platform::runtime::with_timeout(20s, run_event_publisher(closed_channel_with(kEvents), conn, ex())));
  EXPECT_TRUE(ended);

  auto got = take(consumer, kEvents);
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  std::vector<int> seen(kEvents, 0);
  for (const auto& d : got) {
    int i = span_number(d.body);
    ASSERT_TRUE(i >= 0 && i < kEvents) << d.body;
    ++seen[i];
  }
  EXPECT_EQ(seen, std::vector<int>(kEvents, 1));  // each exactly once, none retried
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
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// Needs no broker: nothing listens on port 1 of the loopback.
TEST_F(EventBrokerTest, UnreachableBrokerLogsEveryEventWithoutThePassword) {
  LogCapture logs;
  auto channel = make_event_channel();
  for (int i = 0; i < 3; ++i) {
    GenericOtelEventPayload p;
    p.span_id = std::to_string(i);
    ASSERT_TRUE(channel.sender.send(std::move(p)).ok());
  }
  { EventSender last = std::move(channel.sender); }
  auto conn = AmqpConnection::create(ex(), "amqp://guest:s3cret-pw@127.0.0.1:1/%2f", "events", "events").value();
  spawn_event_publisher(ex(), std::move(channel.receiver), conn);

  for (int i = 0; i < 300 && logs.count() < 3; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);  // no extra line may follow
  std::lock_guard lock(logs.mu);
  ASSERT_EQ(logs.lines.size(), 3u);
  for (const auto& line : logs.lines) {
    EXPECT_THAT(line, ::testing::HasSubstr(" ERROR common::poller: Error publishing event: "));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cret-pw")));
  }
}

}  // namespace
}  // namespace common
