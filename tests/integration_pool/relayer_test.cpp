// RelayerHelper against a stub relayer on loopback.
#include <gtest/gtest.h>

#include "common/helpers/relayer_helper.hpp"
#include "pool_support.hpp"
#include "sdk/pubkey.hpp"

namespace {

using namespace pool_test;
using common::CompleteData;
using common::RelayerHelper;
using common::TraceContext;
using cross_chain_primitives::ChainId;
using platform::runtime::Runtime;
using test_support::StubRequest;

// The same target is named in the fixture's log filter, so the lists compared below hold the
// helper's lines from info level up and nothing from other targets.
constexpr std::string_view kTarget = "common::helpers::relayer_helper";

// Base58 "11111111111111111111111111111112": the key 0...01.
const sdk::Pubkey kUser = [] {
  // Base58 writes each leading zero byte as '1' and the value 1 as '2', so these 32 bytes become
  // 31 ones and a final 2, the text the expected request bodies contain.
  std::array<uint8_t, 32> b{};
  b[31] = 1;
  return sdk::Pubkey(b);
}();

// One fixed swap shared by several tests. Its hash "5xSig" is what log lines and errors must end
// with, and its amount must come out in the body as a quoted decimal string.
common::CompleteSwap swap() {
  return {ChainId::Solana, "5xSig", "swap-42", kUser, "InMint", "OutMint", cross_chain_primitives::U256(123456789)};
}

class Relayer : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the stub server and the log capture are gone before
  // the runtime stops.
  std::unique_ptr<Runtime> rt = Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value();
  LogCapture logs{"common::helpers::relayer_helper=info"};
  StubHttpServer relayer;

  // Blocks until the request has ended, retries included. The helper is taken by value, so it
  // lives in this frame for the whole call even when a test passes a braced temporary of URL,
  // pause and number of attempts.
  platform::Status complete(RelayerHelper helper, CompleteData record, std::optional<TraceContext> trace) {
    return run(*rt, helper.complete_request(std::move(record), std::move(trace)));
  }
};

TEST_F(Relayer, PostsTheExactBodyWithTheTraceContextToTheTrimmedUrl) {
  relayer.push_answer(StubAnswer::json("{\"ok\":true}"));
  const TraceContext trace{"9xQeswap", std::nullopt, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", 1718000000123};
  // Both trailing slashes of "/api//" must go before the endpoint name is added, giving
  // "/api/complete-swap". Three attempts are allowed, yet one request is expected, because the
  // first success ends the loop.
  auto st = complete({relayer.url("/api//"), 1ms, 3}, swap(), trace);
  ASSERT_TRUE(st) << st.error().display();

  auto reqs = relayer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/complete-swap");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The body is compared as text, so key order and quoting count: the chain id is a bare number,
  // the amount a string. The trace field given as nullopt has no key here at all, rather than a
  // null.
  EXPECT_EQ(reqs[0].body,
            "{\"chainId\":900,\"transactionHash\":\"5xSig\",\"swapRequestId\":\"swap-42\","
            "\"user\":\"11111111111111111111111111111112\",\"inputMint\":\"InMint\",\"outputMint\":\"OutMint\","
            "\"outputAmount\":\"123456789\",\"spanId\":\"9xQeswap\","
            "\"requestAccountAddress\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
            "\"startTime\":1718000000123}");
  // Comparing the whole list also proves that no warning was logged on the way.
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"Successfully completed swap via relayer API: tx 5xSig"});
}

