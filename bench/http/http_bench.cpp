// Speed and memory of the HTTP client and of the runtime primitives it runs
// on, against the loopback stub server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/semaphore.hpp"
#include "rpc_client/http_sender.hpp"
#include "support/proc_status.hpp"
#include "support/stub_http.hpp"

namespace {

using platform::http::Client;
using platform::runtime::Runtime;
using platform::runtime::Task;

long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the whole process (every thread), in microseconds.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// One keep-alive GET after another from a plain thread (the blocking form).
void BM_SequentialGetBlocking(benchmark::State& state) {
  test_support::StubHttpServer stub;
  stub.set_handler([](const test_support::StubRequest&) { return test_support::StubAnswer::json("{\"ok\":true}"); });
  auto client = Client::create().value();
  platform::http::Request req(stub.url("/rpc"));
  const double cpu0 = cpu_us();
  for (auto _ : state) {
    auto r = client.send_blocking(req);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(stub.connection_count());
  // Client and stub together; the stub's share is the same before and after
  // any change to the client.
  state.counters["cpu_us_per_request"] = (cpu_us() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SequentialGetBlocking)->UseRealTime();

// A batch of N requests in flight at once from tasks on 2 io threads; the
// stub delays each answer by 20 ms, so the batch time shows the overlap. The
// resident-memory counter is the growth per request while all are in flight.
void BM_ConcurrentPosts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  test_support::StubHttpServer stub;
  std::atomic<long> peak_rss{0};
  stub.set_handler([&](const test_support::StubRequest& r) {
    long now = rss_kib();
    long seen = peak_rss.load();
    while (now > seen && !peak_rss.compare_exchange_weak(seen, now)) {
    }
    test_support::StubAnswer a = test_support::StubAnswer::json(r.body);
    a.delay = std::chrono::milliseconds(20);
    return a;
  });
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  auto client = Client::create().value();
  const std::string body(512, 'b');
  const long base_rss = rss_kib();
  const double cpu0 = cpu_us();
  for (auto _ : state) {
    rt->block_on([](Client c, std::string url, std::string b, int count) -> Task<void> {
      // Nobody "wins", so first_of simply waits for every request.
      std::vector<Task<std::optional<int>>> all;
      for (int i = 0; i < count; ++i) {
        all.push_back([](Client cl, std::string u, std::string bd) -> Task<std::optional<int>> {
          auto r = co_await cl.post(u, bd);
          (void)r;
          co_return std::nullopt;
        }(c, url, b));
      }
      co_await platform::runtime::first_of(std::move(all));
    }(client, stub.url("/rpc"), body, n));
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["cpu_us_per_request"] = (cpu_us() - cpu0) / static_cast<double>(state.iterations() * n);
  state.counters["rss_kib_per_request"] =
      static_cast<double>(std::max(0L, peak_rss.load() - base_rss)) / static_cast<double>(n);
}
BENCHMARK(BM_ConcurrentPosts)->Arg(10)->Arg(100)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// 20 000 requests as a worker makes them: waves of 1 to 40 requests in flight
// at once against one keep-alive stub (plain or TLS), one after another.
// `new_connections` should stay near the largest wave: every connection the
// stub accepts beyond that was one the client closed and opened again (a
// handshake each over TLS).
void BM_ConnectionsUnderVaryingLoad(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  test_support::StubHttpServer stub({.tls = tls});
  stub.set_handler([](const test_support::StubRequest&) { return test_support::StubAnswer::json("{\"result\":1}"); });
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  platform::http::ClientOptions options;
  if (tls) options.ca_file = stub.ca_file();
  auto client = Client::create(options).value();
  constexpr int kRequests = 20000;
  int largest = 0;
  const double cpu0 = cpu_us();
  for (auto _ : state) {
    unsigned seed = 7;
    for (int sent = 0; sent < kRequests;) {
      seed = seed * 1103515245u + 12345u;
      const int wave = std::min(kRequests - sent, 1 + static_cast<int>((seed >> 16) % 40));
      largest = std::max(largest, wave);
      rt->block_on([](Client c, std::string url, int count) -> Task<void> {
        std::vector<Task<std::optional<int>>> all;
        for (int i = 0; i < count; ++i) {
          all.push_back([](Client cl, std::string u) -> Task<std::optional<int>> {
            (void)co_await cl.post(u, "{}");
            co_return std::nullopt;
          }(c, url));
        }
        co_await platform::runtime::first_of(std::move(all));
      }(client, stub.url("/rpc"), wave));
      sent += wave;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["new_connections"] = static_cast<double>(stub.connection_count()) / state.iterations();
  state.counters["largest_wave"] = largest;
  state.counters["cpu_us_per_request"] = (cpu_us() - cpu0) / static_cast<double>(state.iterations() * kRequests);
}
BENCHMARK(BM_ConnectionsUnderVaryingLoad)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A getAccountInfo answer carrying N MiB of account data in base64, read by
// the Quorix transport (HTTP, body, JSON tree, result). CPU per byte should
// not grow with N, and the peak memory growth stays a small multiple of the
// answer (`peak_growth_x`: the stub's copy of the answer included, about one
// of the multiple).
void BM_LargestAccountAnswer(benchmark::State& state) {
  const std::size_t data_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string answer =
      R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":{"data":[")" +
      std::string((data_bytes + 2) / 3 * 4, 'A') +
      R"(","base64"],"executable":false,"lamports":1,"owner":"11111111111111111111111111111111","rentEpoch":0,"space":1}},"id":0})";
  test_support::StubHttpServer stub;
  stub.set_handler([&](const test_support::StubRequest&) { return test_support::StubAnswer::json(answer); });
  auto rt = Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  auto sender = rpc_client::HttpSender::new_with_timeout(stub.url("/rpc"), std::chrono::seconds(30));
  malloc_trim(0);  // memory freed by earlier cases must not hide this one's growth
  const long before = rss_kib();
  ostrel_test::reset_peak_rss();
  const double cpu0 = cpu_us();
  for (auto _ : state) {
    auto r = rt->block_on(sender->send(rpc_client::RpcRequest::GetAccountInfo, platform::json::Value::array()));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
  state.counters["answer_mib"] = static_cast<double>(answer.size()) / (1 << 20);
  // Process CPU (client and stub) per MiB: flat across sizes when linear,
  // and unlike the wall time not stretched by a busy machine.
  state.counters["cpu_ms_per_mib"] =
      (cpu_us() - cpu0) / 1000.0 /
      (static_cast<double>(state.iterations()) * static_cast<double>(answer.size()) / (1 << 20));
  state.counters["peak_growth_x"] = static_cast<double>(std::max(0L, ostrel_test::status_kib("VmHWM:") - before)) *
                                    1024.0 / static_cast<double>(answer.size());
}
BENCHMARK(BM_LargestAccountAnswer)->Arg(1)->Arg(4)->Arg(10)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Events through the unbounded channel in batches of up to 100, as the
// event publisher takes them.
void BM_ChannelBatches(benchmark::State& state) {
  auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  for (auto _ : state) {
    auto [tx, rx] = platform::runtime::unbounded_channel<std::string>();
    std::thread producer([s = std::move(tx)]() mutable {
      for (int i = 0; i < 10000; ++i) (void)s.send("event payload");
    });
    std::size_t got = rt->block_on([](platform::runtime::Receiver<std::string>& r) -> Task<std::size_t> {
      std::size_t total = 0;
      for (;;) {
        auto b = co_await r.recv_many(100);
        if (b.empty()) break;
        total += b.size();
      }
      co_return total;
    }(rx));
    producer.join();
    if (got != 10000) state.SkipWithError("lost events");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelBatches)->UseRealTime();

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  auto rt = Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  platform::runtime::Semaphore sem(4);
  for (auto _ : state) {
    rt->block_on([](platform::runtime::Semaphore s) -> Task<void> {
      for (int i = 0; i < 1000; ++i) {
        auto p = co_await s.acquire();
      }
    }(sem));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SemaphoreAcquireRelease)->UseRealTime();

}  // namespace
