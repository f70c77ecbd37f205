// Publishing to the broker, one channel per message as the worker does:
//   BareLoop         the rabbitmq-c yardstick (amqp_baseline.hpp), one connection
//   Publish          common::AmqpConnection::publish_message, one after another
//   PublishParallel  the same with 4 or 16 publishes in flight, as event batches run
//   PoolLimited      16 in flight through Pool::publish over at most 1 or 4 connections
// Each publishes 2000 bodies of 700 bytes to a fanout exchange whose only queue
// drops what it gets (x-max-length 0), so the broker's memory stays flat.
//   DroppedBody      one body of 1 000 or 120 000 000 bytes consumed with a bound of
//                    1 000 bytes: `peak_MiB` is the growth of this process's peak
//                    resident memory (VmHWM) while the larger one is read and dropped
// `cpu_us_per_msg` is this process's CPU time (every thread) per message; the
// broker's is not in it. Needs the test broker: scripts/broker.sh start, then
// source .broker/env.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "amqp_baseline.hpp"
#include "common/amqp.hpp"
#include "support/proc_status.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::size_t kMessages = 2000;

const char* broker_url() {
  const char* url = std::getenv("OSTREL_TEST_AMQP_URL");
  return url && *url ? url : nullptr;
}

// One io thread, a fanout exchange and its dropping queue, for the process.
struct Bench {
  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::string exchange = "ostrel_bench_amqp_" + std::to_string(::getpid());
  std::string body = std::string(700, 'e');
  std::optional<common::AmqpConnection> conn;
  std::string error;

  Bench() {
    work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
    thread = std::thread([this] { io.run(); });
    const char* url = broker_url();
    if (!url) {
      error = "OSTREL_TEST_AMQP_URL is unset";
      return;
    }
    conn = common::AmqpConnection::create(io.get_executor(), url, exchange, exchange + "_drop").value();
    auto done = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          common::AmqpFieldTable drop;
          drop.entries.emplace_back("x-max-length", platform::amqp::FieldValue{int64_t{0}});
          auto ch = co_await conn->get_channel();
          if (!ch) {
            error = ch.error().message();
            co_return;
          }
          platform::amqp::ExchangeDeclareFlags ef;
          ef.auto_delete = true;
          platform::amqp::QueueDeclareFlags qf;
          qf.auto_delete = true;
          if (auto s = co_await ch->exchange_declare(exchange, "fanout", ef, {}); !s) error = s.error().message();
          auto q = co_await ch->queue_declare(conn->queue_name(), qf, drop);
          if (!q) error = q.error().message();
          if (auto s = co_await ch->queue_bind(conn->queue_name(), exchange, "", {}); !s) error = s.error().message();
          // Held so the auto-delete queue's consumer-less life is tied to us.
          holder = std::move(ch).value();
        },
        asio::use_future);
    done.get();
  }
  ~Bench() {
    holder = {};
    conn.reset();
    work.reset();
    thread.join();
  }
  platform::amqp::Channel holder;
};

Bench& bench() {
  static Bench b;
  return b;
}

// CPU time of the whole process so far, in microseconds.
double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Sets the counters of a case from its message count and the CPU it used.
void report(benchmark::State& state, double cpu_before) {
  const double messages = static_cast<double>(state.iterations() * kMessages);
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["cpu_us_per_msg"] = (process_cpu_us() - cpu_before) / messages;
}

// Counts finished tasks down and wakes the benchmark's thread at zero.
struct Latch {
  explicit Latch(int n) : left(n) {}
  void done() {
    if (--left == 0) all.set_value();
  }
  std::atomic<int> left;
  std::atomic<int> failed{0};
  std::promise<void> all;
};

void BareLoop(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto st = ostrel_bench::bare_publish_loop(broker_url(), b.exchange, b.body, kMessages);
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  report(state, cpu);
}

void Publish(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto done = asio::co_spawn(
        b.io,
        [&b]() -> asio::awaitable<std::string> {
          for (std::size_t i = 0; i < kMessages; ++i) {
            auto st = co_await b.conn->publish_message("", b.body, {});
            if (!st) co_return st.error().message();
          }
          co_return std::string();
        },
        asio::use_future);
    if (auto err = done.get(); !err.empty()) return state.SkipWithError(err.c_str());
  }
  report(state, cpu);
}