TEST_F(Relayer, ErrorStatusesAreRetriedUntilOneSucceeds) {
  // Queued answers are served in order, so the attempts see 500, 500 and then 201. The last one
  // shows that success does not require exactly 200.
  relayer.push_answer(StubAnswer::json("{\"error\":\"busy\"}", 500));
  relayer.push_answer(StubAnswer::json("{\"error\":\"still busy\"}", 500));
  relayer.push_answer(StubAnswer::json("{}", 201));
  const common::CompleteClaim claim{ChainId::Base, "0xclaim", kUser};

  const auto start = Clock::now();
  auto st = complete({relayer.url(), 60ms, 3}, claim, std::nullopt);
  ASSERT_TRUE(st) << st.error().display();
  // Two failures with a 60 ms pause after each take at least 120 ms. Only the lower bound is
  // checked, since a busy machine may take longer.
  EXPECT_GE(Clock::now() - start, 120ms) << "a pause after each failed attempt";
  EXPECT_EQ(relayer.request_count(), 3u);
  // Each failed attempt logs the status, the answer's body and the hash, which is why the two
  // bodies differ: the order of the lines can be told apart.
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{
                                        "Relayer API returned error status 500 Internal Server Error: "
                                        "{\"error\":\"busy\"} for tx 0xclaim",
                                        "Relayer API returned error status 500 Internal Server Error: "
                                        "{\"error\":\"still busy\"} for tx 0xclaim",
                                        "Successfully completed claim via relayer API: tx 0xclaim",
                                    }));
  // Without a trace context a claim still names its own request account.
  EXPECT_EQ(relayer.requests()[0].body,
            "{\"chainId\":8453,\"transactionHash\":\"0xclaim\","
            "\"requestAccountAddress\":\"11111111111111111111111111111112\"}");
}

TEST_F(Relayer, EveryAttemptFailingEndsWithTheCountAndTheTx) {
  const common::CompleteWithdrawal w{ChainId::Arbitrum, "0xw", kUser, "wd-1", "0xorigin"};
  // A handler answers every request, unlike the queue, so the number of requests depends on the
  // helper alone.
  relayer.set_handler([](const StubRequest&) { return StubAnswer::json("nope", 404); });
  auto st = complete({relayer.url(), 1ms, 2}, w, std::nullopt);
  ASSERT_FALSE(st);
  // The "2 retries" in this text is the total number of attempts: the stub sees two requests, not
  // one plus two.
  EXPECT_EQ(st.error().display(), "Failed to complete withdrawal via relayer API after 2 retries for tx 0xw");
  EXPECT_EQ(relayer.request_count(), 2u) << "a 4xx answer is retried like any other";
  EXPECT_EQ(relayer.requests()[0].target, "/complete-withdrawal");
}

