#pragma once
// AMQP 0-9-1 client over rabbitmq-c.
//
// rabbitmq-c is synchronous and not thread-safe per connection, so every
// broker connection is owned by one I/O thread that runs every library call on
// it and keeps reading its socket (deliveries, heartbeats, basic.return,
// broker-initiated closes). Operations are queued to that thread and complete
// as Asio completions on the awaiting coroutine's executor.
//
//   auto pool = platform::amqp::Pool::create(url, executor);
//   auto ch = co_await pool->get_channel();           // Result<Channel>
//   co_await ch->exchange_declare("jobs", "direct", {.durable = true}, {});
//
// Channels are numbered by this layer. A channel is closed (channel.close 200
// "OK") when its last handle goes; a consumer keeps its channel for its own
// life. No text of this layer shows the password of the broker address.
// Every pool, channel and consumer must be gone before the io_context that
// their callers run on is destroyed: completions are posted to it.
//
// A write the broker does not take (it blocks publishes for a memory alarm,
// or it is gone) holds the connection's thread, and every operation on the
// connection waits behind it. It waits for as long as the broker is heard:
// a byte taken, a byte arrived, or the receive queue full (nothing is read
// while a write waits, so a broker that goes on sending fills it and then
// cannot send; the fault is this side's). A blocked connection so stays open
// for as long as the alarm lasts. With a heartbeat, two intervals without
// any of them end the write and the connection with the heartbeat error
// ("no heartbeat received from server for too long"). Over TLS the library
// writes each frame itself; a watch thread shuts the socket down by the same
// rule, a quarter second late at most. Without a heartbeat a write waits
// without bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/result.hpp"

namespace platform::amqp {

// ---------------------------------------------------------------------------
// Values sent to the broker

struct FieldTable;
// A field-table value: boolean, signed 64-bit integer, double, long string or
// a nested table.
struct FieldValue {
  std::variant<bool, int64_t, double, std::string, std::shared_ptr<FieldTable>> value;
};
// Not an aggregate on purpose: GCC 12 destroys an aggregate prvalue twice when
// it is passed by value to a coroutine inside co_await, as in `f({})`.
struct FieldTable {
  FieldTable() = default;
  std::vector<std::pair<std::string, FieldValue>> entries;
  bool empty() const { return entries.empty(); }
};

// Content-header properties of class basic; an absent one is not sent.
struct BasicProperties {
  BasicProperties() = default;  // not an aggregate: see FieldTable
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<FieldTable> headers;
  std::optional<uint8_t> delivery_mode;
  std::optional<uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> cluster_id;
};

struct ExchangeDeclareFlags {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueDeclareFlags {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

// No body bound: every delivery's body is held whole.
inline constexpr uint64_t kNoBodyBound = UINT64_MAX;

struct ConsumeFlags {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
  // Not sent: the largest body the consumer holds. A delivery whose content
  // header announces more is handed up marked too large, its body dropped
  // frame by frame as it arrives.
  uint64_t max_body_size = kNoBodyBound;
};

// queue.declare-ok
struct QueueInfo {
  std::string name;
  uint32_t message_count = 0;
  uint32_t consumer_count = 0;
};

// ---------------------------------------------------------------------------
// Errors of the client, as callers see them

// "IO error: {}", "protocol error: {}", "invalid connection state: {:?}", ...
Error io_error(std::string_view text);
Error protocol_error(std::string_view text);
Error parse_error(std::string_view text);
Error serialise_error(std::string_view text);
Error heartbeat_error();
Error channels_exhausted_error();
Error invalid_channel_error(uint16_t channel);
// `state` is the state's name: Initial, Connecting, Connected, Closing, Closed, Error.
Error invalid_connection_state_error(std::string_view state);
Error invalid_channel_state_error(std::string_view state);

namespace detail {
class ConnectionOwner;
struct ChannelState;
struct ConsumerState;
struct PoolState;
}  // namespace detail

class Channel;

// ---------------------------------------------------------------------------
// One message pushed to a consumer. It keeps the consumer's channel alive
// until it is gone, so it can still be acknowledged after the consumer ended.
class Delivery {
 public:
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  // As received, less the header values this layer has no use for: arrays,
  // decimals, void, and tables nested more than 16 deep in the headers.
  BasicProperties properties;
  std::string body;
  // The size the content header announced. Above the consumer's body bound
  // the delivery is `too_large` and `body` stays empty.
  uint64_t body_size = 0;
  bool too_large = false;

