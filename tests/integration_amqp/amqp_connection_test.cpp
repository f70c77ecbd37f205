// common::AmqpConnection against the shared test broker: declarations and
// their flags as the broker lists them, binding, consuming with manual
// acknowledgement, plain and confirmed publishing.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/amqp.hpp"
#include "integration_amqp/amqp_test_util.hpp"
#include "support/broker_fixture.hpp"

namespace {

namespace asio = boost::asio;
using common::AmqpConnection;
using common::ExchangeKind;
using ostrel_test::rabbitmqctl_rows;
using ostrel_test::unique_name;
using platform::Result;
using platform::Status;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

std::vector<std::string> row_named(const std::vector<std::vector<std::string>>& rows, const std::string& name,
                                   size_t column = 0) {
  for (const auto& r : rows) {
    if (r.size() > column && r[column] == name) return r;
  }
  return {};
}

class AmqpConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_BROKER();
    url_ = *ostrel_test::broker_url();
  }
  void TearDown() override {
    if (url_.empty()) return;
    // Durable leftovers would pile up in the test node between runs.
    auto c = AmqpConnection::create(rt_.executor(), url_, std::nullopt, std::nullopt).value();
    rt_.run([&]() -> asio::awaitable<void> {
      for (const auto& name : exchanges_) {
        if (auto ch = co_await c.get_channel()) (void)co_await ch->exchange_delete(name);
      }
      for (const auto& name : queues_) {
        if (auto ch = co_await c.get_channel()) (void)co_await ch->queue_delete(name);
      }
    }());
  }

  AmqpConnection connection(std::optional<std::string> exchange, std::optional<std::string> queue) {
    if (exchange && !exchange->empty()) exchanges_.push_back(*exchange);
    if (queue && !queue->empty()) queues_.push_back(*queue);
    auto c = AmqpConnection::create(rt_.executor(), url_, exchange, queue);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // Declares exchange (direct) and queue, binds them under `key`.
  AmqpConnection topology(const std::string& key) {
    auto c = connection(unique_name("ex"), unique_name("q"));
    Status st = rt_.run([&]() -> asio::awaitable<Status> {
      if (auto s = co_await c.create_exchange(ExchangeKind::direct(), {}); !s) co_return s;
      if (auto s = co_await c.create_queue({}); !s) co_return s;
      co_return co_await c.bind_queue(key, {});
    }());
    EXPECT_TRUE(st.ok()) << st.error().debug();
    return c;
  }

  // Publishes "body" with `props` under "k" and consumes it back.
  Result<platform::amqp::Delivery> round_trip(AmqpConnection& c, const platform::amqp::BasicProperties& props) {
    return rt_.run([&]() -> asio::awaitable<Result<platform::amqp::Delivery>> {
      auto consumer = co_await c.get_consumer(1);
      if (!consumer) co_return consumer.error();
      if (auto s = co_await c.publish_message("k", "body", props); !s) co_return s.error();
      co_return co_await consumer->next();
    }());
  }

  std::string url_;
  ostrel_test::AsyncRunner rt_;
  std::vector<std::string> exchanges_;
  std::vector<std::string> queues_;
};

TEST(AmqpConnectionNew, WithoutNamesOrBrokerItStillBuildsThePool) {
  ostrel_test::AsyncRunner rt;
  auto c = AmqpConnection::create(rt.executor(), "amqp://nobody:secret@127.0.0.1:1/%2f", std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->exchange_name(), "");
  EXPECT_EQ(c->queue_name(), "");
  EXPECT_EQ(c->pool()->status().opened, 0u);
}

TEST(AmqpConnectionNew, MalformedOrUnreachableAddressesFailAtTheFirstChannelWithoutThePassword) {
  ostrel_test::AsyncRunner rt;
  for (std::string url : {"amqp://user:s3cret@127.0.0.1:notaport/%2f", "http://user:s3cret@127.0.0.1/",
                          "amqp://user:s3cret@127.0.0.1:1/%2f"}) {
    auto c = AmqpConnection::create(rt.executor(), url, std::string("ex"), std::string("q"));
    ASSERT_TRUE(c.ok()) << url;
    Status st = rt.run(c->create_exchange(ExchangeKind::direct(), {}));
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_THAT(st.error().message(), StartsWith("Error occurred while creating a new object: IO error: ")) << url;
    EXPECT_THAT(st.error().debug(), Not(HasSubstr("s3cret"))) << url;
    EXPECT_EQ(c->pool()->status().opened, 0u);
  }
}