TEST_F(Relayer, ARelayerThatNeverAnswersTimesOut) {
  relayer.set_handler([](const StubRequest&) {
    StubAnswer a = StubAnswer::json("{}");
    // Far beyond both the 200 ms timeout and the 5 s bound below, so the test can pass only if the
    // client gives up by itself.
    a.delay = 20s;
    return a;
  });
  RelayerHelper helper{relayer.url(), 1ms, 2};
  // The limit holds for each attempt, not for the call as a whole: two attempts of 200 ms and the
  // 1 ms pauses end after roughly 0.4 s, and each attempt logs its own warning.
  helper.request_timeout = 200ms;
  const auto start = Clock::now();
  auto st = complete(helper, swap(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(st.error().display(), "Failed to complete swap via relayer API after 2 retries for tx 5xSig");
  auto warns = logs.messages(kTarget);
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    // Only the start and the end are fixed. The stub's URL and the cause of the failure stand
    // between them and are left open.
    EXPECT_EQ(w.rfind("Failed to submit swap to relayer API: error sending request for url (", 0), 0u) << w;
    EXPECT_TRUE(w.ends_with(" for tx 5xSig")) << w;
  }
  // A timed-out attempt must also drop its connection. The stub notices that on its own time, so
  // the test waits up to 3 s for both.
  EXPECT_TRUE(relayer.wait_for_aborts(2, 3s));
  EXPECT_EQ(RelayerHelper{}.request_timeout, std::chrono::seconds(30)) << "the default bound";
}

TEST_F(Relayer, SweepsAndZeroRetriesSendNothing) {
  // The refusal depends on the kind of record alone; the three allowed attempts are not used.
  auto sweep = complete({relayer.url(), 1ms, 3}, common::CompleteSweep{ChainId::Solana, "s", kUser}, std::nullopt);
  ASSERT_FALSE(sweep);
  EXPECT_EQ(sweep.error().display(), "Sweeps must use RPC, not relayer API");

  // With no attempts allowed the call ends in the usual final error with a count of 0, instead of
  // reporting a success that never happened.
  auto none = complete({relayer.url(), 5s, 0}, swap(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Failed to complete swap via relayer API after 0 retries for tx 5xSig");
  // The count covers both calls above, so neither the refused sweep nor the swap without attempts
  // reached the stub.
  EXPECT_EQ(relayer.request_count(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

// The status line decides: a 2xx is success even when its body stalls, is cut
// short or is far too large, and the accepted POST is never sent again.
TEST_F(Relayer, A2xxStatusLineIsSuccessWhateverTheBodyDoes) {
  StubAnswer stalled = StubAnswer::json("{\"ok\":true}");
  // The status line arrives but the body is held back for 20 s. A helper that waited for the body
  // would miss the 5 s bound in the loop.
  stalled.body_delay = 20s;
  StubAnswer cut = StubAnswer::json(std::string(4000, 'c'), 202);
  cut.cut_body = true;
  StubAnswer huge = StubAnswer::json(std::string(std::size_t{1} << 20, 'h'));
  // A body of 1 MiB repeated 64 times makes 64 MiB, far more than there is reason to read after a
  // success.
  huge.repeat = 64;
  // Each answer is queued alone and its call may make three attempts. The total of three requests
  // after the loop therefore proves that no accepted POST was repeated.
  for (const StubAnswer& a : {stalled, cut, huge}) {
    relayer.push_answer(a);
    const auto start = Clock::now();
    auto st = complete({relayer.url(), 1ms, 3}, swap(), std::nullopt);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_EQ(relayer.request_count(), 3u);
  EXPECT_EQ(logs.messages(kTarget),
            std::vector<std::string>(3, "Successfully completed swap via relayer API: tx 5xSig"));
}

// An error status's body is read for the WARN line only up to a small bound;
// beyond it the attempt fails as a transport failure that says so.
TEST_F(Relayer, AnOversizedErrorBodyIsATransportFailure) {
  StubAnswer huge = StubAnswer::json(std::string(std::size_t{1} << 20, 'e'), 500);
  // The 64 MiB of error text are far over the 65536 bytes that the helper reads for its warning.
  huge.repeat = 64;
  relayer.push_answer(huge);
  relayer.push_answer(StubAnswer::json("{}", 200));
  auto st = complete({relayer.url(), 1ms, 2}, swap(), std::nullopt);
  ASSERT_TRUE(st) << st.error().display();
  auto lines = logs.messages(kTarget);
  // One line for the failed attempt and one for the success: an oversized error body uses up an
  // attempt but does not end the call.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Failed to submit swap to relayer API: error sending request for url (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("response body exceeds the limit of 65536 bytes"), std::string::npos) << lines[0];
}

// The endpoint path joins the base URL's path; a query (an API key) stays
// after it, and URLs without one are joined as before.
TEST_F(Relayer, ABaseUrlWithAQueryKeepsItAfterThePath) {
  using common::relayer_helper::request_url;
  using Kind = common::TransactionExecutionRequestType;
  struct Case {
    std::string base;
    Kind kind;
    std::string want;
  };
  // The URL is cut at the first '?' or '#', and only the path before it loses its trailing
  // slashes. So "?k=/a/" keeps its own slashes, and "/v2//#top" becomes "/v2/complete-swap#top".
  for (const Case& c : {
           Case{"https://relayer.example/v2/?api-key=K", Kind::Claim,
                "https://relayer.example/v2/complete-claim?api-key=K"},
           Case{"https://relayer.example/v2?api-key=K&x=1", Kind::Swap,
                "https://relayer.example/v2/complete-swap?api-key=K&x=1"},
           Case{"https://relayer.example?k=/a/", Kind::Withdrawal, "https://relayer.example/complete-withdrawal?k=/a/"},
           Case{"https://relayer.example/v2//#top", Kind::Swap, "https://relayer.example/v2/complete-swap#top"},
           Case{"https://relayer.example/v2//", Kind::Swap, "https://relayer.example/v2/complete-swap"},
           Case{"https://relayer.example", Kind::Claim, "https://relayer.example/complete-claim"},
       }) {
    EXPECT_EQ(request_url(c.base, c.kind), std::optional<std::string>(c.want)) << c.base;
  }
  // The same rule once more through a real request, since the table above only tests the function
  // that builds the URL.
  relayer.push_answer(StubAnswer::json("{}"));
  const common::CompleteClaim claim{ChainId::Base, "0xclaim", kUser};
  ASSERT_TRUE(complete({relayer.url("/v2/?api-key=K"), 1ms, 1}, claim, std::nullopt));
  EXPECT_EQ(relayer.requests().at(0).target, "/v2/complete-claim?api-key=K");
}

}  // namespace
