/*
 * Limits concurrent holders with a permit count and a first-in, first-out queue of suspended
 * coroutines. Acquiring takes a free permit or queues; releasing hands the permit to the oldest
 * waiter, or raises the count when nobody waits. Grant and cancellation both remove the waiter
 * under the mutex, so just one of them completes it.
 */
#include "platform/runtime/semaphore.hpp"

#include <algorithm>
#include <list>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/completion.hpp"

namespace platform::runtime {
namespace asio = boost::asio;

struct Semaphore::State {
  struct Waiter {
    detail::ParkedWait wait;
  };

  mutable std::mutex mu;
  // Above zero only while no one is queued. With 1 permit, A takes it (0) and B queues; A's
  // release grants B and leaves 0, and B's release restores 1.
  std::size_t permits;
  // Shared pointers so a cancellation handler can find (and remove) its own
  // entry without the list owning a dangling iterator.
  std::list<std::shared_ptr<Waiter>> waiters;

  explicit State(std::size_t n) : permits(n) {}

  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu);
      if (waiters.empty()) {
        ++permits;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    // The permit passes straight to the first waiter.
    std::move(next->wait).finish({});
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mu);
      auto it = std::find(waiters.begin(), waiters.end(), w);
      if (it == waiters.end()) return;  // already granted
      waiters.erase(it);
    }
    std::move(w->wait).finish(asio::error::operation_aborted);
  }
};

Semaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  // Moving the pointer out first leaves this permit empty, so a second release gives nothing back.
  if (auto s = std::move(state_)) s->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto state = state_;
  auto initiate = [state](auto handler) {
    std::unique_lock lock(state->mu);
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      lock.unlock();
      detail::ParkedWait::park(std::move(handler)).finish({});
      return;
    }
    auto w = std::make_shared<State::Waiter>();
    w->wait = detail::ParkedWait::park(std::move(handler));
    // The slot is armed before the waiter becomes visible: once it is queued,
    // another thread may grant it and resume the task at any moment.
    if (auto slot = w->wait.slot(); slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), w](asio::cancellation_type_t) {
        if (auto s = weak.lock()) s->cancel(w);
      });
    }
    // Still under the lock taken at the start, so a cancellation firing now waits and then finds
    // the entry.
    state->waiters.push_back(w);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiate,
                                                                                                 asio::use_awaitable);
  // The permit is already counted out here, by the decrement above or by the hand-over in
  // give_back. An aborted wait throws from the co_await and creates no Permit.
  co_return Permit(std::move(state));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  // Fails rather than overtake a queued waiter.
  if (!state_->waiters.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t n) {
  // Returned one at a time so each can wake a waiter: adding 3 with 2 queued grants both and
  // raises the count by 1.
  for (std::size_t i = 0; i < n; ++i) state_->give_back();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  // A snapshot; it may be outdated once the lock is released.
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace platform::runtime
