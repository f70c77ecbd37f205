// Checkpoint events, from the request's side to the broker.
//
// BM_EventEnd: one step's event as a request makes it (a child of a swap root,
// ended and queued): time and heap allocations per event.
//
// BM_EventPublisherVsBareLoop: the publisher draining 5 000 queued events of a
// typical size (~650 bytes of JSON) to a fanout exchange, against the bare
// rabbitmq-c loop of bench/amqp (open a channel, publish, close it) sending
// bodies of the same size to the same broker in the same run, on one
// connection and on as many connections as the pool has, each in its thread.
//
//   ratio / ratio_parallel   publisher events/s over the bare loop's
//   allocs_per_event         heap allocations per event while draining
//   cpu_us_per_event         this process's CPU (every thread) per event then
//   rss_*_mb                 resident memory with the events queued, and the
//                            most it grew above that while they drained
//
// BM_EventSteadyLoad/rate: a producer making `rate` events a second for 5 s
// through the publisher as the worker runs it; the backlog's peak (also in
// seconds of events), what was dropped at the bound and the resident memory.
//
// The exchange has a queue bound that keeps one message, so nothing comes
// back as unroutable. Needs the test broker: scripts/broker.sh start, then
// source .broker/env.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "amqp_baseline.hpp"
#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_publisher.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/runtime/runtime.hpp"

// Every heap allocation of the process, counted. (GCC cannot see that the
// replaced new and delete match.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

constexpr int kEvents = 5000;

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// CPU time of the whole process so far (every thread), in seconds.
double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The events of one trace step as the poller makes them.
common::GenericOtelEventPayload typical_event(const common::EventWrapper& root) {
  common::EventWrapper child = root.create_child_event(common::EventName::CheckTransactionStatus);
  common::GenericOtelEventPayload p = child.payload();
  p.ended_at_ms = p.started_at_ms + 42;
  p.is_trace_terminating = false;
  return p;
}

struct Fixture {
  std::unique_ptr<platform::runtime::Runtime> rt = platform::runtime::Runtime::create().value();
  std::string url;
  std::string exchange = "ostrel_bench_events_" + std::to_string(::getpid());
  common::EventChannel channel = common::make_event_channel();
  common::EventFactory factory{"solana-poller-service", channel.sender, 1};
  common::PollerMessage message;
  std::optional<common::RequestData> account;

  explicit Fixture(std::string u) : url(std::move(u)) {
    std::vector<uint8_t> bytes(common::request_layout::kSwapLen, 0);
    bytes[0] = 1;
    bytes[common::request_layout::kChainId] = 0x84;  // 900
    bytes[common::request_layout::kChainId + 1] = 0x03;
    account = common::RequestData::deserialize(bytes).value();
    message.transaction_hash =
        "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
    message.quorix_transaction_hash = "4sGjMW1sUnHzSxGspuhpqLDx6wiyjNtZAMdL4VZHirAn";
    message.request_account_address = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
    message.absolute_start_time_ms = 1718000000123;
  }
  ~Fixture() {
    if (!url.empty()) (void)rt->block_on(remove(rt->executor(), url, exchange));
  }

  common::EventWrapper root() const { return factory.create_event_from_poller_message(message, *account); }
  common::AmqpConnection connection() const {
    return common::AmqpConnection::create(rt->executor(), url, exchange, exchange).value();
  }

  // The fanout exchange and a bound queue that keeps only the newest message.
  bool declare() {
    return rt->block_on([](common::AmqpConnection conn) -> Task<bool> {
      const common::AmqpFieldTable none;
      const common::ExchangeKind fanout = common::ExchangeKind::fanout();
      common::AmqpFieldTable keep_one;
      keep_one.entries.push_back({"x-max-length", platform::amqp::FieldValue{int64_t{1}}});
      const std::string no_key;
      auto st = co_await conn.create_exchange(fanout, none);
      if (st.ok()) st = co_await conn.create_queue(keep_one);
      if (st.ok()) st = co_await conn.bind_queue(no_key, none);
      co_return st.ok();
    }(connection()));
  }

