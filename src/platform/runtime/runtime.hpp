#pragma once
// The asynchronous runtime: one io_context run by a fixed set of worker
// threads (one per eight CPUs, one at least, by default) for every task,
// and a separate thread pool for blocking sections, so that a blocking call
// never stalls an io thread.
//
// Tasks are `boost::asio::awaitable` coroutines on `any_io_executor`.
//
//   auto rt = platform::runtime::Runtime::create().value();
//   rt->spawn(heartbeat(), "heartbeat");             // detached, on the workers
//   int n = rt->block_on(main_task());              // on the calling thread
//
// Inside a task:
//   co_await platform::runtime::sleep(std::chrono::seconds(5));
//   auto tx = co_await platform::runtime::blocking([&] { return client.fetch(); });

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/core/result.hpp"

namespace platform::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

class Runtime {
 public:
  struct Options {
    // Threads running the io_context; 0 means one per eight CPUs, at least one
    // (see default_worker_threads).
    std::size_t worker_threads = 0;
    // Threads of the blocking pool; 0 means four per CPU, at least eight.
    std::size_t blocking_threads = 0;
  };

  // Starts the worker and blocking threads. Fails (with the cause) when a
  // thread cannot be started. The newest live runtime becomes `current()`.
  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

  // Stops the io_context, lets blocking work finish, joins every thread.
  // Detached tasks still suspended are destroyed without resuming.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The newest runtime still alive, or null.
  static Runtime* current();

  Executor executor() const;
  Executor blocking_executor() const;
  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;

  // Runs `task` detached on the workers; an escaping exception is logged.
  void spawn(Task<void> task, std::string_view name = "task");

  // Runs `task` to its end on the calling thread (a private event loop, like a
  // service's main task) and returns its value; an exception escaping the task
  // is rethrown here. Spawned tasks and blocking sections still use the
  // workers and the blocking pool. It returns once the task and anything else
  // started on that private loop have finished, so spawn long-lived tasks onto
  // the workers (`spawn`), not onto the task's own executor. Never call it
  // from inside a task.
  template <class T>
  T block_on(Task<T> task);

  // Stops the workers early; the destructor does the rest.
  void stop();

 private:
  Runtime();
  void run_on_calling_thread(std::function<Task<void>()> make);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `task` detached on `executor`. An exception escaping the task is caught
// and written at ERROR with target `platform::runtime` and the task's name.
void spawn(const Executor& executor, Task<void> task, std::string_view name = "task");
// Same, on the workers of `Runtime::current()`. Without a live runtime the task
// is not started and the omission is logged at ERROR.
void spawn(Task<void> task, std::string_view name = "task");

// True on a worker (io) thread of a runtime, where nothing may block.
bool on_worker_thread();

// The text of a caught exception: its what(), or "unknown exception".
std::string exception_text(const std::exception_ptr& e);

// Suspends the calling task for `duration` without holding a thread.
// Cancellation (for example losing an `||`) ends it with operation_aborted.
Task<void> sleep(Duration duration);

namespace detail {
// Hops to the blocking pool of `Runtime::current()` (a small fallback pool when
// there is none), runs `fn` there, and resumes on the caller's executor.
// An exception thrown by `fn` is rethrown in the caller.
Task<void> run_blocking(std::function<void()> fn);
}  // namespace detail

// Runs `fn` inside a blocking section and returns its value. The io thread that
// awaited it is free for other tasks meanwhile.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_on_calling_thread([&task]() -> Task<void> { co_await std::move(task); });
  } else {
    std::optional<T> out;
    run_on_calling_thread([&task, &out]() -> Task<void> { out.emplace(co_await std::move(task)); });
    return std::move(*out);
  }
}

}  // namespace platform::runtime
