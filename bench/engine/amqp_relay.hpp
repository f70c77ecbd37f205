#pragma once
// A counting TCP relay in front of the broker: the worker (and the baseline)
// connect to it instead of the broker, and it reads the AMQP frames they send
// on their way through. That shows, to the microsecond and without asking
// the broker, when each message was acknowledged and how many events had
// been published at that moment. One thread per direction per connection,
// TCP_NODELAY both ways; bytes pass unchanged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench_engine {

class AmqpRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Called on the relay thread that saw it, with the acknowledgements so far,
  // for the first one and when `target` is reached.
  using AckHook = std::function<void(std::uint64_t acked)>;

  AmqpRelay(std::string broker_host, std::uint16_t broker_port);
  ~AmqpRelay();
  AmqpRelay(const AmqpRelay&) = delete;
  AmqpRelay& operator=(const AmqpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  void set_target(std::uint64_t target, AckHook hook);

  std::uint64_t acks() const { return acks_.load(); }
  std::uint64_t publishes() const { return publishes_.load(); }
  std::uint64_t published_bytes() const { return published_bytes_.load(); }
  std::size_t connections() const { return connections_.load(); }
  // Publishes seen when the target's ack passed; 0 before.
  std::uint64_t publishes_at_target() const { return publishes_at_target_.load(); }
  Clock::time_point first_ack() const { return at(first_ack_ns_); }
  Clock::time_point last_ack() const { return at(last_ack_ns_); }
  Clock::time_point last_publish() const { return at(last_publish_ns_); }
  // The first basic.consume; the epoch before.
  Clock::time_point consume_started() const { return at(consume_ns_); }

 private:
  struct Pipe;
  static Clock::time_point at(const std::atomic<std::int64_t>& ns) {
    return Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void accept_loop();
  void client_to_broker(int from, int to);
  void note_ack(std::uint64_t count);

  std::string host_;
  std::uint16_t broker_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;

  std::atomic<std::uint64_t> target_{0};
  AckHook hook_;
  std::atomic<std::uint64_t> acks_{0}, publishes_{0}, published_bytes_{0}, publishes_at_target_{0};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::int64_t> first_ack_ns_{0}, last_ack_ns_{0}, consume_ns_{0}, last_publish_ns_{0};
};

}  // namespace bench_engine
