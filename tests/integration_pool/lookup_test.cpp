// Request-account lookup over several stub Quorix endpoints on loopback: the
// first account wins and the slower requests finish unseen on their own
// connections; the failure texts and log lines follow the answer order.
#include <gtest/gtest.h>

#include <thread>

#include "common/quorix_rpc_pool.hpp"
#include "platform/core/redact.hpp"
#include "pool_support.hpp"
#include "sdk/pubkey.hpp"

namespace {

using namespace pool_test;
using common::QuorixRpcPool;
using platform::runtime::Runtime;

constexpr std::string_view kPoolTarget = "common::quorix_rpc_pool";

class Lookup : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
  LogCapture logs{"common::quorix_rpc_pool=debug"};
  const std::string address = sdk::Pubkey::new_unique().display();

  static QuorixRpcPool pool_of(std::vector<std::string> urls) {
    return QuorixRpcPool::create(std::move(urls), 3, std::chrono::milliseconds(1), "");
  }

  platform::Result<std::optional<std::vector<uint8_t>>> lookup(const QuorixRpcPool& pool) {
    return run(*rt, pool.get_request_data(address));
  }
};

std::vector<uint8_t> deposit_account() {
  std::vector<uint8_t> b(common::request_layout::kDepositLen, 0);
  b[common::request_layout::kDepositChainId] = 0x84;  // 900 little-endian
  b[common::request_layout::kDepositChainId + 1] = 0x03;
  return b;
}

TEST_F(Lookup, FirstAccountWinsAndTheSlowerRequestFinishesOnItsConnection) {
  RpcStub failing, winner, slow;
  failing.on("getAccountInfo", [](const Call&) { return http_status(503); });
  const std::vector<uint8_t> data = deposit_account();
  winner.on("getAccountInfo", [&](const Call& c) { return rpc_result(c, account_result(40, zstd_data(data)), 150ms); });
  std::vector<uint8_t> other(10, 7);
  slow.on("getAccountInfo", [&](const Call& c) {
    return rpc_result(c, account_result(41, zstd_data(other)), c.index == 0 ? 3s : 100ms);
  });

  const auto pool = pool_of({failing.url(), winner.url(), slow.url()});
  const auto start = Clock::now();
  auto r = lookup(pool);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, data);  // base64+zstd decoded to the raw account bytes
  EXPECT_LT(took, 2s) << "the slower endpoint must not hold the answer";

  // The loser's answer is dropped, but its connection is kept for the next
  // lookup rather than aborted. (It is counted just after the caller has
  // been woken.)
  auto until = Clock::now() + 2s;
  while (pool.background_requests(2) == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.background_requests(2), 1u);
  until = Clock::now() + 15s;
  while (pool.background_requests(2) > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.background_requests(2), 0u);
  EXPECT_EQ(slow.server.aborted_count(), 0u);
  auto again = lookup(pool);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(slow.server.connection_count(), 1u);
  EXPECT_EQ(winner.server.connection_count(), 1u);
  // Nothing is logged for a loser's late answer.
  EXPECT_EQ(logs.lines(" WARN ").size(), 2u);  // the 503 of each lookup
  EXPECT_TRUE(logs.lines("DEBUG").empty());

  // The request itself: the key and the config in its wire order.
  auto calls = winner.calls("getAccountInfo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(platform::json::to_string(calls[0].params),
            "[\"" + address +
                "\",{\"encoding\":\"base64+zstd\",\"dataSlice\":null,\"commitment\":\"confirmed\","
                "\"minContextSlot\":null}]");

  auto warns = logs.lines(" WARN ");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("common::quorix_rpc_pool: RPC request failed account=" + address +
                          " rpc_url=" + failing.url() + " error=AccountNotFound: pubkey=" + address + ": "),
            std::string::npos)
      << warns[0];
}

TEST_F(Lookup, NotFoundAndFailedEndpointsGiveThePartialFailureInAnswerOrder) {
  RpcStub late_error, empty;
  late_error.on("getAccountInfo", [](const Call&) { return http_status(503, 200ms); });
  empty.on("getAccountInfo", [](const Call& c) { return rpc_result(c, account_result(7, "null")); });

  // Configured error first, but it answers last.
  auto r = lookup(pool_of({late_error.url(), empty.url()}));
  ASSERT_FALSE(r);
  const std::string msg = r.error().display();
  const std::string prefix = "Partial RPC failure for account " + address + " (1/2 not-found: [" + empty.url() +
                             " (slot 7)], 1/2 errored: [" + late_error.url() + ": AccountNotFound: pubkey=" + address +
                             ": ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  EXPECT_NE(msg.find("503"), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), "])");

  auto lines = logs.messages(kPoolTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Account not found on RPC account=" + address + " rpc_url=" + empty.url() + " slot=7");
  EXPECT_EQ(lines[1].rfind("RPC request failed account=" + address + " rpc_url=" + late_error.url(), 0), 0u)
      << lines[1];
}

