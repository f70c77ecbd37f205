/*
 * Lets one coroutine sleep until another thread signals it. A notification either completes the
 * parked handler or sets a flag that the next wait consumes. Whichever side takes the handler out
 * under the mutex, notifier or cancellation, completes it after unlocking.
 */
#include "platform/runtime/channel.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/completion.hpp"

namespace platform::runtime::detail {
namespace asio = boost::asio;

struct Signal::Impl {
  std::mutex mu;
  bool notified = false;
  std::optional<ParkedWait> waiter;
  std::uint64_t generation = 0;  // tells a stale cancellation from the current wait

  // A late cancellation must not hit a newer wait: if wait 1 was notified and wait 2 is parked,
  // cancel(1) sees generation 2 and returns.
  void cancel(std::uint64_t gen) {
    std::optional<ParkedWait> w;
    {
      std::lock_guard lock(mu);
      if (!waiter || generation != gen) return;
      w.swap(waiter);
    }
    std::move(*w).finish(asio::error::operation_aborted);
  }
};

Signal::Signal() : impl_(std::make_shared<Impl>()) {}
Signal::~Signal() = default;

void Signal::notify() {
  std::optional<ParkedWait> w;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->waiter) {
      // Several early notifies merge into one, so the woken task must recheck its own condition.
      impl_->notified = true;
      return;
    }
    w.swap(impl_->waiter);
  }
  std::move(*w).finish({});
}

asio::awaitable<void> Signal::wait() {
  auto impl = impl_;
  auto initiate = [impl](auto handler) {
    std::unique_lock lock(impl->mu);
    if (impl->notified) {
      impl->notified = false;
      lock.unlock();
      ParkedWait::park(std::move(handler)).finish({});
      return;
    }
    std::uint64_t gen = ++impl->generation;
    ParkedWait parked = ParkedWait::park(std::move(handler));
    if (auto slot = parked.slot(); slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl), gen](asio::cancellation_type_t) {
        if (auto i = weak.lock()) i->cancel(gen);
      });
    }
    // The lock has been held since before the slot was armed, so a concurrent cancel finds the
    // waiter.
    impl->waiter.emplace(std::move(parked));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiate,
                                                                                                 asio::use_awaitable);
}

}  // namespace platform::runtime::detail