TEST_F(AmqpConnectionTest, RefusedCredentialsGiveTheBrokersRefusalWithoutThePassword) {
  std::string url = url_;
  url.replace(url.find("guest@"), 6, "wr0ngpass@");
  auto c = AmqpConnection::create(rt_.executor(), url, std::string("x"), std::string("y")).value();
  Status st = rt_.run(c.create_queue({}));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("Error occurred while creating a new object: protocol error: 403"));
  EXPECT_THAT(st.error().message(), HasSubstr("ACCESS_REFUSED"));
  EXPECT_THAT(st.error().debug(), Not(HasSubstr("wr0ngpass")));
}

TEST_F(AmqpConnectionTest, AListOfBrokersIsRefusedNotCutToItsLastPort) {
  // The second address is the live test broker: read as one host with the
  // last port, this URI would connect there.
  std::string url = url_;
  url.replace(url.find("@127.0.0.1:"), 11, "@127.0.0.1:1,127.0.0.1:");
  auto c = AmqpConnection::create(rt_.executor(), url, std::string("x"), std::string("y")).value();
  Status st = rt_.run(c.create_queue({}));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("a list of brokers in the AMQP URI is not supported"));
  EXPECT_THAT(st.error().debug(), Not(HasSubstr("guest:guest")));
  EXPECT_EQ(c.pool()->status().opened, 0u);
}

TEST_F(AmqpConnectionTest, DeclarationsCarryTheFixedFlagsAndEachKindsType) {
  std::vector<std::pair<ExchangeKind, std::string>> kinds{{ExchangeKind::direct(), "direct"},
                                                          {ExchangeKind::fanout(), "fanout"},
                                                          {ExchangeKind::headers(), "headers"},
                                                          {ExchangeKind::topic(), "topic"},
                                                          {ExchangeKind::custom("topic"), "topic"}};
  std::vector<AmqpConnection> conns;
  for (const auto& k : kinds) conns.push_back(connection(unique_name("ex-" + k.second), unique_name("q")));
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (auto s = co_await conns[i].create_exchange(kinds[i].first, {}); !s) co_return s;
      if (auto s = co_await conns[i].create_queue({}); !s) co_return s;
    }
    co_return Status{};
  }());
  ASSERT_TRUE(st.ok()) << st.error().debug();

  auto exchanges =
      rabbitmqctl_rows({"list_exchanges", "name", "type", "durable", "auto_delete", "internal", "arguments"});
  auto queues = rabbitmqctl_rows({"list_queues", "name", "durable", "auto_delete", "exclusive", "arguments"});
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& c = conns[i];
    EXPECT_EQ(row_named(exchanges, c.exchange_name()),
              (std::vector<std::string>{c.exchange_name(), kinds[i].second, "true", "false", "false", "[]"}));
    EXPECT_EQ(row_named(queues, c.queue_name()),
              (std::vector<std::string>{c.queue_name(), "true", "false", "false", "[]"}));
  }
}

TEST_F(AmqpConnectionTest, ACustomKindIsSentUnchanged) {
  auto c = connection(unique_name("ex"), std::nullopt);
  Status st = rt_.run(c.create_exchange(ExchangeKind::custom("x-no-such-type"), {}));
  ASSERT_FALSE(st.ok());
  // The broker names the type it was sent.
  EXPECT_THAT(st.error().message(), HasSubstr("x-no-such-type"));
  EXPECT_THAT(st.error().message(), StartsWith("protocol error: 503"));
}

