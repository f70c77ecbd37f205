// Checks that count the broker's connections and channels, or stop the
// broker, run on a node of their own: the shared test node serves other test
// programs at the same time.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/amqp.hpp"
#include "integration_amqp/amqp_test_util.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/broker_fixture.hpp"
#include "support/silencing_relay.hpp"

namespace {

namespace asio = boost::asio;
using common::AmqpConnection;
using common::ExchangeKind;
using platform::Result;
using platform::Status;
using testing::StartsWith;

class OwnBrokerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ostrel_test::broker_url() || !ostrel_test::env("OSTREL_BROKER_SCRIPT")) return;
    // A port of this process; the script refuses one already taken, so a
    // few others are tried.
    const int base = 6000 + static_cast<int>(getpid() % 2000);
    for (int attempt = 0; attempt < 3 && !broker_; ++attempt) {
      broker_ = new ostrel_test::PrivateBroker(base + attempt * 7);
      if (!broker_->start()) {
        start_output_ += broker_->last_output();
        delete broker_;
        broker_ = nullptr;
      }
    }
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    OSTREL_REQUIRE_BROKER();
    if (!ostrel_test::env("OSTREL_BROKER_SCRIPT")) GTEST_SKIP() << "OSTREL_BROKER_SCRIPT is unset";
    ASSERT_NE(broker_, nullptr) << "own broker did not start: " << start_output_;
  }

  // rabbitmqctl against the node of this suite.
  std::vector<std::vector<std::string>> rows(std::vector<std::string> args) {
    auto out = ostrel_test::run_command([&] {
      std::vector<std::string> argv{broker_->dir() + "/rabbitmqctl"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back("--quiet");
      argv.push_back("--no-table-headers");
      return argv;
    }());
    EXPECT_EQ(out.status, 0) << out.out;
    std::vector<std::vector<std::string>> result;
    size_t start = 0;
    while (start < out.out.size()) {
      auto end = out.out.find('\n', start);
      if (end == std::string::npos) end = out.out.size();
      if (end > start) result.push_back({out.out.substr(start, end - start)});
      start = end + 1;
    }
    return result;
  }
  size_t count(std::vector<std::string> args) { return rows(std::move(args)).size(); }

  AmqpConnection topology(const std::string& key) {
    auto c = AmqpConnection::create(rt_.executor(), broker_->url(), ostrel_test::unique_name("ex"),
                                    ostrel_test::unique_name("q"))
                 .value();
    Status st = rt_.run([&]() -> asio::awaitable<Status> {
      if (auto s = co_await c.create_exchange(ExchangeKind::direct(), {}); !s) co_return s;
      if (auto s = co_await c.create_queue({}); !s) co_return s;
      co_return co_await c.bind_queue(key, {});
    }());
    EXPECT_TRUE(st.ok()) << st.error().debug();
    return c;
  }

  static ostrel_test::PrivateBroker* broker_;
  static std::string start_output_;
  ostrel_test::AsyncRunner rt_{4};
  std::vector<platform::amqp::Consumer> consumers_;
};

ostrel_test::PrivateBroker* OwnBrokerTest::broker_ = nullptr;
std::string OwnBrokerTest::start_output_;

asio::awaitable<void> publish_one(AmqpConnection c, std::string body, std::shared_ptr<std::atomic<int>> failed,
                                  std::shared_ptr<std::atomic<int>> left) {
  Status st = co_await c.publish_message("k", std::move(body), {});
  if (!st) ++*failed;
  --*left;
}

TEST_F(OwnBrokerTest, ConcurrentPublishesStayWithinThePoolAndLeaveOnlyTheConsumersChannel) {
  auto c = topology("k");
  constexpr int kMessages = 200;
  auto received = rt_.run([&]() -> asio::awaitable<Result<int>> {
    auto consumer = co_await c.get_consumer(50);
    if (!consumer) co_return consumer.error();
    auto ex = co_await asio::this_coro::executor;
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      asio::co_spawn(ex, publish_one(c, "m" + std::to_string(i), failed, left), asio::detached);
    }
    int got = 0;
    while (got < kMessages) {
      auto d = co_await consumer->next();
      if (!d) co_return d.error();
      if (auto s = co_await d->ack(); !s) co_return s.error();
      ++got;
    }
    while (*left > 0) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (*failed) co_return platform::Error(std::to_string(failed->load()) + " publishes failed");
    // Keep the consumer (and its channel) while the broker is asked.
    consumers_.push_back(std::move(consumer).value());
    co_return got;
  }());
  ASSERT_TRUE(received.ok()) << received.error().debug();
  EXPECT_EQ(*received, kMessages);

  const auto limit = platform::amqp::default_pool_size();
  EXPECT_LE(c.pool()->status().opened, limit);
  // The pool's, and the consumer's own connection beside them.
  EXPECT_LE(count({"list_connections", "name"}), limit + 1);
  // Every publish closed its channel; the consumer's remains.
  EXPECT_TRUE(ostrel_test::eventually([&] {
    return count({"list_channels", "number"}) == 1;
  })) << count({"list_channels", "number"})
      << " channels open";
  consumers_.clear();
  EXPECT_TRUE(ostrel_test::eventually([&] { return count({"list_channels", "number"}) == 0; }));
}