asio::awaitable<void> publish_worker(common::AmqpConnection conn, std::string body, std::size_t n,
                                     std::shared_ptr<Latch> latch) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!co_await conn.publish_message("", body, {})) ++latch->failed;
  }
  latch->done();
}

void PublishParallel(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const int kWorkers = static_cast<int>(state.range(0));
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto latch = std::make_shared<Latch>(kWorkers);
    auto all = latch->all.get_future();
    for (int w = 0; w < kWorkers; ++w) {
      asio::co_spawn(b.io, publish_worker(*b.conn, b.body, kMessages / kWorkers, latch), asio::detached);
    }
    all.wait();
    if (latch->failed) return state.SkipWithError("publishes failed");
  }
  report(state, cpu);
}

asio::awaitable<void> pool_worker(std::shared_ptr<platform::amqp::Pool> pool, std::string exchange, std::string body,
                                  std::size_t n, std::shared_ptr<Latch> latch) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!co_await pool->publish(exchange, "", true, {}, body)) ++latch->failed;
  }
  latch->done();
}

// 16 publishes in flight over a pool of at most range(0) connections.
void PoolLimited(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  platform::amqp::PoolOptions options;
  options.max_size = static_cast<std::size_t>(state.range(0));
  auto pool = platform::amqp::Pool::create(broker_url(), b.io.get_executor(), options);
  constexpr int kWorkers = 16;
  const double cpu = process_cpu_us();
  for (auto _ : state) {
    auto latch = std::make_shared<Latch>(kWorkers);
    auto all = latch->all.get_future();
    for (int w = 0; w < kWorkers; ++w) {
      asio::co_spawn(b.io, pool_worker(pool, b.exchange, b.body, kMessages / kWorkers, latch), asio::detached);
    }
    all.wait();
    if (latch->failed) return state.SkipWithError("publishes failed");
  }
  report(state, cpu);
}
BENCHMARK(PoolLimited)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One body of range(0) bytes, queued by a connection of its own, then consumed
// and acknowledged by a fresh pool whose consumer holds at most 1 000 bytes, as
// a worker meets a body over its request bound. The peak is taken from after
// the publish, so only the consuming side is in it.
void DroppedBody(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string queue = b.exchange + "_large";
  long growth_kib = 0;
  for (auto _ : state) {
    auto queued = asio::co_spawn(
        b.io,
        [&]() -> asio::awaitable<std::string> {
          auto pool = platform::amqp::Pool::create(broker_url(), b.io.get_executor());
          auto ch = co_await pool->get_channel();
          if (!ch) co_return ch.error().message();
          platform::amqp::QueueDeclareFlags qf;
          qf.auto_delete = true;  // gone once its consumer is
          if (auto q = co_await ch->queue_declare(queue, qf, {}); !q) co_return q.error().message();
          if (auto s = co_await ch->confirm_select(); !s) co_return s.error().message();
          auto s = co_await ch->publish_confirmed("", queue, {}, std::string(size, 'x'));
          co_return s ? std::string() : s.error().message();
        },
        asio::use_future);
    if (auto err = queued.get(); !err.empty()) return state.SkipWithError(err.c_str());
    ostrel_test::reset_peak_rss();
    const long before = ostrel_test::status_kib("VmRSS:");
    auto consumed = asio::co_spawn(
        b.io,
        [&]() -> asio::awaitable<std::string> {
          auto pool = platform::amqp::Pool::create(broker_url(), b.io.get_executor());
          auto ch = co_await pool->get_channel();
          if (!ch) co_return ch.error().message();
          platform::amqp::ConsumeFlags flags;
          flags.max_body_size = 1000;
          auto consumer = co_await ch->basic_consume(queue, "", flags, {});
          if (!consumer) co_return consumer.error().message();
          auto d = co_await consumer->next();
          if (!d) co_return d.error().message();
          if (d->body_size != size || d->too_large != (size > 1000)) co_return std::string("unexpected delivery");
          auto s = co_await d->ack();
          co_return s ? std::string() : s.error().message();
        },
        asio::use_future);
    if (auto err = consumed.get(); !err.empty()) return state.SkipWithError(err.c_str());
    growth_kib = std::max(growth_kib, ostrel_test::status_kib("VmHWM:") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(DroppedBody)->Arg(1000)->Arg(120000000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Publish)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PublishParallel)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
