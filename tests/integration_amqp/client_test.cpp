// platform::amqp against the shared test broker: the pool's limits and reuse,
// channels and their closing, heartbeats, the connect time limit and TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "integration_amqp/amqp_test_util.hpp"
#include "platform/amqp/amqp.hpp"
#include "support/broker_fixture.hpp"
#include "support/loopback.hpp"
#include "support/sanitized.hpp"

namespace {

namespace asio = boost::asio;
using platform::Result;
using platform::Status;
using platform::amqp::Channel;
using platform::amqp::Pool;
using platform::amqp::PoolOptions;
using testing::HasSubstr;
using testing::StartsWith;

class AmqpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_BROKER();
    url_ = *ostrel_test::broker_url();
  }
  std::shared_ptr<Pool> pool(PoolOptions options = {}) { return Pool::create(url_, rt_.executor(), options); }

  // A durable-free queue of this test, deleted by the broker when its
  // declaring connection goes.
  std::string temp_queue(const std::shared_ptr<Pool>& p) {
    std::string name = ostrel_test::unique_name("tq");
    Status st = rt_.run([&]() -> asio::awaitable<Status> {
      auto ch = co_await p->get_channel();
      if (!ch) co_return ch.error();
      platform::amqp::QueueDeclareFlags flags;
      flags.auto_delete = false;
      auto q = co_await ch->queue_declare(name, flags, {});
      if (!q) co_return q.error();
      co_return Status{};
    }());
    EXPECT_TRUE(st.ok()) << st.error().debug();
    queues_.push_back(name);
    return name;
  }

  void TearDown() override {
    if (url_.empty()) return;
    auto p = pool();
    rt_.run([&]() -> asio::awaitable<void> {
      for (const auto& q : queues_) {
        if (auto ch = co_await p->get_channel()) (void)co_await ch->queue_delete(q);
      }
    }());
  }

  std::string url_;
  ostrel_test::AsyncRunner rt_;
  std::vector<std::string> queues_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Parameters by value: the task outlives the loop that spawns it.
asio::awaitable<void> publish_one(std::shared_ptr<Pool> p, std::string queue, std::string body,
                                  std::shared_ptr<std::atomic<int>> failed, std::shared_ptr<std::atomic<int>> left) {
  auto ch = co_await p->get_channel();
  Status st;
  if (!ch) st = ch.error();
  else st = co_await ch->basic_publish("", queue, true, false, {}, std::move(body));
  if (!st) ++*failed;
  --*left;
}

TEST_F(AmqpClientTest, ConcurrentCallsNeverOpenMoreConnectionsThanTheMaximum) {
  PoolOptions options;
  options.max_size = 2;
  auto p = pool(options);
  std::string queue = temp_queue(pool());
  constexpr int kCalls = 40;
  auto failures = rt_.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(ex, publish_one(p, queue, "m" + std::to_string(i), failed, left), asio::detached);
    }
    while (*left > 0) co_await sleep_for(std::chrono::milliseconds(5));
    co_return failed->load();
  }());
  EXPECT_EQ(failures, 0);
  auto st = p->status();
  EXPECT_LE(st.opened, 2u);
  EXPECT_EQ(st.in_use, 0u);
  EXPECT_EQ(st.idle, st.opened);
  EXPECT_EQ(st.max_size, 2u);
}

asio::awaitable<void> pool_publish(std::shared_ptr<Pool> p, std::string queue, std::string body,
                                   std::shared_ptr<std::atomic<int>> failed, std::shared_ptr<std::atomic<int>> left) {
  // Named locals: GCC 12 mishandles temporaries inside co_await.
  std::string exchange;
  platform::amqp::BasicProperties properties;
  Status st = co_await p->publish(std::move(exchange), std::move(queue), true, std::move(properties), std::move(body));
  if (!st) ++*failed;
  --*left;
}

