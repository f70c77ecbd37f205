#pragma once
// Runs coroutines of the AMQP layer from a test body: an io_context with two
// threads, and `run(task)` that waits for the task with a time limit so that a
// hang fails the test instead of stalling the run. Also reads back what tests
// published (`consume_bodies`), and keeps an environment variable for a test
// (`ScopedEnv`).

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/amqp/amqp.hpp"
#include "support/broker_fixture.hpp"

namespace ostrel_test {

// An environment variable put back as it was when this goes: set to `value`
// meanwhile, or left for the test to set (nullopt).
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name, const std::optional<std::string>& value = std::nullopt) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto out = std::make_shared<std::optional<T>>();
    auto done = boost::asio::co_spawn(
        io_,
        [out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(task));
        },
        boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      ostrel_test::stop_all_private_brokers();
      std::abort();  // the task still refers to the test's objects
    }
    done.get();
    return std::move(**out);
  }

  void run(boost::asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      ostrel_test::stop_all_private_brokers();
      std::abort();
    }
    done.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The bodies of the first `n` messages on `queue`, each acknowledged, in the
// order the broker delivers them.
inline boost::asio::awaitable<platform::Result<std::vector<std::string>>> consume_bodies(
    std::shared_ptr<platform::amqp::Pool> pool, std::string queue, std::size_t n) {
  auto ch = co_await pool->get_channel();
  if (!ch) co_return ch.error();
  auto consumer = co_await ch->basic_consume(queue, "", {}, {});
  if (!consumer) co_return consumer.error();
  std::vector<std::string> out;
  while (out.size() < n) {
    auto d = co_await consumer->next();
    if (!d) co_return d.error();
    if (auto s = co_await d->ack(); !s) co_return s.error();
    out.push_back(std::move(d->body));
  }
  co_return out;
}

}  // namespace ostrel_test
