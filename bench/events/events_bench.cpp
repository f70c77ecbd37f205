// The event publisher draining 20 000 queued checkpoint events of a typical
// size (a child of a swap root with its attributes, about 700 bytes of JSON)
// to a fanout exchange, against the bare rabbitmq-c loop of bench/amqp (open a
// channel, publish, close it, on one connection) sending bodies of the same
// size to the same broker in the same run.
//
//   ratio       publisher events/s over baseline events/s (target: >= 0.8)
//   rss_*_mb    resident memory with the events queued, and the most it grew
//               above that while they drained (should stay near 0)
//
// Needs the test broker: scripts/broker.sh start, then source .broker/env.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "amqp_baseline.hpp"
#include "common/amqp.hpp"
#include "common/event_factory.hpp"
#include "common/event_publisher.hpp"
#include "common/request_data.hpp"
#include "common/shared_struct.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

constexpr int kEvents = 20000;

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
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
  common::EventSender factory_sender = common::make_event_channel().sender;
  common::EventFactory factory{"solana-poller-service", factory_sender, 1};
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

  common::EventWrapper root() const { return factory.create_event_from_poller_message(message, *account); }

  bool declare() {
    return rt->block_on([](platform::runtime::Executor ex, std::string url,
                           std::string name) -> Task<bool> {
      auto conn = common::AmqpConnection::create(ex, url, name, std::string()).value();
      const common::AmqpFieldTable none;
      const common::ExchangeKind fanout = common::ExchangeKind::fanout();
      auto st = co_await conn.create_exchange(fanout, none);
      co_return st.ok();
    }(rt->executor(), url, exchange));
  }
};

// Samples resident memory until stopped; keeps the peak.
struct RssSampler {
  std::atomic<bool> stop{false};
  double peak = 0;
  std::thread thread{[this] {
    while (!stop.load()) {
      peak = std::max(peak, rss_mb());
      std::this_thread::sleep_for(2ms);
    }
  }};
  double finish() {
    stop = true;
    thread.join();
    return std::max(peak, rss_mb());
  }
};

// Drains `rx` through the publisher's batch path, counting finished publishes;
// returns once every event has been handed to the broker. `publish_one` is the
// call a batch task makes for each event.
Task<void> drain(common::EventReceiver rx, std::function<Task<platform::Status>(std::string)> publish_one,
                 platform::runtime::Executor ex, std::atomic<int>& published, int total) {
  auto dispatch = [&](std::vector<common::GenericOtelEventPayload> batch, platform::runtime::Semaphore::Permit slot) {
    common::EventPublishFn publish = [publish_one, &published](std::string body) -> Task<platform::Status> {
      auto st = co_await publish_one(std::move(body));
      published.fetch_add(1);
      co_return st;
    };
    platform::runtime::spawn(ex, common::publish_event_batch(std::move(batch), std::move(publish), nullptr,
                                                             std::move(slot)));
  };
  co_await common::run_event_publisher(std::move(rx), 64, dispatch);
  while (published.load() < total) co_await platform::runtime::sleep(200us);
}

// Arg 0: the publisher as the worker runs it (AmqpConnection, pool of twice
// the CPUs). Arg 1: the same publish call on a pool of one connection, frame
// for frame what the bare loop sends.
void BM_EventPublisherVsBareLoop(benchmark::State& state) {
  const char* url = std::getenv("OSTREL_TEST_AMQP_URL");
  if (!url) {
    state.SkipWithError("OSTREL_TEST_AMQP_URL is not set (scripts/broker.sh start)");
    return;
  }
  const bool one_connection = state.range(0) == 1;
  Fixture fx(url);
  if (!fx.declare()) {
    state.SkipWithError("could not declare the bench exchange");
    return;
  }
  const common::EventWrapper root = fx.root();
  const size_t body_size = typical_event(root).serialize().size();

  double publisher_s = 0, baseline_s = 0, rss_queued = 0, rss_growth = 0;
  for (auto _ : state) {
    // The bare loop first, same body size, same broker.
    std::string body(body_size, 'x');
    auto b0 = std::chrono::steady_clock::now();
    if (auto st = ostrel_bench::bare_publish_loop(url, fx.exchange, body, kEvents); !st.ok()) {
      state.SkipWithError(("bare rabbitmq-c loop failed: " + st.error().display()).c_str());
      return;
    }
    baseline_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();

    std::function<Task<platform::Status>(std::string)> publish_one;
    if (one_connection) {
      auto pool = platform::amqp::Pool::create(url, fx.rt->executor(), platform::amqp::PoolOptions{.max_size = 1});
      publish_one = [pool, exchange = fx.exchange](std::string b) {
        return pool->publish(exchange, std::string(), true, platform::amqp::BasicProperties{}, std::move(b));
      };
    } else {
      auto conn = common::AmqpConnection::create(fx.rt->executor(), url, fx.exchange, std::string()).value();
      publish_one = [conn](std::string b) {
        return conn.publish_message(std::string(), std::move(b), common::AmqpProperties{});
      };
    }

    auto channel = common::make_event_channel();
    for (int i = 0; i < kEvents; ++i) (void)channel.sender.send(typical_event(root));
    { common::EventSender gone = std::move(channel.sender); }
    const double queued = rss_mb();
    std::atomic<int> published{0};

    RssSampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    fx.rt->block_on(drain(std::move(channel.receiver), publish_one, fx.rt->executor(), published, kEvents));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  state.counters["ratio"] = baseline_s / publisher_s;
  state.counters["rss_queued_mb"] = rss_queued;
  state.counters["rss_growth_mb"] = rss_growth;
}
BENCHMARK(BM_EventPublisherVsBareLoop)
    ->ArgName("one_connection")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
