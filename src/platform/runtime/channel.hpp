#pragma once
// An unbounded multi-producer, single-consumer channel.
//
// - `Sender<T>` is copyable; `send` never blocks and fails with "channel
//   closed" once the receiver is gone (the value is dropped).
// - `Receiver<T>` is move-only; `recv_many(n)` waits until at least one value
//   is queued and takes up to n at once, in send order. It returns an empty
//   batch once every sender is gone and the queue is drained: that is the
//   "closed" signal, and it stays closed.
//
//   auto [tx, rx] = platform::runtime::unbounded_channel<Event>();
//   tx.send(event);                           // from any thread
//   for (;;) {
//     auto batch = co_await rx.recv_many(100);
//     if (batch.empty()) break;               // all senders gone
//   }

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/core/result.hpp"

namespace platform::runtime {

namespace detail {
// Wakes one waiting task. A notify that finds nobody waiting is remembered, so
// a `wait` that comes after it returns at once (no lost wake-up between the
// receiver's empty check and its wait). One waiter at a time.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  // Cancellation ends the wait with operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Signal signal;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`; fails with "channel closed" when the receiver is gone.
  Status send(T value) {
    if (!state_) return Error("channel closed");
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return Error("channel closed");
      state_->queue.push_back(std::move(value));
    }
    state_->signal.notify();
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add_ref(); }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->signal.notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Up to `limit` values (at least one), or an empty batch once closed and
  // drained. A `limit` of 0 is taken as 1. Cancellation ends the wait with
  // operation_aborted and loses nothing.
  boost::asio::awaitable<std::vector<T>> recv_many(std::size_t limit) {
    if (limit == 0) limit = 1;
    if (!state_) co_return std::vector<T>{};  // moved-from receiver
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->queue.empty()) {
          std::vector<T> out;
          std::size_t n = std::min(limit, state_->queue.size());
          out.reserve(n);
          for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(state_->queue.front()));
            state_->queue.pop_front();
          }
          co_return out;
        }
        if (state_->senders == 0) co_return std::vector<T>{};
      }
      co_await state_->signal.wait();
    }
  }

  // One value, or nothing once closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto batch = co_await recv_many(1);
    if (batch.empty()) co_return std::nullopt;
    co_return std::move(batch.front());
  }

  // Values queued right now (no wait).
  std::size_t pending() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // destroyed outside the lock
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime
