// End-to-end runs of the real `ostrel` binary: settings from the command
// line, the environment and a `.env` file in a parent directory; a swap
// request published to the test broker by a real AMQP client, read from a
// stub Quorix node, confirmed on a stub Solana node and completed through
// the Quorix cross-chain method; requests still completed after standard
// output has been closed; the restart loop and the heartbeat exit when the
// broker cannot be reached.

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/amqp.hpp"
#include "engine_fixtures.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "platform/runtime/runtime.hpp"
#include "pool_support.hpp"
#include "support/broker_fixture.hpp"
#include "support/stub_http.hpp"
#include "svm/svm_fixtures.hpp"
#include "worker_process.hpp"
#include "worker_topology.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr const char* kSig = "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
constexpr const char* kSolanaUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// A working directory with a parent that holds `.env`.
struct Workdir {
  fs::path root = fs::temp_directory_path() / ostrel_test::unique_name("ostrel-e2e");
  fs::path cwd = root / "service" / "run";
  Workdir() { fs::create_directories(cwd); }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void dotenv(const std::string& text) const { std::ofstream(root / "service" / ".env") << text; }
};

std::map<std::string, std::string> base_env() { return {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}}; }

TEST(WorkerE2eTest, HelpAndUsageErrorEndTheProcessBeforeAnyConnection) {
  Workdir dir;
  e2e::WorkerProcess help;
  ASSERT_TRUE(help.start({"--help"}, base_env(), dir.cwd));
  EXPECT_EQ(help.wait_exit(10s), 0);
  EXPECT_THAT(help.out(), HasSubstr("--chain-id"));
  EXPECT_THAT(help.out(), HasSubstr("QUORIX_RPC_URLS"));
  EXPECT_THAT(help.out(), HasSubstr("Usage: ostrel [OPTIONS] [NETWORK]"));

  e2e::WorkerProcess usage;
  auto env = base_env();
  env["SWEEP_KEYPAIR"] = "never-shown";
  ASSERT_TRUE(usage.start({"--queue-name", "q"}, env, dir.cwd));
  EXPECT_EQ(usage.wait_exit(10s), 2);
  EXPECT_THAT(usage.err(), HasSubstr("chain"));
  EXPECT_THAT(usage.err(), HasSubstr("Usage: ostrel [OPTIONS] [NETWORK]"));
  EXPECT_EQ(usage.out(), "");
  EXPECT_EQ(usage.err().find("never-shown"), std::string::npos);
}

// The stub Solana node: the swap's transaction, in which the liquidity vault
// gained 1000 of `mint`.
std::string get_transaction_answer(const std::string& mint) {
  using svm_test::balance_json;
  const std::string vault = ostrel::liquidity_vault().display();
  std::string meta = svm_test::meta_json("null", svm_test::json_list({balance_json(3, mint, vault, "250")}),
                                         svm_test::json_list({balance_json(3, mint, vault, "1250")}));
  return "{\"jsonrpc\":\"2.0\",\"result\":" +
         svm_test::transaction_result("[\"" + svm_test::wire_base64(true) + "\",\"base64\"]", meta) + ",\"id\":1}";
}

// The nodes of a swap request: the Quorix node holding an open swap on chain
// 900 with `mint` as output, answering every completion with "Submitted", and
// the Solana node with the swap's transaction. The request's exchange and
// queue are named after `name` and deleted at the end.
struct SwapNodes {
  std::string name = ostrel_test::unique_name("e2e");
  std::string mint = svm_test::key_text(0x6B);
  std::vector<uint8_t> account;
  pool_test::RpcStub quorix;
  test_support::StubHttpServer solana;
  std::unique_ptr<platform::runtime::Runtime> rt = platform::runtime::Runtime::create({.worker_threads = 2}).value();
  std::optional<common::AmqpConnection> publisher;

  explicit SwapNodes(const std::string& broker) {
    account = engine_test::account(common::RequestData::Kind::Swap, 0, 900);
    engine_test::put_text(account, common::request_layout::kRequestId, "swap-42");
    engine_test::put_text(account, common::request_layout::kSwapTokenMint, mint);
    account[common::request_layout::kSwapTokenIsOutput] = 1;
    quorix.on("getAccountInfo", [this](const pool_test::Call& c) {
      return pool_test::rpc_result(c, pool_test::account_result(9, pool_test::zstd_data(account)));
    });
    quorix.on("submitCrossChainCompleteSwap", [](const pool_test::Call& c) {
      return pool_test::rpc_result(c, "{\"context\":{\"slot\":10},\"value\":\"Submitted\"}");
    });
    solana.set_handler([this](const test_support::StubRequest&) {
      return test_support::StubAnswer::json(get_transaction_answer(mint));
    });
    publisher = common::AmqpConnection::create(rt->executor(), broker, name, std::nullopt).value();
  }
  ~SwapNodes() { rt->block_on(e2e::delete_worker_topology(*publisher, name)); }

  // The settings besides the request names, with the Solana node's URL.
  std::map<std::string, std::string> env(const std::string& broker) const {
    auto env = base_env();
    env["AMQP_URL"] = broker;
    env["EXTERNAL_RPC_URL"] = solana.url("/");
    env["EVENT_EXCHANGE"] = name + "-events";
    env["EVENT_QUEUE"] = name + "-events";
    env["EXTERNAL_RPC_RETRY_INITIAL_DELAY"] = "1";
    return env;
  }

  void publish_swap(const std::string& address = kAddress) {
    common::PollerMessage m;
    m.transaction_hash = kSig;
    m.type = common::TransactionExecutionRequestType::Swap;
    m.request_account_address = address;
    m.request_account_data = account;
    m.absolute_start_time_ms = 1718000000123;
    auto sent = rt->block_on(publisher->publish_message_confirmed("900", m.to_json()));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
  }

