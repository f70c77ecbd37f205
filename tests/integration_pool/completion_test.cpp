// Cross-chain completion submission against stub Quorix endpoints: an
// attempt ends at the first acceptance, or once every endpoint has failed;
// the failures are logged in configuration order either way.
#include <gtest/gtest.h>

#include <thread>

#include "common/quorix_rpc_pool.hpp"
#include "pool_support.hpp"
#include "rpc_client/rpc_client.hpp"
#include "sdk/pubkey.hpp"
#include "support/sanitized.hpp"

namespace {

using namespace pool_test;
using common::CompleteData;
using common::QuorixRpcPool;
using cross_chain_primitives::ChainId;
using platform::runtime::Runtime;

constexpr std::string_view kPoolTarget = "common::quorix_rpc_pool";

std::string verdict(std::string_view name) {
  return "{\"context\":{\"slot\":77,\"apiVersion\":\"2.1.6\"},\"value\":\"" + std::string(name) + "\"}";
}

common::CompleteClaim claim(std::string hash = "0xfeedbeef") {
  return {ChainId::Base, std::move(hash), sdk::Pubkey::new_unique()};
}

class Completion : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 4, .blocking_threads = 2}).value();
  LogCapture logs{"common::quorix_rpc_pool=debug"};

  platform::Status submit(std::vector<std::string> urls, uint32_t retries, std::chrono::milliseconds delay,
                          CompleteData record) {
    auto pool = QuorixRpcPool::create(std::move(urls), retries, delay, "");
    return run(*rt, pool.complete_request(std::move(record)));
  }

  // The pool's lines once there are `n` of them: after an acceptance the
  // other calls log when they end, which may be after the call returned.
  std::vector<std::string> wait_for_lines(std::size_t n) {
    const auto until = Clock::now() + 15s;
    while (logs.messages(kPoolTarget).size() < n && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return logs.messages(kPoolTarget);
  }
};

TEST_F(Completion, OneSubmittedAnswerIsEnoughAndLaterAnswersAreIgnored) {
  RpcStub refused, accepted, broken;
  refused.on("submitCrossChainClaim", [](const Call& c) { return rpc_result(c, verdict("ValidationFailed")); });
  // Late enough for the other two to have been called (later under a sanitizer).
  accepted.on("submitCrossChainClaim",
              [](const Call& c) { return rpc_result(c, verdict("Submitted"), ostrel_test::scaled(50ms)); });
  broken.on("submitCrossChainClaim", [](const Call&) {
    StubAnswer a;
    a.hang_up = true;
    return a;
  });

  auto st = submit({refused.url(), accepted.url(), broken.url()}, 3, 1s, claim());
  ASSERT_TRUE(st) << st.error().display();
  for (auto* s : {&refused, &accepted, &broken}) EXPECT_EQ(s->calls().size(), 1u);
  EXPECT_EQ(wait_for_lines(1),
            std::vector<std::string>{"RPC submission on: [" + refused.url() +
                                     "] failed: ValidationFailed for tx_request hash: \"0xfeedbeef\""});
}

TEST_F(Completion, OneAcceptanceReturnsAtOnceAndAHungEndpointIsLoggedWhenItGivesUp) {
  RpcStub hung, accepted;
  hung.on("submitCrossChainClaim", [](const Call& c) { return rpc_result(c, verdict("Submitted"), 60s); });
  accepted.on("submitCrossChainClaim", [](const Call& c) { return rpc_result(c, verdict("Submitted"), 50ms); });

  const auto start = Clock::now();
  platform::Status st;
  {
    // Clients that give up after three seconds, so that the test sees the hung
    // call end; the pool itself is gone before it does.
    QuorixRpcPool::Clients clients;
    for (const auto& url : {hung.url(), accepted.url()}) {
      clients.push_back(
          std::make_shared<const rpc_client::RpcClient>(rpc_client::RpcClient::new_with_timeout_and_commitment(
              url, 3s, rpc_client_api::CommitmentConfig::confirmed())));
    }
    QuorixRpcPool pool(std::move(clients), {hung.url(), accepted.url()}, 3, 10s, "");
    st = run(*rt, pool.complete_request(claim()));
  }
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_LT(Clock::now() - start, 2500ms) << "the hung endpoint must not hold the result";
  EXPECT_TRUE(logs.lines().empty());

  // The hung call still ends with its line, as if it had been waited for.
  auto lines = wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "RPC submission on: [" + hung.url() + "] failed: Error { request: Some(";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" for tx_request hash: \"0xfeedbeef\"")) << lines[0];
  EXPECT_EQ(hung.calls().size(), 1u);
  EXPECT_EQ(accepted.calls().size(), 1u);
}