  // basic.ack of this delivery alone (multiple off); completes once the frame
  // has been sent. A channel that is no longer open gives its state error.
  boost::asio::awaitable<Status> ack() const;
  // basic.nack of this delivery alone.
  boost::asio::awaitable<Status> nack(bool requeue) const;

 private:
  friend class Consumer;
  std::shared_ptr<detail::ChannelState> channel_;
};

// The stream of deliveries of one basic.consume. It owns its channel; the
// channel closes when the consumer and every delivery taken from it are gone.
class Consumer {
 public:
  Consumer() = default;
  // The next delivery, in the order the broker sent them. Fails once the
  // channel or the connection has closed (the cause as the error) and no
  // delivery is left. One `next` at a time.
  boost::asio::awaitable<Result<Delivery>> next() const;
  const std::string& tag() const;
  uint16_t channel_id() const;
  // The body bound it was started with (ConsumeFlags::max_body_size).
  uint64_t max_body_size() const;

 private:
  friend class Channel;
  std::shared_ptr<detail::ConsumerState> state_;
};

// An open channel. Copies share it; the last copy closes it. Every operation
// fails with the channel-state error once the channel is no longer open (the
// broker closed it, or its connection went).
class Channel {
 public:
  Channel() = default;
  uint16_t id() const;
  bool is_open() const;

  // Each awaits the broker's -ok (nowait is always off).
  boost::asio::awaitable<Status> exchange_declare(std::string name, std::string type, ExchangeDeclareFlags flags,
                                                  FieldTable arguments) const;
  boost::asio::awaitable<Result<QueueInfo>> queue_declare(std::string name, QueueDeclareFlags flags,
                                                          FieldTable arguments) const;
  // exchange.delete / queue.delete (if-unused and if-empty off).
  boost::asio::awaitable<Status> exchange_delete(std::string name) const;
  boost::asio::awaitable<Status> queue_delete(std::string name) const;
  boost::asio::awaitable<Status> queue_bind(std::string queue, std::string exchange, std::string routing_key,
                                            FieldTable arguments) const;
  boost::asio::awaitable<Status> basic_qos(uint16_t prefetch_count, bool global) const;
  // An empty tag lets the broker choose one.
  boost::asio::awaitable<Result<Consumer>> basic_consume(std::string queue, std::string consumer_tag,
                                                         ConsumeFlags flags, FieldTable arguments) const;

  // basic.publish with its content; completes when the frames have been
  // handed to the connection. Nothing from the broker is awaited: a
  // basic.return for this message is read and dropped.
  boost::asio::awaitable<Status> basic_publish(std::string exchange, std::string routing_key, bool mandatory,
                                               bool immediate, BasicProperties properties, std::string body) const;

  // Puts the channel into confirm mode (confirm.select, awaits select-ok).
  boost::asio::awaitable<Status> confirm_select() const;
  // On a channel in confirm mode: basic.publish (mandatory on), then waits for
  // the broker's verdict. Success only on basic.ack; a basic.return
  // (unroutable), a basic.nack or the channel closing is a failure.
  boost::asio::awaitable<Status> publish_confirmed(std::string exchange, std::string routing_key,
                                                   BasicProperties properties, std::string body) const;

  boost::asio::awaitable<Status> basic_ack(uint64_t delivery_tag, bool multiple) const;