// Publishes in flight together on one connection, each on its own channel
// and their frames written together: every body, small or spanning several
// frames, arrives once and whole.
TEST_F(AmqpClientTest, ConcurrentPublishesOnOneConnectionArriveWhole) {
  PoolOptions options;
  options.max_size = 1;
  auto p = pool(options);
  std::string queue = temp_queue(pool());
  constexpr int kPublishes = 24;
  auto body_of = [](int i) {
    // Up to three frames' worth, each byte telling the body and its place.
    std::string b(static_cast<std::size_t>(i % 3 == 0 ? 300000 + i : 10 + i), '\0');
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>('a' + (i + k / 1000) % 26);
    return std::to_string(i) + ":" + b;
  };
  auto received = rt_.run([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    auto failed = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(kPublishes);
    for (int i = 0; i < kPublishes; ++i) {
      asio::co_spawn(ex, pool_publish(p, queue, body_of(i), failed, left), asio::detached);
    }
    while (*left > 0) co_await sleep_for(std::chrono::milliseconds(5));
    if (*failed) co_return platform::Error(std::to_string(failed->load()) + " publishes failed");
    co_return co_await ostrel_test::consume_bodies(p, queue, kPublishes);
  }());
  ASSERT_TRUE(received.ok()) << received.error().debug();
  std::vector<std::string> expected;
  for (int i = 0; i < kPublishes; ++i) expected.push_back(body_of(i));
  std::sort(expected.begin(), expected.end());
  std::sort(received->begin(), received->end());
  EXPECT_TRUE(*received == expected) << "bodies lost, repeated or changed";
  EXPECT_EQ(p->status().opened, 1u);
}

TEST_F(AmqpClientTest, TheDefaultMaximumIsTwiceTheCpus) {
  EXPECT_EQ(pool()->status().max_size, platform::amqp::default_pool_size());
  EXPECT_EQ(platform::amqp::default_pool_size() % 2, 0u);
  EXPECT_GE(platform::amqp::default_pool_size(), 2u);
}

asio::awaitable<bool> channel_opens(std::shared_ptr<Pool> p) {
  auto ch = co_await p->get_channel();
  co_return ch.ok();
}

TEST_F(AmqpClientTest, TwoCallsOnAnEmptyPoolOpenTwoConnectionsThatBothStayIdle) {
  auto p = pool();
  auto both = rt_.run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (channel_opens(p) && channel_opens(p));
    co_return std::make_pair(ra, rb);
  }());
  EXPECT_TRUE(both.first && both.second);
  EXPECT_EQ(p->status().opened, 2u);
  EXPECT_EQ(p->status().idle, 2u);
}

TEST_F(AmqpClientTest, AChannelStaysUsableAfterTheCallAndItsConnectionServesOthers) {
  auto p = pool();
  std::string queue = temp_queue(p);
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    auto held = co_await p->get_channel();
    if (!held) co_return held.error();
    auto other = co_await p->get_channel();  // same connection, the other channel
    if (!other) co_return other.error();
    if (held->id() == other->id()) co_return platform::Error("channel numbers repeat");
    for (int i = 0; i < 3; ++i) {
      if (auto s = co_await held->basic_publish("", queue, true, false, {}, "x"); !s) co_return s;
    }
    co_return co_await other->basic_publish("", queue, true, false, {}, "y");
  }());
  EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(p->status().opened, 1u);
}

TEST_F(AmqpClientTest, ChannelNumbersAreReusedSoTheLibrarysPerChannelMemoryStaysFew) {
  auto p = pool();
  auto highest = rt_.run([&]() -> asio::awaitable<Result<uint16_t>> {
    uint16_t top = 0;
    for (int i = 0; i < 60; ++i) {
      auto ch = co_await p->get_channel();
      if (!ch) co_return ch.error();
      top = std::max(top, ch->id());
    }  // each dropped before the next is taken
    co_return top;
  }());
  ASSERT_TRUE(highest.ok()) << highest.error().debug();
  // Closing channels keep their numbers until the broker's close-ok, which a
  // loaded broker sends late; handing numbers out in turn would reach 60.
  EXPECT_LE(*highest, 20);
}

