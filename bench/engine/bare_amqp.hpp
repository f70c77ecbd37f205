#pragma once
// Blocking rabbitmq-c on one connection and channel 1: what the benchmark
// needs to set a case up and tear it down (declare, bind, fill a queue,
// count, delete), and the bare consume-ack-publish loop that the worker is
// measured against.

#include <amqp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bench_engine {

struct BrokerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";

  static std::optional<BrokerAddress> parse(const std::string& url);
  // The same broker reached through 127.0.0.1:`port` (the relay).
  std::string url_via(std::uint16_t port) const;
};

class BareConnection {
 public:
  BareConnection() = default;
  ~BareConnection();
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Connects and opens channel 1; the error text on failure.
  std::optional<std::string> open(const std::string& host, std::uint16_t port, const BrokerAddress& login);

  bool declare_exchange(const std::string& name, const char* type);
  // `max_length`: 0 for none; the overflow then drops the oldest.
  // `queue_type`: nullptr for the broker's default (classic), else x-queue-type.
  bool declare_queue(const std::string& name, bool durable, bool exclusive, std::uint32_t max_length = 0,
                     const char* queue_type = nullptr);
  bool bind(const std::string& queue, const std::string& exchange, const std::string& key);
  // Ready messages of `queue` (passive declare); nothing when it is missing.
  std::optional<std::uint32_t> ready(const std::string& queue);
  bool publish(const std::string& exchange, const std::string& key, const std::string& body, bool persistent,
               bool mandatory);
  void delete_queue(const std::string& name);
  void delete_exchange(const std::string& name);

  amqp_connection_state_t state() const { return conn_; }
  const std::string& last_error() const { return error_; }

 private:
  bool ok(const char* step);
  amqp_connection_state_t conn_ = nullptr;
  std::string error_;
};

struct BaselineResult {
  std::uint64_t acked = 0;
  std::uint64_t published = 0;
  double cpu_ms = 0;  // CPU time of the loop's own threads, consumer and publishers
  std::string error;  // empty when the loop ran through
};

// The bare yardstick: one consumer connection with `prefetch`, and for each
// delivery `events_per_message` publishes of `event_body` to the fanout
// `event_exchange`, each on a channel of its own (open, publish with
// mandatory, close), spread over `connections` publishing connections, then
// the ack. At most `prefetch` messages' publishes wait at once, so the loop
// cannot outrun its own publishing.
BaselineResult run_bare_baseline(const BrokerAddress& login, std::uint16_t port, const std::string& queue,
                                 const std::string& event_exchange, const std::string& event_body,
                                 std::uint64_t messages, std::uint16_t prefetch, std::size_t events_per_message,
                                 std::size_t connections, double timeout_seconds);

}  // namespace bench_engine
