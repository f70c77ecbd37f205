// Cost of the request-account lookup over several Quorix endpoints against
// one direct request, and the footprint of many lookups at once, over the
// loopback stub server.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "common/quorix_rpc_pool.hpp"
#include "platform/core/codecs.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client/rpc_client.hpp"
#include "support/stub_http.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_support::StubAnswer;
using test_support::StubHttpServer;
using test_support::StubRequest;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The "id" member of a JSON-RPC request body, as its text.
std::string request_id(const std::string& body) {
  const auto at = body.find("\"id\":");
  if (at == std::string::npos) return "0";
  const auto end = body.find_first_of(",}", at + 5);
  return body.substr(at + 5, end - at - 5);
}

// A 592-byte swap request account in base64+zstd, as a getAccountInfo data pair.
std::string account_data() {
  std::vector<uint8_t> raw(592, 0);
  raw[0] = 1;
  std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
  return "[\"" + platform::codecs::base64_encode(z) + "\",\"base64+zstd\"]";
}

// An endpoint answering every getAccountInfo with the account (or without it)
// after `delay`.
void serve(StubHttpServer& stub, bool has_account, std::chrono::milliseconds delay, bool close = false) {
  const std::string value =
      has_account ? "{\"lamports\":1,\"data\":" + account_data() +
                        ",\"owner\":\"11111111111111111111111111111111\",\"executable\":false,\"rentEpoch\":0}"
                  : "null";
  stub.set_handler([value, delay, close](const StubRequest& r) {
    StubAnswer a = StubAnswer::json("{\"jsonrpc\":\"2.0\",\"result\":{\"context\":{\"slot\":9},\"value\":" + value +
                                    "},\"id\":" + request_id(r.body) + "}");
    a.delay = delay;
    a.close = close;
    return a;
  });
}

const rpc_client_api::RpcAccountInfoConfig kConfig{
    .encoding = rpc_client_api::UiAccountEncoding::Base64Zstd,
    .data_slice = std::nullopt,
    .commitment = rpc_client_api::CommitmentConfig::confirmed(),
    .min_context_slot = std::nullopt,
};

// Three endpoints: the fastest has the account at once, the other two would
// answer 20 ms later and are cancelled.
struct ThreeEndpoints {
  StubHttpServer fast, slow1, slow2;
  ThreeEndpoints() {
    serve(fast, true, 0ms);
    serve(slow1, true, 20ms);
    serve(slow2, true, 20ms);
  }
};

const std::string kAddress = sdk::Pubkey::new_unique().display();

Task<bool> direct_lookup(const rpc_client::RpcClient& client) {
  auto r = co_await client.get_account_with_config(sdk::Pubkey::from_str(kAddress).value(), kConfig);
  co_return r && r->value.has_value();
}

Task<bool> pool_lookup(const common::QuorixRpcPool& pool) {
  auto r = co_await pool.get_request_data(kAddress);
  co_return r && r->has_value();
}

