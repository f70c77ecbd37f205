#pragma once
// Inside of the AMQP layer, shared by its .cpp files only: the completion
// plumbing between the owner threads and Asio, and the owner of one broker
// connection. rabbitmq-c stays out of this header.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/amqp/amqp.hpp"
#include "platform/runtime/completion.hpp"

namespace platform::amqp::detail {

// A handler waiting for a result from another thread. It keeps its loop's
// work count up until it has been posted there, and runs only there.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
  explicit Completion(Handler&& handler) : home_(runtime::detail::Home::of(handler)) {
    handler_.emplace(std::forward<Handler>(handler));
  }
  // By hand: Boost 1.81's any_completion_handler move assignment recurses
  // without end, so the handler is only ever move-constructed.
  Completion(Completion&& other) noexcept : home_(std::move(other.home_)) { take(other); }
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      home_ = std::move(other.home_);
      handler_.reset();
      take(other);
    }
    return *this;
  }

  explicit operator bool() const { return handler_.has_value(); }

  // The completing thread (often an owner thread that nobody waits for)
  // holds the loop's work until `post` has returned, and the loop cannot be
  // destroyed meanwhile: once the handler has run, the loop may run out of
  // work and its owner destroy it. A loop already gone drops the handler.
  void complete(T value) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    std::move(home_).post([h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  void take(Completion& other) {
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
  }

  runtime::detail::Home home_;
  std::optional<boost::asio::any_completion_handler<void(T)>> handler_;
};

// Suspends the coroutine until `start` (called at once with the completion)
// or whoever it hands the completion to completes it.
template <class T, class Start>
boost::asio::awaitable<T> await_completion(Start start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    // Run from this thread's stack: once the completion is handed on, the
    // coroutine may resume on another thread and free this initiation, and
    // `start` must keep what it captured until it returns.
    Start run = std::move(start);
    run(Completion<T>(std::move(handler)));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      std::move(initiation), boost::asio::use_awaitable);
}

enum class ChanState : int { Opening = 0, Open = 1, Closing = 2, Closed = 3, Lost = 4 };
const char* chan_state_name(ChanState state);

enum class ConnState : int { Initial, Connecting, Connected, Closing, Closed, Error };
const char* conn_state_name(ConnState state);

// What the owner thread hands back for one method.
struct Reply {
  uint16_t channel = 0;
  std::string text;  // queue name, consumer tag
  uint32_t message_count = 0;
  uint32_t consumer_count = 0;
  std::shared_ptr<std::atomic<int>> channel_state;  // set by channel.open
};
using ReplyResult = Result<Reply>;
using ReplyDone = Completion<ReplyResult>;

// Deliveries of one consumer, pushed by the owner thread, taken by `next`.
class DeliverySink {
 public:
  explicit DeliverySink(uint64_t max_body = kNoBodyBound) : max_body_(max_body) {}
  // Bodies announced above this are not held (Delivery::too_large).
  uint64_t max_body() const { return max_body_; }
  void push(Delivery delivery);
  void end(Error error);
  void wait(Completion<Result<Delivery>> done);

 private:
  const uint64_t max_body_;
  std::mutex mutex_;
  std::deque<Delivery> queue_;
  std::optional<Error> ended_;
  Completion<Result<Delivery>> waiter_;
};

class ConnectionImpl;

// A move-only job for the owner thread.
class Command {
 public:
  template <class F>
  explicit Command(F f) : job_(std::make_unique<Job<F>>(std::move(f))) {}
  void operator()(ConnectionImpl& connection) { job_->run(connection); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(ConnectionImpl& connection) = 0;
  };
  template <class F>
  struct Job : Base {
    explicit Job(F f) : fn(std::move(f)) {}
    void run(ConnectionImpl& connection) override { fn(connection); }
    F fn;
  };
  std::unique_ptr<Base> job_;
};