TEST_F(AmqpConnectionTest, RedeclaringTheSameSucceedsAndAConflictingOneIsRefused) {
  auto c = connection(unique_name("ex"), unique_name("q"));
  auto other_kind = AmqpConnection::create(rt_.executor(), url_, c.exchange_name(), c.queue_name()).value();
  auto results = rt_.run([&]() -> asio::awaitable<std::vector<Status>> {
    std::vector<Status> out;
    out.push_back(co_await c.create_exchange(ExchangeKind::direct(), {}));
    out.push_back(co_await c.create_exchange(ExchangeKind::direct(), {}));
    out.push_back(co_await other_kind.create_exchange(ExchangeKind::fanout(), {}));
    out.push_back(co_await c.create_queue({}));
    out.push_back(co_await c.create_queue({}));
    common::AmqpFieldTable ttl;
    ttl.entries.emplace_back("x-message-ttl", platform::amqp::FieldValue{int64_t{1000}});
    out.push_back(co_await c.create_queue(ttl));
    co_return out;
  }());
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  ASSERT_FALSE(results[2].ok());
  EXPECT_THAT(results[2].error().message(), StartsWith("protocol error: 406 PRECONDITION_FAILED"));
  EXPECT_THAT(results[2].error().message(), HasSubstr("inequivalent arg 'type'"));
  EXPECT_TRUE(results[3].ok());
  EXPECT_TRUE(results[4].ok());
  ASSERT_FALSE(results[5].ok());
  EXPECT_THAT(results[5].error().message(), StartsWith("protocol error: 406 PRECONDITION_FAILED"));
}