TEST_F(OwnBrokerTest, AnIdleConnectionTheBrokerClosedIsReplacedWithoutAnError) {
  auto c = topology("idle");
  ASSERT_EQ(c.pool()->status().opened, 1u);
  auto out = ostrel_test::run_command({broker_->dir() + "/rabbitmqctl", "close_all_connections", "test"});
  ASSERT_EQ(out.status, 0) << out.out;
  EXPECT_TRUE(ostrel_test::eventually([&] { return count({"list_connections", "name"}) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client reads the close
  Status st = rt_.run(c.publish_message("idle", "after", {}));
  EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(c.pool()->status().opened, 2u);
}

// A memory alarm makes the broker stop reading from every connection that
// publishes, so no close of such a connection is ever answered: dropping the
// pool on an io thread must not wait for them.
TEST_F(OwnBrokerTest, DroppingAPoolOfBlockedConnectionsOnAnIoThreadReturnsAtOnce) {
  ostrel_test::MemoryAlarm alarm(*broker_);
  ASSERT_TRUE(alarm.raised()) << alarm.output();

  constexpr std::size_t kConnections = 4;
  // The pool shares a connection that is back before the next caller looks,
  // so none finishes its handshake until all four have connected: each call
  // then opens a connection of its own, however the threads are scheduled.
  test_support::SilencingRelay relay(broker_->port());
  relay.gather(kConnections);
  platform::amqp::PoolOptions options;
  options.max_size = kConnections;
  auto pool = platform::amqp::Pool::create("amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/%2f",
                                           rt_.executor(), options);
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c, d] =
        co_await (pool->get_channel() && pool->get_channel() && pool->get_channel() && pool->get_channel());
    for (auto* ch : {&a, &b, &c, &d}) {
      if (!*ch) co_return ch->error();
      if (auto s = co_await (*ch)->basic_publish("", "nowhere", false, false, {}, "x"); !s) co_return s;
    }
    co_return Status{};
  }());
  ASSERT_TRUE(st.ok()) << st.error().debug();
  ASSERT_EQ(pool->status().opened, kConnections);
  ASSERT_TRUE(ostrel_test::eventually([&] {
    auto states = rows({"list_connections", "state"});
    return states.size() == kConnections &&
           std::all_of(states.begin(), states.end(), [](const auto& r) { return r[0] == "blocked"; });
  })) << "the broker did not block the connections";

  auto took = rt_.run([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    auto started = std::chrono::steady_clock::now();
    pool.reset();
    co_return std::chrono::steady_clock::now() - started;
  }());
  // Waiting for one close-ok alone would take a second.
  EXPECT_LT(took, std::chrono::milliseconds(500));

  // Once the broker reads again, the connections end by themselves.
  alarm.lift();
  EXPECT_TRUE(ostrel_test::eventually([&] {
    return count({"list_connections", "name"}) == 0;
  })) << count({"list_connections", "name"})
      << " connections left";
}

// A broker that blocks us for an alarm stops reading, but still sends its
// heartbeats: a body larger than the socket buffers waits, past two heartbeat
// intervals, on the same connection, and goes out once the alarm is over.
TEST_F(OwnBrokerTest, AWriteWaitingOnABlockedBrokerWaitsPastTwoHeartbeatIntervals) {
  auto c = topology("blocked");
  platform::amqp::PoolOptions options;
  options.max_size = 1;
  // The broker drops a client it hears nothing from for two intervals before
  // it blocks it, and framing the large body takes seconds under a sanitizer.
  const auto heartbeat = static_cast<uint16_t>(std::ceil(ostrel_test::time_scale()));
  options.heartbeat_seconds = heartbeat;
  auto pool = platform::amqp::Pool::create(broker_->url(), rt_.executor(), options);
  ostrel_test::MemoryAlarm alarm(*broker_);
  ASSERT_TRUE(alarm.raised()) << alarm.output();

  std::atomic<bool> done{false};
  std::vector<Status> results;
  std::vector<std::string> bodies{std::string(32 << 20, 'x'), "after"};
  asio::co_spawn(
      rt_.executor(),
      [&]() -> asio::awaitable<void> {
        results = co_await pool->publish_batch(c.exchange_name(), "blocked", true, {}, std::move(bodies));
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(ostrel_test::eventually([&] {
    auto states = rows({"list_connections", "state"});
    return std::any_of(states.begin(), states.end(), [](const auto& r) { return r[0] == "blocked"; });
  })) << "the broker did not block the connection";
  std::this_thread::sleep_for(std::chrono::seconds(2 * heartbeat + 3));
  EXPECT_FALSE(done.load()) << (results.empty() ? std::string("no results") : results[0].error().debug());

  alarm.lift();
  ASSERT_TRUE(ostrel_test::eventually([&] { return done.load(); }, std::chrono::seconds(30)));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(pool->status().opened, 1u);
}

// Last in the suite: it stops the node and starts it again.
TEST_F(OwnBrokerTest, BrokerStoppedCallsFailWithThePoolErrorAndSucceedOnceItIsBack) {
  auto c = topology("back");
  auto consumer = rt_.run(c.get_consumer(1));
  ASSERT_TRUE(consumer.ok()) << consumer.error().debug();

  ASSERT_TRUE(broker_->stop()) << broker_->last_output();
  auto ended = rt_.run(consumer->next());
  ASSERT_FALSE(ended.ok());  // the consumer learns that its connection went
  for (int i = 0; i < 2; ++i) {
    Status st = rt_.run(c.publish_message("back", "lost", {}));
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith("Error occurred while creating a new object: IO error: "));
  }
  auto opened_before = c.pool()->status().opened;

  ASSERT_TRUE(broker_->start()) << broker_->last_output();
  Status st = rt_.run(c.publish_message_confirmed("back", "kept"));
  EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(c.pool()->status().opened, opened_before + 1);
}

}  // namespace