  static Task<bool> remove(platform::runtime::Executor ex, std::string url, std::string name) {
    auto conn = common::AmqpConnection::create(ex, url, name, name).value();
    auto channel = co_await conn.get_channel();
    if (!channel) co_return false;
    auto q = co_await channel->queue_delete(name);
    auto e = co_await channel->exchange_delete(name);
    co_return q.ok() && e.ok();
  }
};

// Samples resident memory until stopped; keeps the peak.
struct RssSampler {
  std::atomic<bool> stop{false};
  double peak = 0;
  std::thread thread{[this] {
    while (!stop.load()) {
      peak = std::max(peak, rss_mb());
      std::this_thread::sleep_for(10ms);
    }
  }};
  double finish() {
    stop = true;
    thread.join();
    return std::max(peak, rss_mb());
  }
};

void BM_EventEnd(benchmark::State& state) {
  Fixture fx("");
  const common::EventWrapper root = fx.root();
  uint64_t allocs = 0, events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto drained = std::make_unique<common::EventChannel>(
        common::make_event_channel(common::EventBacklogLimits{.max_events = 1u << 30, .max_bytes = 1ull << 40}));
    const common::EventWrapper p(root.payload(), drained->sender);
    state.ResumeTiming();
    const uint64_t a0 = g_allocations.load();
    for (int i = 0; i < 1000; ++i) {
      common::EventWrapper step = p.create_child_event(common::EventName::CheckTransactionStatus);
      (void)step.end_and_send_event(std::nullopt, false);
    }
    allocs += g_allocations.load() - a0;
    events += 1000;
    state.PauseTiming();
    drained.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(events);
}
BENCHMARK(BM_EventEnd)->Unit(benchmark::kMicrosecond);

// The bare loop on `connections` connections at once, `total` messages in all.
platform::Status bare_loops(const std::string& url, const std::string& exchange, const std::string& body, int total,
                            int connections) {
  std::vector<std::thread> threads;
  std::vector<platform::Status> results(static_cast<size_t>(connections));
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      results[static_cast<size_t>(c)] =
          ostrel_bench::bare_publish_loop(url, exchange, body, static_cast<size_t>(total / connections));
    });
  for (auto& t : threads) t.join();
  for (auto& r : results)
    if (!r.ok()) return r;
  return {};
}

// The publisher as the worker runs it (AmqpConnection, pool of twice the CPUs)
// until every queued event has been handed to the broker.
Task<void> drain_all(common::EventReceiver rx, common::AmqpConnection conn, platform::runtime::Executor ex) {
  auto backlog = rx.backlog();
  co_await common::run_event_publisher(std::move(rx), conn, ex);
  // Coarse polling: its own wake-ups would count in the CPU figure.
  while (backlog->status().events > 0) co_await platform::runtime::sleep(5ms);
}

// The fixture on the test broker with its exchange declared, or none after
// marking the benchmark skipped.
std::unique_ptr<Fixture> broker_fixture(benchmark::State& state) {
  const char* url = std::getenv("OSTREL_TEST_AMQP_URL");
  if (!url) {
    state.SkipWithError("OSTREL_TEST_AMQP_URL is not set (scripts/broker.sh start)");
    return nullptr;
  }
  auto fx = std::make_unique<Fixture>(url);
  if (!fx->declare()) {
    state.SkipWithError("could not declare the bench exchange");
    return nullptr;
  }
  return fx;
}