TEST_F(AmqpClientTest, AChannelTheBrokerClosedFailsWithItsStateAndTheConnectionLivesOn) {
  auto p = pool();
  auto outcome = rt_.run([&]() -> asio::awaitable<std::vector<Status>> {
    std::vector<Status> out;
    auto ch = co_await p->get_channel();
    if (!ch) co_return std::vector<Status>{ch.error()};
    platform::amqp::QueueDeclareFlags passive;
    passive.passive = true;
    auto missing = co_await ch->queue_declare(ostrel_test::unique_name("absent"), passive, {});
    out.push_back(missing ? Status{} : Status(missing.error()));
    out.push_back(co_await ch->basic_qos(1, false));
    out.push_back(ch->is_open() ? Status{} : Status(platform::Error("closed")));
    auto again = co_await p->get_channel();
    if (!again) co_return std::vector<Status>{again.error()};
    out.push_back(co_await again->basic_qos(1, false));
    co_return out;
  }());
  ASSERT_EQ(outcome.size(), 4u);
  ASSERT_FALSE(outcome[0].ok());
  EXPECT_THAT(outcome[0].error().message(), StartsWith("protocol error: 404 NOT_FOUND"));
  ASSERT_FALSE(outcome[1].ok());
  EXPECT_EQ(outcome[1].error().message(), "invalid channel state: Closed");
  ASSERT_FALSE(outcome[1].error().causes().empty());
  EXPECT_THAT(outcome[1].error().causes()[0], HasSubstr("404 NOT_FOUND"));
  EXPECT_FALSE(outcome[2].ok()) << "the channel still reports itself open";
  EXPECT_TRUE(outcome[3].ok()) << outcome[3].error().debug();
  EXPECT_EQ(p->status().opened, 1u);
}

