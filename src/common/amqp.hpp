#pragma once
// The worker's handle on one broker address: the exchange and queue names its
// operations use, and two connection pools shared by every copy. Each
// operation opens a channel of its own through `get_channel`, sends one
// method, awaits its outcome and drops the channel (closed with 200 "OK"); the
// consumer keeps its channel for its own life, and a batch of publishes takes
// a channel per message. Operations neither log nor retry.
//
// Consumers take their channel from a pool of their own, one connection that
// never publishes: under a memory alarm the broker stops reading a connection
// once it publishes, and on the consumer's that would also hold back every
// acknowledgement, so a full prefetch would stop all deliveries. Their acks
// and nacks go on the consumer's channel, so on that connection too. Publishes
// and declarations share the other pool (`pool`).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/amqp/amqp.hpp"
#include "platform/core/result.hpp"

namespace common {

using AmqpFieldTable = platform::amqp::FieldTable;
using AmqpProperties = platform::amqp::BasicProperties;

// The exchange type sent in exchange.declare.
class ExchangeKind {
 public:
  static ExchangeKind direct() { return ExchangeKind("direct"); }
  static ExchangeKind fanout() { return ExchangeKind("fanout"); }
  static ExchangeKind headers() { return ExchangeKind("headers"); }
  static ExchangeKind topic() { return ExchangeKind("topic"); }
  // Sent unchanged.
  static ExchangeKind custom(std::string type) { return ExchangeKind(std::move(type)); }
  const std::string& type_text() const { return type_; }

 private:
  explicit ExchangeKind(std::string type) : type_(std::move(type)) {}
  std::string type_;
};

// Whether a confirmed publish failed because its exchange could not route the
// message: returned as unroutable (312 NO_ROUTE), or the exchange does not
// exist (the broker closes the channel with 404 NOT_FOUND).
bool publish_was_unroutable(const platform::Error& error);

// The thread of the consumers' connection, for top -H and perf.
inline constexpr std::string_view kConsumerThreadName = "ostrel-consumer";

class AmqpConnection {
 public:
  // Builds the pools for `url` without connecting or parsing it; an absent
  // name becomes the empty text. `executor` is the runtime it serves.
  // `pool_options` are those of the publishing pool; the consumers' pool takes
  // its timeouts and heartbeat, one connection and no pace, and names its
  // thread kConsumerThreadName.
  static platform::Result<AmqpConnection> create(boost::asio::any_io_executor executor, std::string_view url,
                                                 std::optional<std::string> exchange_name,
                                                 std::optional<std::string> queue_name,
                                                 platform::amqp::PoolOptions pool_options = {});

  const std::string& exchange_name() const { return exchange_name_; }
  const std::string& queue_name() const { return queue_name_; }
  // The pool of publishes and declarations (not of consumers).
  const std::shared_ptr<platform::amqp::Pool>& pool() const { return pool_; }

  // A new open channel on a connection of `pool`.
  boost::asio::awaitable<platform::Result<platform::amqp::Channel>> get_channel() const;

  // exchange.declare of `exchange_name`: durable; passive, auto-delete,
  // internal and nowait off.
  boost::asio::awaitable<platform::Status> create_exchange(ExchangeKind kind, AmqpFieldTable arguments) const;
  // queue.declare of `queue_name`: durable; passive, exclusive, auto-delete and
  // nowait off. The broker's counts are not returned.
  boost::asio::awaitable<platform::Status> create_queue(AmqpFieldTable arguments) const;
  // queue.bind of `queue_name` to `exchange_name` under `routing_key`.
  boost::asio::awaitable<platform::Status> bind_queue(std::string routing_key, AmqpFieldTable arguments) const;
  // basic.qos (prefetch, global off) and basic.consume on one channel of the
  // consumers' connection: empty consumer tag, manual acknowledgement, not
  // exclusive. A body announced above `max_body_size` is not held
  // (platform::amqp::Delivery::too_large).
  boost::asio::awaitable<platform::Result<platform::amqp::Consumer>> get_consumer(
      uint16_t prefetch_count, uint64_t max_body_size = platform::amqp::kNoBodyBound) const;

  // basic.publish to `exchange_name` with mandatory on; success means the
  // frames left the process (no confirm mode, a basic.return is dropped).
  boost::asio::awaitable<platform::Status> publish_message(std::string routing_key, std::string payload,
                                                           AmqpProperties properties) const;
  // publish_message of each payload in turn, in one hand-off to the pool
  // (Pool::publish_batch): one Status per payload, in order; `settled` as
  // there, called on the connection's thread with each payload's outcome as
  // that payload is done.
  boost::asio::awaitable<std::vector<platform::Status>> publish_messages(
      std::string routing_key, std::vector<std::string> payloads, AmqpProperties properties,
      std::function<void(std::size_t payload, const platform::Status& status)> settled = {}) const;
  // A publish the broker vouches for: its channel in confirm mode, delivery
  // mode 2 (persistent), mandatory on; success only on basic.ack. Unroutable
  // (basic.return), basic.nack or a channel closed by the broker (for example
  // a missing exchange) is a failure.
  boost::asio::awaitable<platform::Status> publish_message_confirmed(std::string routing_key,
                                                                     std::string payload) const;
  // The same confirmed publish through the default exchange, which routes by
  // queue name, to `queue_name`: it reaches the queue whatever the bindings of
  // `exchange_name` are, or whether that exchange exists.
  boost::asio::awaitable<platform::Status> publish_to_queue_confirmed(std::string payload) const;

 private:
  AmqpConnection() = default;
  boost::asio::awaitable<platform::Status> publish_confirmed_to(std::string exchange, std::string routing_key,
                                                                std::string payload) const;
  std::string exchange_name_;
  std::string queue_name_;
  std::shared_ptr<platform::amqp::Pool> pool_;
  std::shared_ptr<platform::amqp::Pool> consumer_pool_;
};

}  // namespace common