TEST_F(Lookup, EveryEndpointFailingListsTheFailuresInTheOrderTheyCame) {
  RpcStub slow_fail, fast_fail;
  slow_fail.on("getAccountInfo", [](const Call& c) { return rpc_error(c, -32005, "Node is behind", 200ms); });
  fast_fail.on("getAccountInfo", [](const Call& c) { return rpc_error(c, -32602, "Invalid params"); });

  auto r = lookup(pool_of({slow_fail.url(), fast_fail.url()}));
  ASSERT_FALSE(r);
  const std::string msg = r.error().display();
  const std::string head = "All RPCs errored for account " + address + " (2/2 errored: [";
  ASSERT_EQ(msg.substr(0, head.size()), head) << msg;
  const auto first = msg.find(fast_fail.url() + ": AccountNotFound: pubkey=" + address + ": ");
  const auto second = msg.find(", " + slow_fail.url() + ": AccountNotFound: pubkey=" + address + ": ");
  EXPECT_EQ(first, head.size()) << msg;
  EXPECT_NE(second, std::string::npos) << msg;
  EXPECT_NE(msg.find("Invalid params"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Node is behind"), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), "])");
  EXPECT_EQ(logs.lines(" WARN ").size(), 2u);
}

TEST_F(Lookup, NoEndpointHasTheAccountIsAbsentWithOneDebugLineEach) {
  RpcStub a, b, c;
  a.on("getAccountInfo", [](const Call& call) { return rpc_result(call, account_result(10, "null")); });
  b.on("getAccountInfo", [](const Call& call) { return rpc_result(call, account_result(11, "null"), 60ms); });
  c.on("getAccountInfo", [](const Call& call) { return rpc_result(call, account_result(12, "null"), 120ms); });

  const auto pool = pool_of({a.url(), b.url(), c.url()});
  auto r = lookup(pool);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->has_value());
  auto lines = logs.messages(kPoolTarget, "DEBUG");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("slot=10"), std::string::npos);
  EXPECT_NE(lines[1].find("slot=11"), std::string::npos);
  EXPECT_NE(lines[2].find("slot=12"), std::string::npos);

  // The consume loop's view of the same outcome.
  auto data = run(*rt, common::get_request_data_from_quorix(pool, address));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(), "Account " + address + " not found on any RPC endpoint");
}

TEST_F(Lookup, DataThatDoesNotDecodeCountsAsNotFound) {
  RpcStub broken, failing;
  broken.on("getAccountInfo",
            [](const Call& c) { return rpc_result(c, account_result(9, "[\"!!not base64!!\",\"base64+zstd\"]")); });
  failing.on("getAccountInfo", [](const Call&) { return http_status(502, 100ms); });

  auto r = lookup(pool_of({broken.url(), failing.url()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("Partial RPC failure for account " + address + " (1/2 not-found: [" +
                                          broken.url() + " (slot 9)], 1/2 errored: [",
                                      0),
            0u)
      << r.error().display();
}

TEST_F(Lookup, AnInvalidAddressSendsNothing) {
  RpcStub stub;
  stub.on("getAccountInfo", [](const Call& c) { return rpc_result(c, account_result(1, "null")); });
  const auto pool = pool_of({stub.url()});
  const struct {
    std::string address;
    std::string reason;
  } cases[] = {
      {std::string(45, '1'), "String is the wrong size"},
      {"0" + std::string(43, '1'), "Invalid Base58 string"},
      {"", "String is the wrong size"},
  };
  for (const auto& c : cases) {
    auto r = run(*rt, pool.get_request_data(c.address));
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().display(), "Invalid pubkey '" + c.address + "': " + c.reason);
  }
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(Lookup, APoolWithoutEndpointsFindsNothing) {
  const auto pool = pool_of({});
  auto r = lookup(pool);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto data = run(*rt, common::get_request_data_from_quorix(pool, address));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(), "Account " + address + " not found on any RPC endpoint");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Lookup, TheEngineLookupDecodesTheAccountOrReportsItsFault) {
  RpcStub deposit, short_swap;
  const std::vector<uint8_t> data = deposit_account();
  deposit.on("getAccountInfo", [&](const Call& c) { return rpc_result(c, account_result(3, zstd_data(data))); });
  std::vector<uint8_t> bad(100, 0);
  bad[0] = 1;  // a swap request needs 592 bytes
  short_swap.on("getAccountInfo", [&](const Call& c) { return rpc_result(c, account_result(3, zstd_data(bad))); });

  auto ok = run(*rt, common::get_request_data_from_quorix(pool_of({deposit.url()}), address));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->kind(), common::RequestData::Kind::Deposit);
  EXPECT_EQ(ok->chain_id(), 900u);

  auto refused = run(*rt, common::get_request_data_from_quorix(pool_of({short_swap.url()}), address));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "InvalidAccountData");
}

TEST_F(Lookup, SecretsInEndpointUrlsStayOutOfLogsAndErrors) {
  RpcStub stub;
  stub.on("getAccountInfo", [](const Call&) { return http_status(500); });
  const std::string url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(stub.server.port()) + "/rpc?api-key=SECRETKEY";
  auto r = lookup(pool_of({url}));
  ASSERT_FALSE(r);
  const std::string msg = r.error().display();
  EXPECT_EQ(msg.find("SECRETKEY"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_NE(msg.find(platform::redact_url(url)), std::string::npos) << msg;
  ASSERT_EQ(logs.lines().size(), 1u);
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.find("SECRETKEY"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

}  // namespace