TEST_F(AmqpConnectionTest, BindUsesTheConnectionsOwnNamesAndTheRoutingKey) {
  auto c = topology("900");
  bool found = false;
  for (const auto& r : rabbitmqctl_rows(
           {"list_bindings", "source_name", "destination_name", "destination_kind", "routing_key", "arguments"})) {
    if (r.size() == 5 && r[0] == c.exchange_name()) {
      EXPECT_EQ(r, (std::vector<std::string>{c.exchange_name(), c.queue_name(), "queue", "900", "[]"}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(AmqpConnectionTest, EmptyNamesAreSentAsTheEmptyName) {
  auto c = connection(std::nullopt, std::nullopt);
  Status st = rt_.run(c.create_exchange(ExchangeKind::direct(), {}));
  // Whatever the broker answers is the result: it keeps the default exchange.
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("403 ACCESS_REFUSED"));

  // Publishing to the empty name goes through the default exchange, which
  // routes by queue name.
  auto q = connection(std::nullopt, unique_name("q"));
  auto got = rt_.run([&]() -> asio::awaitable<Result<platform::amqp::Delivery>> {
    if (auto s = co_await q.create_queue({}); !s) co_return s.error();
    auto consumer = co_await q.get_consumer(1);
    if (!consumer) co_return consumer.error();
    if (auto s = co_await c.publish_message(q.queue_name(), "via default", {}); !s) co_return s.error();
    co_return co_await consumer->next();
  }());
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got->body, "via default");
  EXPECT_EQ(got->exchange, "");
}

TEST_F(AmqpConnectionTest, PublishedBodiesArriveWholeWithNoPropertiesAndTheirRoutingKey) {
  auto c = topology("");
  // Empty, small, and larger than one frame (the negotiated frame size is 128 KiB).
  std::vector<std::string> bodies{"", "{\"retry_count\":1}", std::string(300000, 'x')};
  bodies[2][150000] = 'y';
  auto got = rt_.run([&]() -> asio::awaitable<Result<std::vector<platform::amqp::Delivery>>> {
    auto consumer = co_await c.get_consumer(10);
    if (!consumer) co_return consumer.error();
    for (const auto& b : bodies) {
      if (auto s = co_await c.publish_message("", b, {}); !s) co_return s.error();
    }
    std::vector<platform::amqp::Delivery> out;
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto d = co_await consumer->next();
      if (!d) co_return d.error();
      if (auto s = co_await d->ack(); !s) co_return s.error();
      out.push_back(std::move(d).value());
    }
    co_return out;
  }());
  ASSERT_TRUE(got.ok()) << got.error().debug();
  ASSERT_EQ(got->size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& d = (*got)[i];
    EXPECT_EQ(d.body, bodies[i]) << i;
    EXPECT_EQ(d.routing_key, "");
    EXPECT_EQ(d.exchange, c.exchange_name());
    EXPECT_FALSE(d.redelivered);
    const auto& p = d.properties;
    EXPECT_FALSE(p.content_type || p.content_encoding || p.headers || p.delivery_mode || p.priority ||
                 p.correlation_id || p.reply_to || p.expiration || p.message_id || p.timestamp || p.type || p.user_id ||
                 p.app_id || p.cluster_id)
        << "message " << i << " carries properties";
  }
}

TEST_F(AmqpConnectionTest, PropertiesGivenArePassedThrough) {
  auto c = topology("k");
  platform::amqp::BasicProperties props;
  props.content_type = "application/json";
  props.delivery_mode = 2;
  props.priority = 3;
  props.message_id = "m-1";
  props.timestamp = 1700000000;
  props.headers = platform::amqp::FieldTable{};
  props.headers->entries.emplace_back("attempt", platform::amqp::FieldValue{int64_t{4}});
  props.headers->entries.emplace_back("origin", platform::amqp::FieldValue{std::string("requeue")});
  auto got = round_trip(c, props);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  const auto& p = got->properties;
  EXPECT_EQ(p.content_type, "application/json");
  EXPECT_EQ(p.delivery_mode, 2);
  EXPECT_EQ(p.priority, 3);
  EXPECT_EQ(p.message_id, "m-1");
  EXPECT_EQ(p.timestamp, 1700000000u);
  ASSERT_TRUE(p.headers);
  ASSERT_EQ(p.headers->entries.size(), 2u);
  EXPECT_EQ(p.headers->entries[0].first, "attempt");
  EXPECT_EQ(std::get<int64_t>(p.headers->entries[0].second.value), 4);
  EXPECT_EQ(std::get<std::string>(p.headers->entries[1].second.value), "requeue");
}

// Nothing reads the headers of a delivery, and copying them recursed once
// per level: of tables nested 20 deep, the headers and 16 levels inside them
// are kept, each whole but for the table nested past that.
TEST_F(AmqpConnectionTest, ReceivedHeadersKeepSixteenLevelsOfNestedTables) {
  using platform::amqp::FieldTable;
  using platform::amqp::FieldValue;
  auto c = topology("k");
  platform::amqp::BasicProperties props;
  props.headers = FieldTable{};
  FieldTable* table = &*props.headers;
  for (int64_t level = 0; level <= 20; ++level) {
    auto inner = std::make_shared<FieldTable>();
    table->entries.emplace_back("level", FieldValue{level});
    if (level < 20) table->entries.emplace_back("inner", FieldValue{inner});
    table = inner.get();
  }
  auto got = round_trip(c, props);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  ASSERT_TRUE(got->properties.headers);
  const FieldTable* at = &*got->properties.headers;
  for (int64_t level = 0; level < 16; ++level) {
    ASSERT_EQ(at->entries.size(), 2u) << "level " << level;
    EXPECT_EQ(std::get<int64_t>(at->entries[0].second.value), level);
    at = std::get<std::shared_ptr<FieldTable>>(at->entries[1].second.value).get();
  }
  ASSERT_EQ(at->entries.size(), 1u);
  EXPECT_EQ(at->entries[0].first, "level");
  EXPECT_EQ(std::get<int64_t>(at->entries[0].second.value), 16);
}

TEST_F(AmqpConnectionTest, APublishNoQueueTakesStillSucceeds) {
  auto c = connection(unique_name("ex"), std::nullopt);
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    if (auto s = co_await c.create_exchange(ExchangeKind::direct(), {}); !s) co_return s;
    co_return co_await c.publish_message("nobody-listens", "lost", {});
  }());
  EXPECT_TRUE(st.ok()) << st.error().debug();
}