  // Messages in the request queue, ready or not; -1 before it exists.
  int queued() const { return e2e::queued_messages(name + "_900"); }
};

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(WorkerE2eTest, SwapRequestIsCompletedThroughTheQuorixNetwork) {
  auto broker = ostrel_test::broker_url();
  if (!broker) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is unset";
  SwapNodes nodes(*broker);

  Workdir dir;
  // The environment wins over `.env`: its wrong Solana URL is never used.
  dir.dotenv("QUEUE_NAME=" + nodes.name + "\nEXCHANGE_NAME=" + nodes.name + "\nOSTREL_LOG=info\n" +
             "EXTERNAL_RPC_URL=http://127.0.0.1:1/\n");
  e2e::WorkerProcess worker;
  worker.limit_open_files(256);
  ASSERT_TRUE(
      worker.start({"--chain-id", "900", "--quorix-rpc-urls", nodes.quorix.url()}, nodes.env(*broker), dir.cwd));
  ASSERT_TRUE(worker.wait_output("Poller Started")) << worker.out() << worker.err();
  // Hung requests hold a socket each: the worker takes every descriptor it may.
  EXPECT_EQ(open_file_limits(worker.pid()).first, open_file_limits(getpid()).second);
  EXPECT_EQ(worker.lines(" INFO common::poller: solana-poller-service initialized").size(), 1u);

  nodes.publish_swap();
  ASSERT_TRUE(worker.wait_output("Message processed successfully")) << worker.out();
  EXPECT_EQ(nodes.solana.request_count(), 1u);
  auto submitted = nodes.quorix.calls("submitCrossChainCompleteSwap");
  ASSERT_EQ(submitted.size(), 1u);
  std::string id;
  platform::json::write_string(id, "swap-42" + std::string(25, '\0'));
  const std::string user = sdk::write_as_base58(engine_test::decode(nodes.account).as_swap()->user().as_span());
  EXPECT_EQ(platform::json::to_string(submitted[0].params), "[\"900\",\"" + std::string(kSig) + "\"," + id + ",\"" +
                                                                user + "\",\"" + kSolanaUsdc + "\",\"" + nodes.mint +
                                                                "\",\"1000\"]");
  EXPECT_TRUE(worker.lines("ERROR").empty()) << worker.out();
  EXPECT_EQ(worker.err(), "");
  EXPECT_TRUE(ostrel_test::eventually([&] { return nodes.queued() == 0; }));

  // No signal handler: a terminate ends it at once by its default action.
  worker.stop();
  EXPECT_EQ(worker.wait_exit(1s), 128 + SIGTERM);
}

// Reads `fd` until `needle` has gone by or `limit` passes.
bool read_until(int fd, const std::string& needle, std::chrono::milliseconds limit) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(WorkerE2eTest, ClosedStandardOutputDoesNotStopTheWorker) {
  auto broker = ostrel_test::broker_url();
  if (!broker) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is unset";
  SwapNodes nodes(*broker);
  Workdir dir;
  auto env = nodes.env(*broker);
  env["QUEUE_NAME"] = nodes.name;
  env["EXCHANGE_NAME"] = nodes.name;
  env["OSTREL_LOG"] = "info";  // every request writes lines
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({"--chain-id", "900", "--quorix-rpc-urls", nodes.quorix.url()}, env, dir.cwd, true));
  ASSERT_TRUE(read_until(worker.stdout_fd(), "Poller Started", 20s)) << worker.err();

  // The log shipper goes away while requests keep coming.
  nodes.publish_swap();
  ASSERT_TRUE(ostrel_test::eventually([&] { return nodes.quorix.calls("submitCrossChainCompleteSwap").size() == 1; }));
  close(worker.stdout_fd());
  constexpr size_t kRequests = 20;
  for (size_t i = 1; i < kRequests; ++i) nodes.publish_swap();

  EXPECT_TRUE(ostrel_test::eventually(
      [&] { return nodes.quorix.calls("submitCrossChainCompleteSwap").size() == kRequests; }, 30s))
      << nodes.quorix.calls("submitCrossChainCompleteSwap").size();
  EXPECT_TRUE(ostrel_test::eventually([&] { return nodes.queued() == 0; }, 15s));
  EXPECT_FALSE(worker.wait_exit(0ms).has_value()) << "ended with " << *worker.wait_exit(0ms);
  EXPECT_EQ(worker.err(), "");
}

// Slow by nature: the heartbeat's first request goes out a minute after start.
TEST(WorkerE2eTest, UnreachableBrokerIsRetriedEveryFiveSecondsUntilTheHeartbeatEndsTheProcess) {
  test_support::StubHttpServer heartbeat;
  Workdir dir;
  auto env = base_env();
  env["CHAIN_ID"] = "900";
  env["QUEUE_NAME"] = "requests";
  env["QUORIX_RPC_URLS"] = "http://127.0.0.1:1/";
  env["AMQP_URL"] = "amqp://guest:hunter2@127.0.0.1:1/%2f";
  env["BETTERSTACK_HEALTH_URL"] = heartbeat.url("/beat");
  e2e::WorkerProcess worker;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.start({}, env, dir.cwd));

  ASSERT_TRUE(worker.wait_output("ERROR ostrel: Error: ", 2, 15s)) << worker.out() << worker.err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(worker.lines("INFO").size(), 0u);  // the default filter writes ERROR only
  EXPECT_EQ(heartbeat.request_count(), 0u);

  auto status = worker.wait_exit(80s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(heartbeat.request_count(), 1u);  // the answer was 200, the flag was already cleared
  EXPECT_EQ(worker.out().find("hunter2"), std::string::npos);
  EXPECT_EQ(worker.err(), "");
}

}  // namespace