TEST_F(AmqpClientTest, AConsumerEndsWhenTheBrokerCancelsIt) {
  auto p = pool();
  std::string queue = temp_queue(p);
  auto result = rt_.run([&]() -> asio::awaitable<Result<platform::amqp::Delivery>> {
    auto ch = co_await p->get_channel();
    if (!ch) co_return ch.error();
    auto consumer = co_await ch->basic_consume(queue, "", {}, {});
    if (!consumer) co_return consumer.error();
    auto deleter = co_await p->get_channel();
    if (!deleter) co_return deleter.error();
    if (auto s = co_await deleter->queue_delete(queue); !s) co_return s.error();
    co_return co_await consumer->next();
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "protocol error: consumer cancelled by the broker");
}

// The bound is decided at the content header: a body above it is dropped
// frame by frame (the large one spans many frames), its delivery handed up
// marked, and the bodies around it arrive whole.
TEST_F(AmqpClientTest, BodiesAboveTheConsumersBoundAreDroppedAndMarked) {
  auto p = pool();
  std::string queue = temp_queue(p);
  const std::vector<std::string> bodies = {
      "first", std::string(1000, 'a'), std::string(1001, 'b'), std::string(600000, 'c'), "", "last"};
  struct Seen {
    std::string body;
    uint64_t body_size;
    bool too_large;
  };
  auto seen = rt_.run([&]() -> asio::awaitable<Result<std::vector<Seen>>> {
    for (const auto& b : bodies) {
      if (auto s = co_await p->publish("", queue, true, {}, b); !s) co_return s.error();
    }
    auto ch = co_await p->get_channel();
    if (!ch) co_return ch.error();
    platform::amqp::ConsumeFlags flags;
    flags.max_body_size = 1000;
    auto consumer = co_await ch->basic_consume(queue, "", flags, {});
    if (!consumer) co_return consumer.error();
    EXPECT_EQ(consumer->max_body_size(), 1000u);
    std::vector<Seen> out;
    while (out.size() < bodies.size()) {
      auto d = co_await consumer->next();
      if (!d) co_return d.error();
      if (auto s = co_await d->ack(); !s) co_return s.error();
      out.push_back({d->body, d->body_size, d->too_large});
    }
    co_return out;
  }());
  ASSERT_TRUE(seen.ok()) << seen.error().debug();
  ASSERT_EQ(seen->size(), bodies.size());
  // Each publish had a channel of its own, so they are matched by size.
  for (const auto& body : bodies) {
    auto it = std::find_if(seen->begin(), seen->end(), [&](const Seen& d) { return d.body_size == body.size(); });
    ASSERT_NE(it, seen->end()) << body.size();
    const bool over = body.size() > 1000;
    EXPECT_EQ(it->too_large, over) << body.size();
    EXPECT_EQ(it->body, over ? std::string() : body) << body.size();
  }
  // Every one was acknowledged: nothing is left on the queue.
  auto rest = rt_.run([&]() -> asio::awaitable<Result<platform::amqp::QueueInfo>> {
    auto ch = co_await p->get_channel();
    if (!ch) co_return ch.error();
    platform::amqp::QueueDeclareFlags passive;
    passive.passive = true;
    co_return co_await ch->queue_declare(queue, passive, {});
  }());
  ASSERT_TRUE(rest.ok()) << rest.error().debug();
  EXPECT_EQ(rest->message_count, 0u);
}

// A dropped body costs the consumer a small constant, whatever its size: its
// frames are let go as they come, not held with the connection until a burst
// of reads ends. 40 MB of body once raised the peak by about as much.
TEST_F(AmqpClientTest, ADroppedBodyRaisesThePeakMemoryByASmallConstantOnly) {
  constexpr std::size_t kBody = 40'000'000;
  auto publisher = pool();
  std::string queue = temp_queue(publisher);
  // Confirmed, and the publisher kept, so nothing it held is freed while the
  // consumer is measured.
  Status queued = rt_.run([&]() -> asio::awaitable<Status> {
    auto ch = co_await publisher->get_channel();
    if (!ch) co_return ch.error();
    if (auto s = co_await ch->confirm_select(); !s) co_return s.error();
    co_return co_await ch->publish_confirmed("", queue, {}, std::string(kBody, 'L'));
  }());
  ASSERT_TRUE(queued.ok()) << queued.error().debug();

  auto consumer_pool = pool();
  ostrel_test::PeakGrowth peak;
  auto seen = rt_.run([&]() -> asio::awaitable<Result<platform::amqp::Delivery>> {
    auto ch = co_await consumer_pool->get_channel();
    if (!ch) co_return ch.error();
    platform::amqp::ConsumeFlags flags;
    flags.max_body_size = 1000;
    auto consumer = co_await ch->basic_consume(queue, "", flags, {});
    if (!consumer) co_return consumer.error();
    auto d = co_await consumer->next();
    if (!d) co_return d.error();
    if (auto s = co_await d->ack(); !s) co_return s.error();
    co_return d;
  }());
  const long growth_kib = peak.kib();
  ASSERT_TRUE(seen.ok()) << seen.error().debug();
  EXPECT_TRUE(seen->too_large);
  EXPECT_EQ(seen->body_size, kBody);
  EXPECT_TRUE(seen->body.empty());
  EXPECT_LE(growth_kib, 6 * 1024) << "peak grew by " << growth_kib << " KiB";
}

TEST_F(AmqpClientTest, HeartbeatsKeepAnIdleConnectionOpen) {
  PoolOptions options;
  options.heartbeat_seconds = 1;  // the broker drops a peer silent for two intervals
  auto p = pool(options);
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    auto first = co_await p->get_channel();
    if (!first) co_return first.error();
    co_await sleep_for(std::chrono::milliseconds(4000));
    if (!first->is_open()) co_return platform::Error("the idle connection was dropped");
    auto second = co_await p->get_channel();
    if (!second) co_return second.error();
    co_return co_await second->basic_qos(1, false);
  }());
  EXPECT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(p->status().opened, 1u);
}

