#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/log.hpp"
#include "platform/runtime/completion.hpp"

namespace platform::runtime {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "platform::runtime";

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
// Live runtimes, oldest first; `current()` is the last one.
std::vector<Runtime*>& registry() {
  static std::vector<Runtime*> v;
  return v;
}

thread_local bool tls_worker = false;

std::size_t cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Tasks mostly wait: the sockets are driven by the AMQP owner threads and the
// HTTP engine's thread, which post completions here. Every post wakes an idle
// worker if there is one, and on a virtual machine each such wake-up and sleep
// costs more than the handler it runs. So one worker per eight CPUs, one at
// least. Measured with the worker at 0 and 20 ms peers on 8 CPUs: two workers
// took a third less CPU per message than eight, and one a tenth less than two
// (the tasks' own share a quarter less), at the same rate. The tasks take
// 0.13-0.4 ms of CPU per message in every case of bench_engine, so one worker
// carries several times what the broker takes.
std::size_t default_worker_threads() { return std::max<std::size_t>(1, cpu_count() / 8); }

// Used by blocking sections that run without a runtime (tools, some tests):
// a blocking call must still leave the caller's thread.
asio::thread_pool& fallback_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<asio::thread_pool> blocking;
  std::size_t worker_count = 0;
  std::size_t blocking_count = 0;
  bool stopped = false;

  explicit Impl(std::size_t workers_hint) : io(static_cast<int>(workers_hint)) {}
};

Runtime::Runtime() = default;

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  std::size_t workers = options.worker_threads ? options.worker_threads : default_worker_threads();
  std::size_t blocking = options.blocking_threads ? options.blocking_threads
                                                  : std::max<std::size_t>(8, 4 * cpu_count());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->impl_ = std::make_unique<Impl>(workers);
    auto& impl = *rt->impl_;
    impl.worker_count = workers;
    impl.blocking_count = blocking;
    impl.work.emplace(impl.io.get_executor());
    impl.blocking = std::make_unique<asio::thread_pool>(blocking);
    for (std::size_t i = 0; i < workers; ++i) {
      impl.workers.emplace_back([io = &impl.io] {
        tls_worker = true;
        pthread_setname_np(pthread_self(), "ostrel-rt");
        // Tasks catch their own exceptions (see spawn); a throw reaching here
        // would be a handler bug, so keep the thread serving instead of dying.
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            log::write(log::Level::Error, kTarget, {log::message("handler failed"), log::text("error", e.what())});
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    if (rt->impl_) rt->stop();
    return Error("failed to start the runtime's threads", {e.what()});
  }
  std::lock_guard lock(registry_mutex());
  registry().push_back(rt.get());
  return rt;
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(registry_mutex());
    auto& v = registry();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  if (!impl_) return;
  stop();
  // Blocking work in progress finishes; its hop back lands in the stopped
  // io_context and is dropped with it.
  if (impl_->blocking) impl_->blocking->join();
}

void Runtime::stop() {
  auto& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  impl.work.reset();
  impl.io.stop();
  for (auto& t : impl.workers) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

Runtime* Runtime::current() {
  std::lock_guard lock(registry_mutex());
  auto& v = registry();
  return v.empty() ? nullptr : v.back();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }
Executor Runtime::blocking_executor() const { return impl_->blocking->get_executor(); }
std::size_t Runtime::worker_threads() const { return impl_->worker_count; }
std::size_t Runtime::blocking_threads() const { return impl_->blocking_count; }

void Runtime::spawn(Task<void> task, std::string_view name) { runtime::spawn(executor(), std::move(task), name); }

void Runtime::run_on_calling_thread(std::function<Task<void>()> make) {
  asio::io_context ctx(1);
  auto guard = asio::make_work_guard(ctx);
  std::exception_ptr failure;
  asio::co_spawn(ctx, make(), [&](std::exception_ptr e) {
    failure = e;
    guard.reset();
  });
  // Runs until the task has ended and nothing it started on this loop is
  // still pending, so no completion can land in a destroyed context.
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

void spawn(const Executor& executor, Task<void> task, std::string_view name) {
  asio::co_spawn(executor, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    log::write(log::Level::Error, kTarget,
               {log::message("task failed"), log::text("task", name), log::text("error", exception_text(e))});
  });
}

void spawn(Task<void> task, std::string_view name) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    log::write(log::Level::Error, kTarget, {log::message("no runtime to spawn the task on"), log::text("task", name)});
    return;
  }
  rt->spawn(std::move(task), name);
}

bool on_worker_thread() { return tls_worker; }

Task<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<void> run_blocking(std::function<void()> fn) {
  Executor pool;
  if (Runtime* rt = Runtime::current()) {
    pool = rt->blocking_executor();
  } else {
    pool = fallback_pool().get_executor();
  }
  auto initiate = [pool](auto handler, std::function<void()> f) {
    // The caller's loop stays alive (tracked work) while its task is away.
    Home home = Home::of(handler);
    asio::post(pool, [h = std::move(handler), f = std::move(f), home = std::move(home)]() mutable {
      std::exception_ptr failure;
      try {
        f();
      } catch (...) {
        failure = std::current_exception();
      }
      std::move(home).post([h = std::move(h), failure]() mutable { std::move(h)(failure); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate, asio::use_awaitable,
                                                                                          std::move(fn));
}

}  // namespace detail

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::runtime