 private:
  friend class Pool;
  friend class Delivery;
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

// ---------------------------------------------------------------------------
// Connection pool for one broker address.

struct PoolOptions {
  // Connections in use at once; 0 means twice the CPUs available to the process.
  std::size_t max_size = 0;
  // Bound on opening one connection (TCP connect, TLS, AMQP handshake).
  std::chrono::milliseconds connect_timeout{30000};
  // Heartbeat asked of the broker, in seconds (0: none, and no bound on a
  // write that waits: see the top of this file).
  uint16_t heartbeat_seconds = 60;
  // While channels are open on a connection, its thread takes at most one
  // turn per this period (0: a turn per reply), so the replies on several
  // channels are read and answered together. For a pool that only publishes
  // batches; each body of a batch then takes about one period.
  std::chrono::microseconds publish_pace{0};
  // The name of each connection's thread, for top -H and perf (at most 15
  // bytes are kept).
  std::string thread_name = "ostrel-amqp";
};

struct PoolStatus {
  std::size_t max_size = 0;
  std::size_t idle = 0;    // connected or not, waiting in the pool
  std::size_t in_use = 0;  // checked out right now
  std::size_t opened = 0;  // connections this pool has opened so far
};

// Shared by every copy of whatever holds it; connections are opened on first
// use and a disconnected idle one is discarded at checkout. Never closed
// explicitly: its connections close when the pool and their channels are gone.
class Pool {
 public:
  // `url` is an AMQP URI (amqp:// or amqps://); it is not parsed here, so a
  // malformed one shows at the first get_channel. `executor` is the runtime
  // the pool serves; each operation completes on its caller's executor.
  static std::shared_ptr<Pool> create(std::string url, boost::asio::any_io_executor executor, PoolOptions options = {});
  ~Pool();

  // Takes a connection (waiting, without a time limit, while the maximum is in
  // use), opens a channel on it and gives the connection back. A failed
  // connection attempt gives "Error occurred while creating a new object: {}"
  // with the client's error as cause.
  boost::asio::awaitable<Result<Channel>> get_channel();

  // get_channel, basic.publish on the channel and dropping it, in one trip to
  // the connection's thread: the same frames and errors, less waiting.
  // Success means the frames were written, as for basic_publish.
  boost::asio::awaitable<Status> publish(std::string exchange, std::string routing_key, bool mandatory,
                                         BasicProperties properties, std::string body);

  // `publish` of each body in turn, handed to one pooled connection's thread
  // in one go: one Status per body, in order, once every body is done. On the
  // wire each body is as with `publish` (channel.open; on open-ok
  // basic.publish and channel.close 200 "OK"), and the next body's
  // channel.open follows that body's publish, so the bodies go out in order.
  // A failure is that body's alone; when the connection goes, the bodies not
  // tried yet go to another connection, as separate publishes would. A batch
  // counts as one publish in flight on its connection; batches go to the
  // busiest connection below 16 of them, so as few connections as can carry
  // them do.
  // An empty batch touches no connection.
  //
  // `settled`, when given, is called once per body with its outcome, in body
  // order, as soon as that outcome is known, before the batch completes. It
  // runs on
  // whichever thread learnt it, mostly the connection's own: it must be
  // quick, never block (not even to write a log line) and never call into
  // this layer.
  boost::asio::awaitable<std::vector<Status>> publish_batch(
      std::string exchange, std::string routing_key, bool mandatory, BasicProperties properties,
      std::vector<std::string> bodies, std::function<void(std::size_t body, const Status& status)> settled = {});

  PoolStatus status() const;
  // The address with user info and query removed, for texts.
  std::string redacted_url() const;

 private:
  Pool() = default;
  std::shared_ptr<detail::PoolState> state_;
};

// Twice the CPUs available to this process, counted once.
std::size_t default_pool_size();

}  // namespace platform::amqp