// Runs `task` on the runtime's workers, as the poller's tasks run, and waits
// for its value. (block_on would also wait for the abandoned requests'
// aborts to come back, which a caller on the workers never does.)
bool on_workers(Runtime& rt, Task<bool> task) {
  std::promise<bool> done;
  auto fut = done.get_future();
  rt.spawn([](Task<bool> t, std::promise<bool>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(
                                                       std::move(task), done));
  return fut.get();
}

// One getAccountInfo to the fastest endpoint.
void BM_DirectRequest(benchmark::State& state) {
  ThreeEndpoints nodes;
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto client = rpc_client::RpcClient::new_with_timeout_and_commitment(nodes.fast.url(), 30s,
                                                                       rpc_client_api::CommitmentConfig::confirmed());
  for (auto _ : state) {
    if (!on_workers(*rt, direct_lookup(client))) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_DirectRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same over a new connection each time (the stub closes every one): the
// price the pool pays again on each lookup for every endpoint whose request
// it aborted, since an aborted HTTP/1.1 request takes its connection along.
void BM_DirectRequestNewConnection(benchmark::State& state) {
  StubHttpServer closing;
  serve(closing, true, 0ms, true);
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto client = rpc_client::RpcClient::new_with_timeout_and_commitment(closing.url(), 30s,
                                                                       rpc_client_api::CommitmentConfig::confirmed());
  for (auto _ : state) {
    if (!on_workers(*rt, direct_lookup(client))) state.SkipWithError("lookup failed");
  }
  state.counters["connections"] = static_cast<double>(closing.connection_count());
}
BENCHMARK(BM_DirectRequestNewConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The pool's lookup with the fastest endpoint and 0 to 2 slower ones; the
// answer time should stay near that of the fastest endpoint.
void BM_PoolLookup(benchmark::State& state) {
  ThreeEndpoints nodes;
  auto rt = Runtime::create({.worker_threads = 2}).value();
  std::vector<std::string> urls{nodes.fast.url(), nodes.slow1.url(), nodes.slow2.url()};
  urls.resize(1 + static_cast<std::size_t>(state.range(0)));
  auto pool = common::QuorixRpcPool::create(urls, 3, 1ms, "");
  for (auto _ : state) {
    if (!on_workers(*rt, pool_lookup(pool))) state.SkipWithError("lookup failed");
  }
  const double slow = static_cast<double>(state.range(0));
  state.counters["aborted"] = static_cast<double>(nodes.slow1.aborted_count() + nodes.slow2.aborted_count());
  state.counters["conn_fast"] = static_cast<double>(nodes.fast.connection_count());
  if (slow > 0) {
    state.counters["conn_per_slow"] =
        static_cast<double>(nodes.slow1.connection_count() + nodes.slow2.connection_count()) / slow;
  }
}
BENCHMARK(BM_PoolLookup)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both, interleaved in one run so that machine noise hits them alike; the
// `ratio` counter is pool time over direct time (the target is at most 1.3).
// The argument is the number of slower endpoints beside the fastest one.
// Each request follows the same short pause, which lets the abandoned
// requests' aborts land, so that neither measure carries the other's
// clean-up and both start from idle threads alike.
void BM_PoolOverDirect(benchmark::State& state) {
  ThreeEndpoints nodes;
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto client = rpc_client::RpcClient::new_with_timeout_and_commitment(nodes.fast.url(), 30s,
                                                                       rpc_client_api::CommitmentConfig::confirmed());
  std::vector<std::string> urls{nodes.fast.url(), nodes.slow1.url(), nodes.slow2.url()};
  urls.resize(1 + static_cast<std::size_t>(state.range(0)));
  auto pool = common::QuorixRpcPool::create(urls, 3, 1ms, "");
  Clock::duration direct{}, pooled{};
  for (auto _ : state) {
    std::this_thread::sleep_for(2ms);
    auto t0 = Clock::now();
    bool a = on_workers(*rt, direct_lookup(client));
    auto t1 = Clock::now();
    std::this_thread::sleep_for(2ms);
    auto t2 = Clock::now();
    bool b = on_workers(*rt, pool_lookup(pool));
    auto t3 = Clock::now();
    if (!a || !b) state.SkipWithError("lookup failed");
    direct += t1 - t0;
    pooled += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = std::chrono::duration<double, std::micro>(direct).count() / n;
  state.counters["pool_us"] = std::chrono::duration<double, std::micro>(pooled).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(pooled) / std::chrono::duration<double>(direct);
  if (state.range(0) > 0) {
    state.counters["conn_per_slow"] =
        static_cast<double>(nodes.slow1.connection_count() + nodes.slow2.connection_count()) /
        static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_PoolOverDirect)->Arg(0)->Arg(1)->Arg(2)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One endpoint that has the account at once, one that refuses connections
// and one that never answers (black-holed; its clients give up after 3 s
// here, 30 s in the worker). A lookup should cost the fast endpoint's answer
// time; `conn_dead` counts the connections the dead endpoint was made to
// accept.
struct DeadEndpoints {
  StubHttpServer good, dead;
  const std::string refusing = "http://127.0.0.1:1/";
  explicit DeadEndpoints(std::string_view method) {
    if (method == "getAccountInfo") {
      serve(good, true, 0ms);
    } else {
      good.set_handler([](const StubRequest& r) {
        return StubAnswer::json(R"({"jsonrpc":"2.0","result":{"context":{"slot":9},"value":"Submitted"},"id":)" +
                                request_id(r.body) + "}");
      });
    }
    serve(dead, true, std::chrono::hours(1));
  }
  common::QuorixRpcPool pool() const {
    common::QuorixRpcPool::Clients clients;
    for (const auto& url : {good.url(), refusing, dead.url()}) {
      clients.push_back(
          std::make_shared<const rpc_client::RpcClient>(rpc_client::RpcClient::new_with_timeout_and_commitment(
              url, 3s, rpc_client_api::CommitmentConfig::confirmed())));
    }
    return common::QuorixRpcPool(std::move(clients), {good.url(), refusing, dead.url()}, 3, 1ms, "");
  }
};

void BM_LookupWithDeadEndpoints(benchmark::State& state) {
  DeadEndpoints nodes("getAccountInfo");
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto pool = nodes.pool();
  for (auto _ : state) {
    if (!on_workers(*rt, pool_lookup(pool))) state.SkipWithError("lookup failed");
  }
  state.counters["conn_good"] = static_cast<double>(nodes.good.connection_count());
  state.counters["conn_dead"] = static_cast<double>(nodes.dead.connection_count());
}
BENCHMARK(BM_LookupWithDeadEndpoints)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A cross-chain claim submission with the same three endpoints: the first
// `Submitted` settles it, whatever the other two do.
void BM_SubmitWithDeadEndpoints(benchmark::State& state) {
  DeadEndpoints nodes("submitCrossChainClaim");
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto pool = nodes.pool();
  const common::CompleteData claim =
      common::CompleteClaim{cross_chain_primitives::ChainId::Solana, "0xfeed", sdk::Pubkey::new_unique()};
  for (auto _ : state) {
    auto submitted = [](const common::QuorixRpcPool& p, common::CompleteData c) -> Task<bool> {
      co_return static_cast<bool>(co_await p.complete_request(std::move(c)));
    };
    if (!on_workers(*rt, submitted(pool, claim))) state.SkipWithError("submission failed");
  }
  state.counters["conn_good"] = static_cast<double>(nodes.good.connection_count());
}
BENCHMARK(BM_SubmitWithDeadEndpoints)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// N lookups in flight at once on the runtime's workers, one batch per
// iteration. The endpoint with the account is never cancelled, so its
// connections are kept and reused across batches: its connection count stays
// near the batch size while its request count grows with every batch. The
// thread counter shows no thread per request.
void BM_ConcurrentLookups(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  StubHttpServer has, none1, none2;
  serve(has, true, 2ms);
  serve(none1, false, 0ms);
  serve(none2, false, 0ms);
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto pool = common::QuorixRpcPool::create({none1.url(), has.url(), none2.url()}, 3, 1ms, "");
  const std::size_t threads_before = thread_count();
  std::size_t threads_peak = 0;
  for (auto _ : state) {
    std::atomic<int> left{n}, failed{0};
    std::promise<void> done;
    for (int i = 0; i < n; ++i) {
      rt->spawn([](const common::QuorixRpcPool& p, std::atomic<int>& l, std::atomic<int>& f,
                   std::promise<void>& d) -> Task<void> {
        if (!co_await pool_lookup(p)) ++f;
        if (--l == 0) d.set_value();
      }(pool, left, failed, done));
    }
    while (left.load() > 0) {
      threads_peak = std::max(threads_peak, thread_count());
      std::this_thread::sleep_for(1ms);
    }
    done.get_future().wait();
    threads_peak = std::max(threads_peak, thread_count());
    if (failed) state.SkipWithError("lookups failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_peak"] = static_cast<double>(threads_peak);
  state.counters["requests"] = static_cast<double>(has.request_count());
  state.counters["connections"] = static_cast<double>(has.connection_count());
}
BENCHMARK(BM_ConcurrentLookups)->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