std::shared_ptr<ConnectionImpl> make_connection_impl(std::string url, const PoolOptions& options);
void post_command(ConnectionImpl& impl, Command command);
void request_stop(ConnectionImpl& impl);
ConnState connection_state(const ConnectionImpl& impl);
// Runs the connection on the calling thread until it ends.
void run_connection(const std::shared_ptr<ConnectionImpl>& impl, Completion<Status> connected);

// Bodies for one exchange and routing key, each published on a channel of its
// own. The owner thread frees each body once its frames are encoded.
struct PublishBatch {
  PublishBatch() = default;  // not an aggregate (GCC 12, see FieldTable)
  std::string exchange;
  std::string routing_key;
  bool mandatory = true;
  BasicProperties properties;
  std::vector<std::string> bodies;
  std::function<void(std::size_t body, const Status& status)> settled;  // see Pool::publish_batch
};

// The outcome of bodies [from, from + results.size()) of a batch, in order.
// Fewer than the bodies left means the connection went before the rest were
// tried.
struct BatchReply {
  std::vector<Status> results;
};
using BatchDone = Completion<BatchReply>;

// Owner-thread operations (called from Commands).
void op_open_channel(ConnectionImpl& c, ReplyDone done);
// From body `from` on, one body after the other: channel.open; on its open-ok
// basic.publish and channel.close; the next body's channel.open right behind
// them in the same write. `done` completes once, when the last body tried
// has been written. Bodies after a connection loss are not tried; the first
// one is tried whatever the connection's state, so every call settles one.
void op_publish_batch(ConnectionImpl& c, std::shared_ptr<PublishBatch> batch, std::size_t from, BatchDone done);
void op_release_channel(ConnectionImpl& c, uint16_t channel);

// One broker connection and its owner thread. The pool and every channel on
// the connection hold it; the last one to go asks the thread to stop and
// returns at once: the thread closes the connection after the channels'
// closes have gone out and ends by itself.
class ConnectionOwner {
 public:
  explicit ConnectionOwner(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  ~ConnectionOwner();
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;

  // Starts the owner thread, which connects and then completes `connected`.
  void start(Completion<Status> connected);
  bool connected() const { return connection_state(*impl_) == ConnState::Connected; }
  ConnectionImpl& impl() const { return *impl_; }

  // Pool publish batches on this connection that have not completed yet
  // (each keeps one channel in flight at a time).
  std::atomic<int> publishing{0};

  // Runs `fn(ConnectionImpl&, Completion<T>)` on the owner thread and awaits it.
  template <class T, class Fn>
  boost::asio::awaitable<T> call_as(Fn fn) const {
    auto impl = impl_;
    auto start = [impl, fn = std::move(fn)](Completion<T> done) mutable {
      post_command(*impl, Command([fn = std::move(fn), done = std::move(done)](ConnectionImpl& c) mutable {
        fn(c, std::move(done));
      }));
    };
    co_return co_await await_completion<T>(std::move(start));
  }

  // Runs `fn(ConnectionImpl&, ReplyDone)` on the owner thread and awaits it
  // (not a coroutine of its own: no frame beyond call_as's).
  template <class Fn>
  boost::asio::awaitable<ReplyResult> call(Fn fn) const {
    return call_as<ReplyResult>(std::move(fn));
  }

 private:
  std::shared_ptr<ConnectionImpl> impl_;
};

struct ChannelState {
  ChannelState(std::shared_ptr<ConnectionOwner> o, uint16_t i, std::shared_ptr<std::atomic<int>> s)
      : owner(std::move(o)), id(i), state(std::move(s)) {}
  ~ChannelState();
  std::shared_ptr<ConnectionOwner> owner;
  uint16_t id;
  std::shared_ptr<std::atomic<int>> state;
  std::atomic<bool> confirm_mode{false};
};

struct ConsumerState {
  std::shared_ptr<ChannelState> channel;
  std::string tag;
  std::shared_ptr<DeliverySink> sink;
};

}  // namespace platform::amqp::detail