// A peer that takes the TCP connection and never says a word.
class SilentListener {
 public:
  SilentListener() { fd_ = test_support::bind_loopback(16, port_); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AmqpConnectTimeout, ABrokerThatNeverAnswersGivesAnErrorInTime) {
  ostrel_test::AsyncRunner rt;
  SilentListener silent;
  PoolOptions options;
  options.connect_timeout = std::chrono::milliseconds(400);
  // Plain: the AMQP handshake never starts; TLS: the TLS handshake never does.
  for (std::string scheme : {"amqp", "amqps"}) {
    auto p = Pool::create(scheme + "://guest:guest@127.0.0.1:" + std::to_string(silent.port()) + "/%2f", rt.executor(),
                          options);
    auto started = std::chrono::steady_clock::now();
    auto ch = rt.run(p->get_channel());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(ch.ok()) << scheme;
    EXPECT_EQ(ch.error().message(),
              "Error occurred while creating a new object: IO error: connection timed out after 400 ms")
        << scheme;
    EXPECT_LT(took, std::chrono::seconds(3)) << scheme;
    EXPECT_EQ(p->status().opened, 0u);
    EXPECT_EQ(p->status().in_use, 0u);
  }
}

TEST(AmqpConnectTimeout, TheDefaultLimitIsThirtySeconds) {
  EXPECT_EQ(PoolOptions{}.connect_timeout, std::chrono::seconds(30));
}

class AmqpTlsTest : public AmqpClientTest {
 protected:
  void SetUp() override {
    AmqpClientTest::SetUp();
    if (IsSkipped()) return;
    auto port = ostrel_test::env("OSTREL_TEST_AMQPS_PORT");
    ca_ = ostrel_test::env("OSTREL_TEST_CA_FILE").value_or("");
    if (!port || ca_.empty()) GTEST_SKIP() << "the test broker has no TLS listener";
    port_ = *port;
  }

  Status try_host(const std::string& host) {
    auto p = Pool::create("amqps://guest:guest@" + host + ":" + port_ + "/%2f", rt_.executor());
    return rt_.run([&]() -> asio::awaitable<Status> {
      auto ch = co_await p->get_channel();
      if (!ch) co_return ch.error();
      co_return co_await ch->basic_qos(1, false);
    }());
  }

  std::string port_;
  std::string ca_;
  ostrel_test::ScopedEnv cert_file_{"SSL_CERT_FILE"};  // each test sets it
};

TEST_F(AmqpTlsTest, TheTestCaThroughSslCertFileIsTrustedForTheNamesInTheCertificate) {
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Status st = try_host(host);
    EXPECT_TRUE(st.ok()) << host << ": " << st.error().debug();
  }
}

TEST_F(AmqpTlsTest, AHostNameTheCertificateDoesNotNameIsRefused) {
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  // The broker listens there too, with the certificate for localhost/127.0.0.1.
  Status st = try_host("127.0.0.2");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("Error occurred while creating a new object: IO error: TLS"));
  EXPECT_THAT(st.error().debug(), Not(HasSubstr("guest:guest")));
}

// Over TLS the library writes each frame itself instead of the turn's one
// write: a batch still settles every body and each arrives whole.
TEST_F(AmqpTlsTest, ABatchOverTlsArrivesWhole) {
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  auto plain = pool();
  std::string queue = temp_queue(plain);
  auto tls = Pool::create("amqps://guest:guest@localhost:" + port_ + "/%2f", rt_.executor());
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) bodies.push_back(std::to_string(i) + std::string(i == 5 ? 200000 : 20, 'x'));
  auto results = rt_.run(tls->publish_batch("", queue, true, {}, bodies));
  ASSERT_EQ(results.size(), bodies.size());
  for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error().debug();
  auto received = rt_.run(ostrel_test::consume_bodies(plain, queue, bodies.size()));
  ASSERT_TRUE(received.ok()) << received.error().debug();
  std::sort(received->begin(), received->end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_TRUE(*received == bodies) << "bodies lost, repeated or changed";
  EXPECT_EQ(tls->status().opened, 1u);
}

TEST_F(AmqpTlsTest, ABrokerSignedByAnUntrustedCaIsRefused) {
  // The system roots alone do not know the test CA.
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  Status st = try_host("localhost");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("Error occurred while creating a new object: IO error: TLS"));
}

}  // namespace
