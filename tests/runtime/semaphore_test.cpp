/*
 * Checks the semaphore's counting and its waiter queue, first under contention from many tasks,
 * then without a runtime, then with cancelled and queued waits. Copies of a Semaphore share one
 * count, so tasks take it by value while the test inspects the original. A permit goes back when
 * its Permit object is released or destroyed, and the tests read available() and waiting() to show
 * that none is lost or returned twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using platform::runtime::Runtime;
using platform::runtime::Semaphore;
using platform::runtime::Task;

TEST(Semaphore, BoundsConcurrentHolders) {
  auto rt = Runtime::create({.worker_threads = 4}).value();
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0}, done{0};
  constexpr int kTasks = 24;
  for (int i = 0; i < kTasks; ++i) {
    rt->spawn([](Semaphore s, std::atomic<int>& act, std::atomic<int>& pk, std::atomic<int>& fin) -> Task<void> {
      auto permit = co_await s.acquire();
      int now = ++act;
      int seen = pk.load();
      // Raises the recorded maximum without losing a concurrent update. A failed exchange reloads
      // seen, so with now = 2 and another task having just stored 3, the loop ends and leaves the
      // 3.
      while (now > seen && !pk.compare_exchange_weak(seen, now)) {
      }
      co_await platform::runtime::sleep(5ms);
      // Lowered while the permit is still held, so active cannot count a task whose permit has
      // already passed to another.
      --act;
      ++fin;
    }(sem, active, peak, done));
  }
  for (int i = 0; i < 400 && done < kTasks; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), kTasks);
  // Equality checks both directions: never more than three holders, and all three permits in use
  // at once.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, PermitIsRaiiAndTryAcquireRespectsTheCount) {
  Semaphore sem(1);
  {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());
    // The optional stays engaged after the move but its permit is no longer held. Only moved gives
    // the permit back, so the count ends at 1 and not 2.
    Semaphore::Permit moved = std::move(*p);
    EXPECT_FALSE(p->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 1u);
  Semaphore zero(0);
  EXPECT_FALSE(zero.try_acquire().has_value());
  zero.add_permits(2);
  EXPECT_EQ(zero.available(), 2u);
}

TEST(Semaphore, CancelledWaitLeavesTheQueueWithoutLosingAPermit) {
  auto rt = Runtime::create({.worker_threads = 2}).value();
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  auto which = rt->block_on([](Semaphore s) -> Task<std::size_t> {
    // The operator yields a variant whose index names the winner: 0 for the permit, 1 for the
    // timer. The losing wait is cancelled.
    auto r = co_await (s.acquire() || platform::runtime::sleep(20ms));
    co_return r.index();
  }(sem));
  EXPECT_EQ(which, 1u);  // the timer won
  EXPECT_EQ(sem.waiting(), 0u);
  held.reset();
  EXPECT_EQ(sem.available(), 1u);
  // A waiter queued behind a holder gets the permit when it is released.
  auto got = rt->block_on([](Semaphore s) -> Task<bool> {
    auto first = co_await s.acquire();
    // Both sides run together: the second acquire queues because first owns the only permit, and
    // is served when the left side releases it after 10 ms. Waiting for them one after the other
    // in the opposite order would never finish.
    auto r = co_await ([](Semaphore::Permit p) -> Task<void> {
      co_await platform::runtime::sleep(10ms);
      p.release();
    }(std::move(first)) && s.acquire());
    co_return r.held();
  }(sem));
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
