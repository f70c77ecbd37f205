// The relayer's request bodies and targets, byte for byte.
#include <gtest/gtest.h>

#include "common/helpers/relayer_helper.hpp"

namespace {

using common::CompleteData;
using common::TraceContext;
using common::TransactionExecutionRequestType;
using common::relayer_helper::request_body;
using common::relayer_helper::request_url;
using cross_chain_primitives::ChainId;

// Checks the exact text that request_body builds from a completion record with an optional trace,
// and the target that request_url builds from a base address and a request type. Bodies are
// compared as whole strings, so key order, escaping and left-out keys all count. A sweep gets
// neither a body nor a target: both functions answer nullopt for it.
const sdk::Pubkey kKey = [] {
  std::array<uint8_t, 32> b{};
  // With only the last byte set, the base58 text is a "1" for each of the 31 leading zero bytes,
  // then "2" for the value 1.
  b[31] = 1;
  return sdk::Pubkey(b);  // "11111111111111111111111111111112"
}();

TEST(RelayerBody, EachKindWithAndWithoutTrace) {
  // The quote inside the span id makes the body prove its escaping, and the negative start time
  // proves that a signed number is written.
  const TraceContext full{"span\"1", "parent-9", "ReqAcct", -5};
  // Empty strings and absent values differ: the empty span id and account are still written as "",
  // while the absent parent and start time lose their keys.
  const TraceContext bare{"", std::nullopt, "", std::nullopt};
  // The largest U256 must come out as a quoted decimal string with all its digits, not as a JSON
  // number.
  const common::CompleteSwap swap{ChainId::Arbitrum, "h1", "sr", kKey, "a", "b", cross_chain_primitives::U256::max()};
  const common::CompleteWithdrawal withdrawal{ChainId::Sui, "h2", kKey, "wr", "om"};
  const common::CompleteClaim claim{ChainId::BaseTestnet, "h3", kKey};
  const std::string k = "\"11111111111111111111111111111112\"";
  const std::string max = "\"115792089237316195423570985008687907853269984665640564039457584007913129639935\"";
  const struct {
    CompleteData record;
    std::optional<TraceContext> trace;
    std::string body;
  } cases[] = {
      {swap, std::nullopt,
       "{\"chainId\":42161,\"transactionHash\":\"h1\",\"swapRequestId\":\"sr\",\"user\":" + k +
           ",\"inputMint\":\"a\",\"outputMint\":\"b\",\"outputAmount\":" + max + "}"},
      {swap, full,
       "{\"chainId\":42161,\"transactionHash\":\"h1\",\"swapRequestId\":\"sr\",\"user\":" + k +
           ",\"inputMint\":\"a\",\"outputMint\":\"b\",\"outputAmount\":" + max +
           ",\"spanId\":\"span\\\"1\",\"parentSpanId\":\"parent-9\",\"requestAccountAddress\":\"ReqAcct\","
           "\"startTime\":-5}"},
      {withdrawal, std::nullopt,
       "{\"chainId\":101,\"transactionHash\":\"h2\",\"user\":" + k +
           ",\"withdrawalRequestId\":\"wr\",\"originMint\":\"om\"}"},
      {withdrawal, bare,
       "{\"chainId\":101,\"transactionHash\":\"h2\",\"user\":" + k +
           ",\"withdrawalRequestId\":\"wr\",\"originMint\":\"om\",\"spanId\":\"\",\"requestAccountAddress\":\"\"}"},
      {claim, std::nullopt, "{\"chainId\":84532,\"transactionHash\":\"h3\",\"requestAccountAddress\":" + k + "}"},
      // A claim names the record's account, never the trace's.
      {claim, full,
       "{\"chainId\":84532,\"transactionHash\":\"h3\",\"requestAccountAddress\":" + k +
           ",\"spanId\":\"span\\\"1\",\"parentSpanId\":\"parent-9\",\"startTime\":-5}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_body(c.record, c.trace), c.body);
  }
  // The full trace is passed here to show that trace data alone does not produce a body.
  EXPECT_EQ(request_body(common::CompleteSweep{ChainId::Solana, "s", kKey}, full), std::nullopt);
}

TEST(RelayerBody, TargetsTrimEveryTrailingSlash) {
  using T = TransactionExecutionRequestType;
  EXPECT_EQ(request_url("http://r:1", T::Swap), "http://r:1/complete-swap");
  // Only the slashes at the end go; the "/base" path stays in front of the appended name.
  EXPECT_EQ(request_url("http://r:1/base///", T::Withdrawal), "http://r:1/base/complete-withdrawal");
  EXPECT_EQ(request_url("http://r:1/", T::Claim), "http://r:1/complete-claim");
  EXPECT_EQ(request_url("http://r:1/", T::Sweep), std::nullopt);
}

}  // namespace