TEST_F(Completion, DuplicateEverywhereFailsAfterEveryAttemptAndPause) {
  RpcStub a, b;
  for (auto* s : {&a, &b}) {
    s->on("submitCrossChainClaim", [](const Call& c) { return rpc_result(c, verdict("Duplicate")); });
  }
  const auto start = Clock::now();
  auto st = submit({a.url(), b.url()}, 3, 80ms, claim("tx\"1\\"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "All RPC endpoints failed to submit the request for tx_request hash: \"tx\\\"1\\\\\"");
  EXPECT_GE(took, 240ms) << "a pause follows each of the three attempts, the last one too";

  auto lines = logs.messages(kPoolTarget);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "RPC submission on: [" + (i % 2 == 0 ? a.url() : b.url()) +
                            "] failed: Duplicate for tx_request hash: \"tx\\\"1\\\\\"");
  }
  auto calls = a.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[1].at - calls[0].at, 80ms);
  EXPECT_GE(calls[2].at - calls[1].at, 80ms);
}

TEST_F(Completion, ATransportErrorIsLoggedInDebugFormAndTheNextAttemptCanSucceed) {
  RpcStub flaky, backup;
  flaky.on("submitCrossChainCompleteWithdrawal",
           [](const Call& c) { return c.index == 0 ? http_status(503) : rpc_result(c, verdict("Submitted")); });
  backup.on("submitCrossChainCompleteWithdrawal", [](const Call& c) { return rpc_result(c, verdict("CantProcess")); });

  const common::CompleteWithdrawal w{ChainId::Arbitrum, "0xabc", sdk::Pubkey::new_unique(), "req-7", "0xmint"};
  auto st = submit({flaky.url(), backup.url()}, 3, 1ms, w);
  ASSERT_TRUE(st) << st.error().display();

  auto lines = logs.messages(kPoolTarget);
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = "RPC submission on: [" + flaky.url() + "] failed: Error { request: Some(";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_NE(lines[0].find("503"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" for tx_request hash: \"0xabc\"")) << lines[0];
  EXPECT_EQ(lines[1], "RPC submission on: [" + backup.url() + "] failed: CantProcess for tx_request hash: \"0xabc\"");
  EXPECT_EQ(flaky.calls().size(), 2u);
  // Its second call may go out after the acceptance has settled the attempt.
  EXPECT_TRUE(backup.wait_for_calls(2));
  EXPECT_EQ(backup.calls().size(), 2u);
}

TEST_F(Completion, EachRecordKindCallsItsMethodWithItsFieldsInOrder) {
  const sdk::Pubkey user = sdk::Pubkey::new_unique();
  const common::CompleteSwap swap{
      ChainId::Solana, "sig1", "swap-9", user, "in-mint", "out-mint", cross_chain_primitives::U256::from_halves(0, 1)};
  const common::CompleteWithdrawal withdrawal{ChainId::Sui, "sig2", user, "wd-3", "origin"};
  const common::CompleteClaim claimed{ChainId::Arbitrum, "sig3", user};
  const std::string u = user.display();
  const struct {
    CompleteData record;
    std::string method;
    std::string params;
  } cases[] = {
      {swap, "submitCrossChainCompleteSwap",
       "[\"900\",\"sig1\",\"swap-9\",\"" + u +
           "\",\"in-mint\",\"out-mint\",\"340282366920938463463374607431768211456\"]"},
      {withdrawal, "submitCrossChainCompleteWithdrawal", "[\"101\",\"sig2\",\"" + u + "\",\"wd-3\",\"origin\"]"},
      {claimed, "submitCrossChainClaim", "[\"42161\",\"sig3\",\"" + u + "\"]"},
  };
  for (const auto& c : cases) {
    RpcStub stub;
    stub.on(c.method, [](const Call& call) { return rpc_result(call, verdict("Submitted")); });
    auto st = submit({stub.url()}, 1, 1ms, c.record);
    ASSERT_TRUE(st) << c.method << ": " << st.error().display();
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u) << c.method;
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(platform::json::to_string(calls[0].params), c.params) << c.method;
  }
}

TEST_F(Completion, ZeroRetriesSendsNothing) {
  RpcStub stub;
  const auto start = Clock::now();
  auto st = submit({stub.url()}, 0, 5s, claim());
  ASSERT_FALSE(st);
  EXPECT_LT(Clock::now() - start, 1s) << "no pause without an attempt";
  EXPECT_EQ(st.error().display(), "All RPC endpoints failed to submit the request for tx_request hash: \"0xfeedbeef\"");
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(Completion, ASweepRecordIsRefusedWithNothingSent) {
  RpcStub stub;
  auto st = submit({stub.url()}, 3, 1ms, common::CompleteSweep{ChainId::Solana, "h", sdk::Pubkey::new_unique()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "Sweeps must be sent as signed transactions, not cross-chain submissions");
  EXPECT_EQ(stub.server.request_count(), 0u);
}

TEST_F(Completion, EndpointUrlsAreRedactedInWarnLines) {
  RpcStub stub;
  stub.on("submitCrossChainClaim", [](const Call& c) { return rpc_result(c, verdict("InternalError")); });
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.server.port()) + "/v1?token=SECRETTOKEN";
  auto st = submit({url}, 1, 1ms, claim());
  ASSERT_FALSE(st);
  auto lines = logs.messages(kPoolTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "RPC submission on: [http://127.0.0.1:" + std::to_string(stub.server.port()) +
                          "/...] failed: InternalError for tx_request hash: \"0xfeedbeef\"");
}

}  // namespace
