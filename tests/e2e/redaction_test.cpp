// The real `ostrel` binary with a secret in every URL it is given: the broker
// user and password, API keys in the paths and queries of the Quorix RPC
// endpoints, the external chain's node, the relayer and the heartbeat. One
// request completes (after failures on each peer), one fails and is requeued
// until its retries run out. Nothing the worker writes (standard output and
// error, at the most verbose level) and no event it publishes may hold a
// secret; a relayer answer that tries to forge a log line stays inside its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
using platform::runtime::Task;
using test_support::StubAnswer;
using test_support::StubRequest;
namespace fs = std::filesystem;

constexpr const char* kGood = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
constexpr const char* kGoodSig =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
const std::string kBad = svm_test::key_text(0x33);
const std::string kBadSig = platform::codecs::base58_encode(std::vector<uint8_t>(64, 0x22));

// The secrets, each a text that appears nowhere else.
const std::vector<std::string>& secrets() {
  static const std::vector<std::string> all = {"brokerUserS3cret",   "brokerPassS3cret", "quorixKeyS3cret",
                                               "quorixTokenS3cret",  "solanaKeyS3cret",  "solanaQueryS3cret",
                                               "relayerTokenS3cret", "beatTokenS3cret"};
  return all;
}

std::string transaction_answer(const StubRequest& r, const std::string& mint, const std::string& err) {
  using svm_test::balance_json;
  const std::string vault = ostrel::liquidity_vault().display();
  std::string meta = svm_test::meta_json(err, svm_test::json_list({balance_json(3, mint, vault, "250")}),
                                         svm_test::json_list({balance_json(3, mint, vault, "1250")}));
  auto req = platform::json::parse(r.body);
  std::string id = "1";
  if (req && req->find("id")) id = platform::json::to_string(*req->find("id"));
  return "{\"jsonrpc\":\"2.0\",\"result\":" +
         svm_test::transaction_result("[\"" + svm_test::wire_base64(true) + "\",\"base64\"]", meta) + ",\"id\":" + id +
         "}";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(WorkerRedactionE2eTest, NoSecretOfAnyUrlReachesOutputOrEvents) {
  auto broker = ostrel_test::broker_url();
  if (!broker) GTEST_SKIP() << "OSTREL_TEST_AMQP_URL is unset";
  const std::string name = ostrel_test::unique_name("redaction");
  const std::string mint = svm_test::key_text(0x6B);
  const auto& s = secrets();

  // A broker user of this test's own, with a secret name and password.
  const std::string user = s[0] + name, password = s[1];
  ASSERT_EQ(ostrel_test::rabbitmqctl({"add_user", user, password}).status, 0);
  struct UserGuard {
    std::string user;
    ~UserGuard() { ostrel_test::rabbitmqctl({"delete_user", user}); }
  } user_guard{user};
  ASSERT_EQ(ostrel_test::rabbitmqctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}).status, 0);
  const std::string host_part = broker->substr(broker->rfind('@') + 1);  // 127.0.0.1:port/%2f
  const std::string secret_broker = "amqp://" + user + ":" + password + "@" + host_part;

  auto account = engine_test::account(common::RequestData::Kind::Swap, 0, 900);
  engine_test::put_text(account, common::request_layout::kRequestId, "swap-7");
  engine_test::put_text(account, common::request_layout::kSwapTokenMint, mint);
  account[common::request_layout::kSwapTokenIsOutput] = 1;

  // Quorix: the first endpoint has the good account (a little late) and
  // errs for the other; the second is down.
  pool_test::RpcStub quorix_a, quorix_b;
  quorix_a.on("getAccountInfo", [&](const pool_test::Call& c) {
    if (c.params.is_array() && !c.params.as_array().empty() && c.params.as_array()[0] == platform::json::Value(kGood))
      return pool_test::rpc_result(c, pool_test::account_result(9, pool_test::zstd_data(account)), 200ms);
    return pool_test::rpc_error(c, -32005, "Node is behind");
  });
  quorix_b.on("getAccountInfo", [](const pool_test::Call&) { return pool_test::http_status(503); });

  // The external node: one failure before the good transaction; the bad one
  // failed on its chain.
  test_support::StubHttpServer solana;
  std::atomic<int> good_calls{0};
  solana.set_handler([&](const StubRequest& r) {
    if (r.body.find(kBadSig) != std::string::npos)
      return StubAnswer::json(transaction_answer(r, mint, "\"AccountInUse\""));
    if (good_calls++ == 0) return StubAnswer{.status = 503, .body = "busy"};
    return StubAnswer::json(transaction_answer(r, mint, "null"));
  });

  // The relayer: hangs up, then answers 500 with a body that tries to forge
  // a line and colour the terminal, then accepts.
  test_support::StubHttpServer relayer, heartbeat;
  relayer.push_answer({.hang_up = true});
  relayer.push_answer({.status = 500,
                       .body = "denied\n2026-01-01T00:00:00.000000Z  INFO common::poller: Message processed "
                               "successfully forged\x1b[31m\r\x1b]0;title\x07"});
  relayer.push_answer(StubAnswer::json("{\"ok\":true}"));

  const std::string quorix_urls = quorix_a.server.url("/v2/" + s[2]) + "," + quorix_b.server.url("/" + s[3] + "/");
  const e2e::ScratchDir dir(fs::temp_directory_path() / ostrel_test::unique_name("ostrel-redaction"));
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"OSTREL_LOG", "trace"},
      {"CHAIN_ID", "900"},
      {"AMQP_URL", secret_broker},
      {"QUEUE_NAME", name},
      {"EXCHANGE_NAME", name},
      {"EVENT_EXCHANGE", name + "-events"},
      {"EVENT_QUEUE", name + "-events"},
      {"QUORIX_RPC_URLS", quorix_urls},
      {"EXTERNAL_RPC_URL", solana.url("/v2/" + s[4] + "?api-key=" + s[5])},
      {"EXTERNAL_RPC_RETRY_INITIAL_DELAY", "1"},
      {"RELAYER_API_URL", relayer.url("/" + s[6])},
      {"BETTERSTACK_HEALTH_URL", heartbeat.url("/" + s[7])},
      {"FETCH_TX_MAX_RETRY_COUNT", "0"},
  };
  e2e::WorkerProcess worker;
  ASSERT_TRUE(worker.start({}, env, dir.dir));
  // Bounds are wide: on a loaded machine each step of the run can be slow.
  ASSERT_TRUE(worker.wait_output("Poller Started", 1, 60s)) << worker.out() << worker.err();

  auto rt = platform::runtime::Runtime::create({.worker_threads = 2}).value();
  auto publisher = common::AmqpConnection::create(rt->executor(), *broker, name, std::nullopt).value();
  // The worker declares its event queue but binds nothing to its fanout
  // exchange: the test binds the queue to see every event.
  auto events_side =
      common::AmqpConnection::create(rt->executor(), *broker, name + "-events", name + "-events").value();
  auto bound = rt->block_on([](common::AmqpConnection c) -> Task<platform::Status> {
    const common::AmqpFieldTable none;
    const std::string no_key;
    co_return co_await c.bind_queue(no_key, none);
  }(events_side));
  ASSERT_TRUE(bound.ok()) << bound.error().debug();
  for (auto [address, sig] : {std::pair<std::string, std::string>{kGood, kGoodSig}, {kBad, kBadSig}}) {
    common::PollerMessage m;
    m.transaction_hash = sig;
    m.type = common::TransactionExecutionRequestType::Swap;
    m.request_account_address = address;
    m.request_account_data = account;
    m.absolute_start_time_ms = 1718000000123;
    auto sent = rt->block_on(publisher.publish_message_confirmed("900", m.to_json()));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
  }
  // The relayer's forged text holds the same words: only a line that ends
  // with them is the worker's own.
  auto processed = [&] {
    const std::string done = " INFO common::poller: Message processed successfully";
    size_t n = 0;
    for (const auto& line : lines_of(worker.out()))
      if (line.size() >= done.size() && line.compare(line.size() - done.size(), done.size(), done) == 0) ++n;
    return n;
  };
  EXPECT_TRUE(ostrel_test::eventually([&] { return processed() == 1; }, 60s)) << worker.out();
  EXPECT_TRUE(worker.wait_output("Message retry count exceeded", 1, 60s)) << worker.out();
  EXPECT_EQ(relayer.request_count(), 3u);

  // Every event published so far: the queue the worker bound to its
  // exchange holds them. Wait until their count settles, then take them all.
  auto queued = [&] {
    for (auto& row : ostrel_test::rabbitmqctl_rows({"list_queues", "name", "messages"}))
      if (row.size() == 2 && row[0] == name + "-events") return std::stoul(row[1]);
    return 0ul;
  };
  size_t count = 0;
  EXPECT_TRUE(ostrel_test::eventually(
      [&] {
        const size_t now = queued();
        const bool settled = now > 0 && now == count;
        count = now;
        if (!settled) std::this_thread::sleep_for(500ms);
        return settled;
      },
      60s));
  std::vector<std::string> events;
  rt->block_on([](common::AmqpConnection c, size_t n, std::vector<std::string>& got) -> Task<void> {
    auto consumer = co_await c.get_consumer(1000);
    if (!consumer) co_return;
    while (got.size() < n) {
      auto d = co_await consumer->next();
      if (!d) co_return;
      got.push_back(d->body);
      (void)co_await d->ack();
    }
  }(events_side, count, events));
  worker.stop();

  const std::string out = worker.out(), err = worker.err();
  // The failures on every peer did reach the output and the events, with
  // each endpoint shown by its host and port only.
  for (const auto* stub : {&quorix_a.server, &quorix_b.server, &solana, &relayer})
    EXPECT_THAT(out, ::testing::HasSubstr("127.0.0.1:" + std::to_string(stub->port()) + "/..."));
  ASSERT_FALSE(events.empty());
  std::string all_events;
  for (const auto& e : events) all_events += e + "\n";
  EXPECT_THAT(all_events, ::testing::HasSubstr("127.0.0.1:" + std::to_string(quorix_a.server.port()) + "/..."));

  for (const auto& secret : s) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in standard output:\n" << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in standard error:\n" << err;
    EXPECT_EQ(all_events.find(secret), std::string::npos) << secret << " in events:\n" << all_events;
  }
  EXPECT_EQ(err, "");

  // The relayer's body stays in its WARN line, escaped, with no terminal
  // control left in it; only the worker's own line says it succeeded.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  for (const auto& line : lines_of(out))
    EXPECT_EQ(line.rfind("2026-01-01T00:00:00.000000Z", 0), std::string::npos) << line;
  EXPECT_EQ(processed(), 1u);
  EXPECT_THAT(out,
              ::testing::HasSubstr("Relayer API returned error status 500 Internal Server Error: denied\\n2026-01-01"
                                   "T00:00:00.000000Z  INFO common::poller: Message processed successfully "
                                   "forged\\u{1b}[31m\\r\\u{1b}]0;title\\u{7} for tx "));

  rt->block_on(e2e::delete_worker_topology(publisher, name));
}

}  // namespace