TEST_F(AmqpConnectionTest, TheConsumerUsesManualAckAndItsPrefetchAndAcksOneDeliveryAtATime) {
  auto c = topology("p");
  auto queue_counts = [&] {
    auto r = row_named(rabbitmqctl_rows({"list_queues", "name", "messages_ready", "messages_unacknowledged"}),
                       c.queue_name());
    return r.size() == 3 ? std::make_pair(r[1], r[2]) : std::make_pair(std::string(), std::string());
  };
  auto consumer = rt_.run(c.get_consumer(3));
  ASSERT_TRUE(consumer.ok()) << consumer.error().debug();
  EXPECT_THAT(consumer->tag(), StartsWith("amq.ctag-"));  // the broker chose it

  auto consumers =
      row_named(rabbitmqctl_rows({"list_consumers", "queue_name", "ack_required", "prefetch_count", "arguments"}),
                c.queue_name());
  EXPECT_EQ(consumers, (std::vector<std::string>{c.queue_name(), "true", "3", "[]"}));

  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 5; ++i) {
      if (auto s = co_await c.publish_message("p", "m" + std::to_string(i), {}); !s) co_return s;
    }
    co_return Status{};
  }());
  ASSERT_TRUE(st.ok());
  // Only three are handed out before an acknowledgement.
  EXPECT_TRUE(ostrel_test::eventually([&] {
    return queue_counts() == std::make_pair(std::string("2"), std::string("3"));
  })) << queue_counts().first
      << " ready, " << queue_counts().second << " unacked";

  auto acked = rt_.run([&]() -> asio::awaitable<Result<std::string>> {
    auto first = co_await consumer->next();
    auto second = co_await consumer->next();
    auto third = co_await consumer->next();
    if (!first || !second || !third) co_return platform::Error("missing delivery");
    // The middle one alone: with `multiple` the first would go too.
    if (auto s = co_await second->ack(); !s) co_return s.error();
    co_return second->body;
  }());
  ASSERT_TRUE(acked.ok()) << acked.error().debug();
  // Each publish has a channel of its own, and the broker orders per channel
  // only: any of the five may be the second one handed out.
  EXPECT_THAT(*acked, MatchesRegex("m[0-4]"));
  // One acknowledged, one more handed out: still three unacknowledged.
  EXPECT_TRUE(ostrel_test::eventually([&] {
    return queue_counts() == std::make_pair(std::string("1"), std::string("3"));
  })) << queue_counts().first
      << " ready, " << queue_counts().second << " unacked";
  auto messages = row_named(rabbitmqctl_rows({"list_queues", "name", "messages"}), c.queue_name());
  EXPECT_EQ(messages, (std::vector<std::string>{c.queue_name(), "4"}));
}

TEST_F(AmqpConnectionTest, PrefetchZeroMeansNoLimit) {
  auto c = topology("z");
  auto consumer = rt_.run(c.get_consumer(0));
  ASSERT_TRUE(consumer.ok());
  auto consumers = row_named(rabbitmqctl_rows({"list_consumers", "queue_name", "prefetch_count"}), c.queue_name());
  EXPECT_EQ(consumers, (std::vector<std::string>{c.queue_name(), "0"}));
}

TEST_F(AmqpConnectionTest, ConfirmedPublishSucceedsOnlyWhenTheBrokerTakesTheMessage) {
  auto c = topology("routed");
  auto no_exchange = AmqpConnection::create(rt_.executor(), url_, unique_name("absent"), std::nullopt).value();

  auto got = rt_.run([&]() -> asio::awaitable<Result<platform::amqp::Delivery>> {
    auto consumer = co_await c.get_consumer(1);
    if (!consumer) co_return consumer.error();
    if (auto s = co_await c.publish_message_confirmed("routed", "kept"); !s) co_return s.error();
    co_return co_await consumer->next();
  }());
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got->body, "kept");
  EXPECT_EQ(got->properties.delivery_mode, 2);

  Status unroutable = rt_.run(c.publish_message_confirmed("no-binding", "lost"));
  ASSERT_FALSE(unroutable.ok());
  EXPECT_THAT(unroutable.error().message(), HasSubstr("unroutable: 312 NO_ROUTE"));

  Status absent = rt_.run(no_exchange.publish_message_confirmed("any", "lost"));
  ASSERT_FALSE(absent.ok());
  EXPECT_THAT(absent.error().message(), StartsWith("protocol error: 404 NOT_FOUND"));

  // The plain publish reports none of this.
  EXPECT_TRUE(rt_.run(c.publish_message("no-binding", "lost", {})).ok());
  EXPECT_TRUE(rt_.run(no_exchange.publish_message("any", "lost", {})).ok());
}

TEST_F(AmqpConnectionTest, CopiesShareThePool) {
  auto c = topology("copy");
  AmqpConnection copy = c;
  Status st = rt_.run([&]() -> asio::awaitable<Status> {
    if (auto s = co_await c.publish_message("copy", "a", {}); !s) co_return s;
    co_return co_await copy.publish_message("copy", "b", {});
  }());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(copy.pool(), c.pool());
  EXPECT_EQ(c.pool()->status().opened, 1u);
}

}  // namespace
