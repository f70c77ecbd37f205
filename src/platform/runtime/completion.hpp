#pragma once
// Internal to platform::runtime and platform::http: completing a parked
// handler from any thread by posting it to its own executor (never running it
// inline on the thread that releases it).
//
// A handler may be finished after its event loop is gone (a runtime destroyed
// while a request or a wait was pending). Posting into a destroyed io_context
// is undefined, so every home carries a liveness flag that the context clears
// when it shuts down; a completion that arrives later is dropped on purpose
// (leaked, since destroying a coroutine frame of a dead loop is unsafe too).
// What is leaked so goes on a list that lives as long as the process, so a
// leak checker sees it held on purpose rather than lost.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

namespace platform::runtime::detail {

// Never freed, never destroyed (see the note at the top).
inline void keep_pointer_forever(void* kept) {
  struct List {
    std::mutex mu;
    std::vector<void*> items;
  };
  static List* const list = new List();
  std::lock_guard lock(list->mu);
  list->items.push_back(kept);
}
template <class T>
void keep_forever(T&& value) {
  keep_pointer_forever(new std::decay_t<T>(std::forward<T>(value)));
}

struct Liveness {
  std::mutex mu;
  bool alive = true;
};

// One per execution context; its shutdown runs first when the context is
// destroyed (services stop in reverse order of creation, the scheduler last).
class LivenessService : public boost::asio::execution_context::service {
 public:
  using key_type = LivenessService;
  static inline boost::asio::execution_context::id id;

  explicit LivenessService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), state_(std::make_shared<Liveness>()) {}

  std::shared_ptr<Liveness> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->alive = false;
  }
  std::shared_ptr<Liveness> state_;
};

// Where a handler goes back to: its executor (tracking work, so that a loop
// run to completion stays alive while it waits) and that loop's liveness.
struct Home {
  boost::asio::any_io_executor executor;
  std::shared_ptr<Liveness> liveness;

  Home() = default;
  Home(Home&&) noexcept = default;
  Home& operator=(Home&&) noexcept = default;
  // Even releasing the tracked work touches the loop, so a home whose loop is
  // gone keeps its executor forever.
  ~Home() {
    if (executor && dead()) keep_forever(std::move(executor));
  }

  bool dead() const {
    if (!liveness) return false;
    std::lock_guard lock(liveness->mu);
    return !liveness->alive;
  }

  template <class Handler>
  static Home of(const Handler& h) {
    auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    boost::asio::any_io_executor any(ex);
    Home home;
    home.executor = boost::asio::prefer(any, boost::asio::execution::outstanding_work.tracked);
    auto& ctx = boost::asio::query(any, boost::asio::execution::context);
    home.liveness = boost::asio::use_service<LivenessService>(ctx).state();
    return home;
  }

  // Posts `fn` home; when the loop is gone, `fn` is leaked instead.
  template <class F>
  void post(F&& fn) && {
    std::lock_guard lock(liveness->mu);
    if (!liveness->alive) {
      keep_forever(std::forward<F>(fn));  // see the note at the top
      keep_forever(std::move(executor));
      return;
    }
    boost::asio::post(executor, std::forward<F>(fn));
    executor = {};
  }
};

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A waiting task's handler, type-erased, with its home.
struct ParkedWait {
  WaitHandler handler;
  Home home;

  ParkedWait() = default;
  ParkedWait(ParkedWait&&) noexcept = default;
  // Never finished and its loop gone: the task's frame must not be destroyed.
  ~ParkedWait() {
    if (handler && home.dead()) keep_forever(std::move(handler));
  }
  // any_completion_handler's own move assignment in Boost 1.81 wraps the
  // source instead of moving it (endless recursion); swap is safe.
  ParkedWait& operator=(ParkedWait&& other) noexcept {
    handler.swap(other.handler);
    home = std::move(other.home);
    return *this;
  }

  template <class Handler>
  static ParkedWait park(Handler&& h) {
    ParkedWait p;
    p.home = Home::of(h);
    WaitHandler erased(std::forward<Handler>(h));
    p.handler.swap(erased);
    return p;
  }

  // Where a cancellation handler goes. Type erasure puts a cancellation state
  // of its own between the caller's slot and us, so arm this one, never the
  // slot of the original handler.
  boost::asio::cancellation_slot slot() const { return handler.get_cancellation_slot(); }

  void finish(boost::system::error_code ec) && {
    Home h = std::move(home);
    std::move(h).post([fn = std::move(handler), ec]() mutable { std::move(fn)(ec); });
  }
};

}  // namespace platform::runtime::detail
