/*
 * Exercises the coroutine runtime with real threads and real timers: results and exceptions
 * crossing from tasks to the test thread, blocking sections, selection, timeouts, and wake-ups
 * that arrive after a runtime has been destroyed. A test builds its own runtime through
 * make_runtime, then either waits for one task with block_on or run_on_workers, or spawns detached
 * tasks and polls atomics they update. Sleep lengths are chosen far apart, so that the order of
 * events decides a test and ordinary scheduling delay does not. Objects a detached task refers to
 * have to stay alive until that task has finished with them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/core/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"

namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

// The unique_ptr lets a test end the runtime's life at a chosen point by closing a scope, which
// the log test and the last test depend on.
std::unique_ptr<Runtime> make_runtime(std::size_t workers, std::size_t blocking = 4) {
  auto rt = Runtime::create({.worker_threads = workers, .blocking_threads = blocking});
  EXPECT_TRUE(rt.ok());
  return std::move(rt).value();
}

// Runs `task` on the worker threads and waits for it from the test thread.
template <class T>
T run_on_workers(Runtime& rt, Task<T> task) {
  // The promise lives on the caller's stack and the completion handler holds only a reference to
  // it. That works because this function does not return until the handler has filled it. Calling
  // this from the runtime's sole worker would block the thread that has to run the task.
  std::promise<T> done;
  auto fut = done.get_future();
  // The handler takes a value next to the exception pointer, so this helper fits tasks that return
  // something, not Task<void>. The exception is tested first because v holds no result when e is
  // set.
  boost::asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  // Blocks, then returns the value or rethrows the task's exception here in the test thread.
  return fut.get();
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  auto rt = make_runtime(2);
  // The sleep forces a real suspension, so the value has to arrive through a later resumption and
  // not from the coroutine's first run.
  EXPECT_EQ(rt->block_on([]() -> Task<int> {
    co_await platform::runtime::sleep(1ms);
    co_return 42;
  }()),
            42);
  EXPECT_THROW(rt->block_on([]() -> Task<void> {
    co_await platform::runtime::sleep(1ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
  // Read outside any coroutine: after block_on returns, the test thread still sees this runtime as
  // the current one.
  EXPECT_EQ(Runtime::current(), rt.get());
}

TEST(Runtime, SpawnedTaskThatThrowsIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The assertion below searches for one unbroken piece of text, which colour codes in the line
  // could split.
  platform::log::set_color(false);
  // The sink can be called from a worker thread, hence the lock around the vector. The later reads
  // need none, as they come after the runtime is gone and the sink has been replaced.
  platform::log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    // The inner scope destroys the runtime before the sink is swapped out, so its tasks cannot log
    // into it afterwards.
    auto rt = make_runtime(1);
    std::atomic<bool> after{false};
    rt->spawn(
        []() -> Task<void> {
          co_await platform::runtime::sleep(1ms);
          throw std::runtime_error("boom in task");
        }(),
        "exploder");
    // The runtime keeps serving other tasks afterwards.
    rt->spawn([](std::atomic<bool>& flag) -> Task<void> {
      // Longer than the 1 ms of the failing task, so the flag is set on the single worker after
      // the exception has been thrown.
      co_await platform::runtime::sleep(30ms);
      flag = true;
    }(after));
    // Polls for at most 200 * 5 ms = 1 s and stops as soon as the flag is set.
    for (int i = 0; i < 200 && !after; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(after);
  }
  // The old sink refers to lines and mu, so it has to be replaced before they go out of scope.
  platform::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR platform::runtime: task failed task=\"exploder\" error=\"boom in task\""),
            std::string::npos)
      << lines[0];
}

TEST(Runtime, BlockingSectionLeavesTheIoThreadFree) {
  // One io thread and several blocking sections: timers must still fire on time.
  auto rt = make_runtime(1, 4);
  std::atomic<int> blocking_done{0};
  std::atomic<bool> ran_elsewhere{true};
  for (int i = 0; i < 4; ++i) {
    // State is passed as parameters and not captured: the lambda object dies at the end of this
    // statement, while parameters are kept in the coroutine frame. A captured variable would be
    // read through a dead closure after the first suspension.
    rt->spawn([](std::atomic<int>& done, std::atomic<bool>& elsewhere) -> Task<void> {
      // Each task's own: the others' blocking sections read theirs meanwhile.
      const std::thread::id io = std::this_thread::get_id();
      // Capturing by reference is possible here because the frame holding io stays suspended until
      // the section has returned.
      int v = co_await platform::runtime::blocking([&] {
        // The flag starts true and is only ever cleared, so one violation in one of the four tasks
        // is enough to fail the final check.
        if (std::this_thread::get_id() == io) elsewhere = false;
        std::this_thread::sleep_for(400ms);
        return 7;
      });
      // Back on the io thread after the section.
      if (std::this_thread::get_id() != io || v != 7) elsewhere = false;
      ++done;
    }(blocking_done, ran_elsewhere));
  }
  auto lateness = run_on_workers(*rt, []() -> Task<Clock::duration> {
    co_await platform::runtime::sleep(20ms);  // the blocking sections are running now
    auto start = Clock::now();
    co_await platform::runtime::sleep(50ms);
    // Only the excess over the requested wait is returned: waking after 53 ms gives 3 ms.
    co_return Clock::now() - start - 50ms;
  }());
  EXPECT_LT(lateness, 300ms);  // a blocked io thread would make it 400 ms or more
  EXPECT_EQ(blocking_done.load(), 0) << "the timer should fire before the blocking work ends";
  for (int i = 0; i < 200 && blocking_done < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocking_done.load(), 4);
  EXPECT_TRUE(ran_elsewhere);
}

TEST(Runtime, BlockingSectionPassesExceptionsBack) {
  auto rt = make_runtime(1);
  bool caught = rt->block_on([]() -> Task<bool> {
    try {
      // The exception is thrown on another thread and comes out of the co_await, so an ordinary
      // try block around it catches it.
      co_await platform::runtime::blocking([] { throw std::invalid_argument("bad"); });
    } catch (const std::invalid_argument&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

TEST(Select, FirstOfTakesTheFirstEngagedValueAndCancelsTheRest) {
  auto rt = make_runtime(2);
  std::atomic<int> finished_losers{0};
  auto slow = [](std::atomic<int>& fin) -> Task<std::optional<int>> {
    co_await platform::runtime::sleep(10s);
    ++fin;  // never reached: cancelled
    co_return 1;
  };
  // Finishes first, after 5 ms, but with an empty value. It must not win, which separates "first
  // engaged" from "first finished".
  auto nothing = []() -> Task<std::optional<int>> {
    co_await platform::runtime::sleep(5ms);
    co_return std::nullopt;
  };
  auto value = [](int v) -> Task<std::optional<int>> {
    co_await platform::runtime::sleep(30ms);
    co_return v;
  };
  auto start = Clock::now();
  std::vector<Task<std::optional<int>>> tasks;
  tasks.push_back(slow(finished_losers));
  tasks.push_back(nothing());
  tasks.push_back(value(9));
  // Expected course: nothing() ends at 5 ms and is passed over, value(9) ends at 30 ms and wins,
  // and slow() is cancelled long before its 10 s are up. The 2 s bound below shows that the loser
  // was not waited for.
  auto r = run_on_workers(*rt, platform::runtime::first_of(std::move(tasks)));
  EXPECT_EQ(r, std::optional<int>(9));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(finished_losers.load(), 0);

  // With no engaged value the result is empty, both when all tasks finish empty and when there are
  // no tasks at all.
  std::vector<Task<std::optional<int>>> none;
  none.push_back(nothing());
  none.push_back(nothing());
  EXPECT_EQ(run_on_workers(*rt, platform::runtime::first_of(std::move(none))), std::nullopt);
  EXPECT_EQ(run_on_workers(*rt, platform::runtime::first_of(std::vector<Task<std::optional<int>>>{})), std::nullopt);
}

TEST(Select, WithTimeout) {
  auto rt = make_runtime(2);
  auto quick = []() -> Task<int> {
    co_await platform::runtime::sleep(5ms);
    co_return 5;
  };
  auto slow = []() -> Task<int> {
    co_await platform::runtime::sleep(10s);
    co_return 6;
  };
  auto failing = []() -> Task<int> {
    co_await platform::runtime::sleep(5ms);
    throw std::runtime_error("inner");
  };
  EXPECT_EQ(rt->block_on(platform::runtime::with_timeout(1s, quick())), std::optional<int>(5));
  auto start = Clock::now();
  // The limit of 30 ms ends well before the 10 s sleep, so the optional stays empty; quick() above
  // finished in time and came back wrapped.
  EXPECT_EQ(rt->block_on(platform::runtime::with_timeout(30ms, slow())), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
  // A failure is not mistaken for a timeout, and does not wait for the limit.
  start = Clock::now();
  EXPECT_THROW(rt->block_on(platform::runtime::with_timeout(5s, failing())), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 2s);
  // For a void task there is no value to wrap, so the result is tested as a truth value: false
  // means the limit was reached.
  EXPECT_FALSE(rt->block_on(platform::runtime::with_timeout(10ms, platform::runtime::sleep(5s))));
}

}  // namespace

namespace {

// A wait that outlives its runtime must not post into the destroyed loop.
TEST(Runtime, CompletionsAfterTheRuntimeIsGoneAreDropped) {
  // The semaphore and the sender are declared outside the scope so that they outlive the runtime
  // and can still try to wake its waiters.
  platform::runtime::Semaphore sem(0);
  auto [tx, rx] = platform::runtime::unbounded_channel<int>();
  {
    auto rt = make_runtime(1);
    // The semaphore has no permits, so this task stays queued. Its copy of the handle shares state
    // with sem, which is what lets the test act on the waiter from outside.
    rt->spawn([](platform::runtime::Semaphore s) -> Task<void> { auto p = co_await s.acquire(); }(sem));
    rt->spawn([](platform::runtime::Receiver<int> r) -> Task<void> { co_await r.recv_many(1); }(std::move(rx)));
    rt->spawn(
        []() -> Task<void> { co_await platform::runtime::blocking([] { std::this_thread::sleep_for(100ms); }); }());
    // Also shorter than the 100 ms blocking section, so that section is still running when the
    // scope closes.
    std::this_thread::sleep_for(30ms);  // all three are waiting now
  }
  // The semaphore grant, the channel wake-up and the blocking hop-back all
  // target the loop destroyed above.
  sem.add_permits(1);
  (void)tx.send(1);
  EXPECT_EQ(sem.waiting(), 0u);
  SUCCEED();
}

}  // namespace
