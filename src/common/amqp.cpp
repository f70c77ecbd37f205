/*
 * Turns each broker operation into one awaitable over two connection pools, one for consuming and
 * one for everything else. Declarations, bindings and confirmed publishes first take a channel
 * through get_channel and return its error unchanged if there is none. Plain publishes skip that
 * step and hand the whole job to the pool. Both confirmed forms meet in publish_confirmed_to and
 * differ only in the exchange and routing key they pass. The names and pools are set once in
 * create, and the operations are const and only read them.
 */
#include "common/amqp.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace common {
namespace asio = boost::asio;
using platform::Result;
using platform::Status;
using platform::amqp::Channel;

Result<AmqpConnection> AmqpConnection::create(asio::any_io_executor executor, std::string_view url,
                                              std::optional<std::string> exchange_name,
                                              std::optional<std::string> queue_name,
                                              platform::amqp::PoolOptions pool_options) {
  AmqpConnection c;
  // An absent exchange name ends up as AMQP's default exchange, where a publish goes to the queue
  // named by its routing key.
  c.exchange_name_ = exchange_name.value_or(std::string());
  c.queue_name_ = queue_name.value_or(std::string());
  // The copy must come before pool_options is moved into the publishing pool below. Likewise the
  // executor is copied for the first pool and moved only into the second.
  platform::amqp::PoolOptions consumer_options = pool_options;
  consumer_options.max_size = 1;
  consumer_options.publish_pace = std::chrono::microseconds{0};
  consumer_options.thread_name = std::string(kConsumerThreadName);
  c.consumer_pool_ = platform::amqp::Pool::create(std::string(url), executor, std::move(consumer_options));
  c.pool_ = platform::amqp::Pool::create(std::string(url), std::move(executor), std::move(pool_options));
  return c;
}

asio::awaitable<Result<Channel>> AmqpConnection::get_channel() const {
  // The local copy keeps the pool alive while this coroutine is suspended, even if the connection
  // object goes away after it has started.
  auto pool = pool_;
  co_return co_await pool->get_channel();
}

asio::awaitable<Status> AmqpConnection::create_exchange(ExchangeKind kind, AmqpFieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::move(channel).error();
  platform::amqp::ExchangeDeclareFlags flags;
  flags.durable = true;
  // exchange_name_ is read after a suspension, so the AmqpConnection must outlive the awaited
  // call; the same holds for queue_name_ in the operations below.
  co_return co_await channel->exchange_declare(exchange_name_, kind.type_text(), flags, std::move(arguments));
}

asio::awaitable<Status> AmqpConnection::create_queue(AmqpFieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::move(channel).error();
  platform::amqp::QueueDeclareFlags flags;
  flags.durable = true;
  auto declared = co_await channel->queue_declare(queue_name_, flags, std::move(arguments));
  if (!declared) co_return std::move(declared).error();
  co_return Status{};
}

asio::awaitable<Status> AmqpConnection::bind_queue(std::string routing_key, AmqpFieldTable arguments) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::move(channel).error();
  co_return co_await channel->queue_bind(queue_name_, exchange_name_, std::move(routing_key), std::move(arguments));
}

asio::awaitable<Result<platform::amqp::Consumer>> AmqpConnection::get_consumer(uint16_t prefetch_count,
                                                                               uint64_t max_body_size) const {
  // Never on a connection that publishes (see the header).
  auto pool = consumer_pool_;
  auto channel = co_await pool->get_channel();
  if (!channel) co_return std::move(channel).error();
  // The prefetch is set on the consumer's own channel, so it limits this
  // consumer alone.
  Status qos = co_await channel->basic_qos(prefetch_count, false);
  // The limit has to be in place before basic.consume, or deliveries could start without it, so a
  // failed qos ends the call here.
  if (!qos) co_return std::move(qos).error();
  platform::amqp::ConsumeFlags flags;
  flags.max_body_size = max_body_size;
  co_return co_await channel->basic_consume(queue_name_, std::string(), flags, {});
}

asio::awaitable<Status> AmqpConnection::publish_message(std::string routing_key, std::string payload,
                                                        AmqpProperties properties) const {
  // get_channel, basic.publish and the channel's close in one trip to the
  // connection's thread.
  auto pool = pool_;
  co_return co_await pool->publish(exchange_name_, std::move(routing_key), true, std::move(properties),
                                   std::move(payload));
}

asio::awaitable<std::vector<Status>> AmqpConnection::publish_messages(
    std::string routing_key, std::vector<std::string> payloads, AmqpProperties properties,
    std::function<void(std::size_t payload, const Status& status)> settled) const {
  auto pool = pool_;
  co_return co_await pool->publish_batch(exchange_name_, std::move(routing_key), true, std::move(properties),
                                         std::move(payloads), std::move(settled));
}

asio::awaitable<Status> AmqpConnection::publish_message_confirmed(std::string routing_key, std::string payload) const {
  co_return co_await publish_confirmed_to(exchange_name_, std::move(routing_key), std::move(payload));
}

asio::awaitable<Status> AmqpConnection::publish_to_queue_confirmed(std::string payload) const {
  co_return co_await publish_confirmed_to(std::string(), queue_name_, std::move(payload));
}

// The texts are taken by value so that they live in the coroutine's frame across its three awaits.
asio::awaitable<Status> AmqpConnection::publish_confirmed_to(std::string exchange, std::string routing_key,
                                                             std::string payload) const {
  auto channel = co_await get_channel();
  if (!channel) co_return std::move(channel).error();
  // Confirm mode covers only messages published after it is selected on this same channel, so it
  // must succeed before the publish.
  Status select = co_await channel->confirm_select();
  if (!select) co_return std::move(select).error();
  AmqpProperties properties;
  properties.delivery_mode = 2;  // persistent: the broker's ack then means stored
  co_return co_await channel->publish_confirmed(std::move(exchange), std::move(routing_key), std::move(properties),
                                                std::move(payload));
}

bool publish_was_unroutable(const platform::Error& error) {
  // The client's texts for a basic.return and for a channel the broker closed.
  const std::string& m = error.message();
  // The match rests on the wording of the error, so a change to the client's texts would make this
  // return false. rfind with position 0 is a prefix test: "protocol error: 404 NOT_FOUND" matches,
  // "protocol error: 406 PRECONDITION_FAILED" does not.
  return m.find("returned the message as unroutable") != std::string::npos || m.rfind("protocol error: 404 ", 0) == 0;
}

}  // namespace common