void BM_EventPublisherVsBareLoop(benchmark::State& state) {
  auto fixture = broker_fixture(state);
  if (!fixture) return;
  Fixture& fx = *fixture;
  const common::EventWrapper root = fx.root();
  const size_t body_size = typical_event(root).serialize().size();
  const int connections = static_cast<int>(platform::amqp::default_pool_size());

  double publisher_s = 0, baseline_s = 0, parallel_s = 0, rss_queued = 0, rss_growth = 0, cpu = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    // The bare loops first, same body size, same broker.
    std::string body(body_size, 'x');
    auto b0 = std::chrono::steady_clock::now();
    if (auto st = ostrel_bench::bare_publish_loop(fx.url, fx.exchange, body, kEvents); !st.ok()) {
      state.SkipWithError(("bare rabbitmq-c loop failed: " + st.error().display()).c_str());
      return;
    }
    baseline_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
    auto p0 = std::chrono::steady_clock::now();
    if (auto st = bare_loops(fx.url, fx.exchange, body, kEvents, connections); !st.ok()) {
      state.SkipWithError(("bare rabbitmq-c loops failed: " + st.error().display()).c_str());
      return;
    }
    parallel_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();

    auto channel = common::make_event_channel(common::EventBacklogLimits{.max_events = kEvents});
    for (int i = 0; i < kEvents; ++i) (void)channel.sender.send(typical_event(root));
    { common::EventSender gone = std::move(channel.sender); }
    const double queued = rss_mb();

    RssSampler sampler;
    const uint64_t a0 = g_allocations.load();
    const double c0 = cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    fx.rt->block_on(drain_all(std::move(channel.receiver), fx.connection(), fx.rt->executor()));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += g_allocations.load() - a0;
    cpu += cpu_s() - c0;
    double peak = sampler.finish();

    state.SetIterationTime(elapsed);
    publisher_s += elapsed;
    rss_queued = queued;
    rss_growth = std::max(rss_growth, peak - queued);
  }
  const double n = static_cast<double>(state.iterations()) * kEvents;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["event_bytes"] = static_cast<double>(body_size);
  state.counters["publisher_eps"] = n / publisher_s;
  state.counters["baseline_eps"] = n / baseline_s;
  state.counters["baseline_parallel_eps"] = n / parallel_s;
  state.counters["connections"] = connections;
  state.counters["ratio"] = baseline_s / publisher_s;
  state.counters["ratio_parallel"] = parallel_s / publisher_s;
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
  state.counters["cpu_us_per_event"] = cpu * 1e6 / n;
  state.counters["rss_queued_mb"] = rss_queued;
  state.counters["rss_growth_mb"] = rss_growth;
}
BENCHMARK(BM_EventPublisherVsBareLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EventSteadyLoad(benchmark::State& state) {
  auto fixture = broker_fixture(state);
  if (!fixture) return;
  Fixture& fx = *fixture;
  const int rate = static_cast<int>(state.range(0));
  constexpr auto kRun = 5s;
  double most = 0, dropped = 0, published = 0, rss_start = 0, rss_peak = 0, end_backlog = 0;
  for (auto _ : state) {
    auto channel = common::make_event_channel();
    const common::EventWrapper root(fx.root().payload(), channel.sender);
    common::spawn_event_publisher(fx.rt->executor(), std::move(channel.receiver), fx.connection());
    rss_start = rss_mb();
    RssSampler sampler;
    size_t peak_events = 0;
    std::atomic<bool> producing{true};
    std::thread producer([&] {
      // Every millisecond its share, as requests end their steps.
      auto next = std::chrono::steady_clock::now();
      const auto end = next + kRun;
      double owed = 0;
      while (next < end) {
        owed += rate / 1000.0;
        for (; owed >= 1; owed -= 1) {
          common::EventWrapper step = root.create_child_event(common::EventName::CheckTransactionStatus);
          (void)step.end_and_send_event(std::nullopt, false);
        }
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
      producing = false;
    });
    auto t0 = std::chrono::steady_clock::now();
    while (producing) {
      std::this_thread::sleep_for(20ms);
      peak_events = std::max(peak_events, channel.sender.backlog().events);
    }
    producer.join();
    end_backlog = static_cast<double>(channel.sender.backlog().events);
    while (channel.sender.backlog().events > 0 && std::chrono::steady_clock::now() - t0 < 60s)
      std::this_thread::sleep_for(10ms);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto st = channel.sender.backlog();
    rss_peak = sampler.finish();
    most = static_cast<double>(peak_events);
    dropped = static_cast<double>(st.dropped);
    published = (rate * 5.0 - dropped - static_cast<double>(st.events)) / elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["rate"] = rate;
  state.counters["published_eps"] = published;
  state.counters["backlog_peak"] = most;
  state.counters["backlog_peak_s"] = most / rate;
  state.counters["backlog_at_end"] = end_backlog;
  state.counters["dropped"] = dropped;
  state.counters["rss_start_mb"] = rss_start;
  state.counters["rss_peak_mb"] = rss_peak;
}
BENCHMARK(BM_EventSteadyLoad)
    ->ArgName("rate")
    ->Arg(2000)
    ->Arg(8000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
