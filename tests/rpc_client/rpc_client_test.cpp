// RpcClient over a scripted transport: params, result reading and the error
// each operation makes of a failure.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/codecs.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "rpc_client/rpc_client.hpp"
#include "support.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace {

using namespace rpc_client;
using cross_chain_primitives::CrossChainResponse;
using cross_chain_primitives::U256;
using platform::json::Value;
using rpc_client_api::RpcError;
using rpc_test::wire;
using Tag = client_error::ErrorKind::Tag;

struct Call {
  RpcRequest request;
  std::string params;  // compact JSON
};

// Answers calls from a queue and records what it was asked.
class ScriptedSender : public RpcSender {
 public:
  // Shared because the client owns the sender through a unique_ptr. The test keeps its own handle,
  // so it can queue answers and read the calls while the sender is out of reach.
  struct State {
    std::mutex mu;
    std::vector<Call> calls;
    std::deque<client_error::Result<Value>> answers;
  };

  explicit ScriptedSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  boost::asio::awaitable<client_error::Result<Value>> send(RpcRequest request, Value params) override {
    // There is no co_await below, so the lock is never held across a suspension. Adding one would
    // leave the mutex locked while the coroutine is parked, possibly to be unlocked on another
    // thread.
    std::lock_guard lock(state_->mu);
    // The call is recorded before the queue is looked at, so even an unanswered call shows up.
    // Params become text here, which makes the expectations sensitive to key order and spacing.
    state_->calls.push_back({request, platform::json::to_string(params)});
    // An empty queue yields a default Value as a success, not an error. A test that forgets to
    // queue an answer therefore sees whatever the operation makes of that value.
    if (state_->answers.empty()) co_return Value();
    auto answer = std::move(state_->answers.front());
    state_->answers.pop_front();
    co_return answer;
  }
  RpcTransportStats get_transport_stats() const override { return {}; }
  std::string url() const override { return "scripted"; }

 private:
  std::shared_ptr<State> state_;
};

class RpcClientTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after the client and the shared state.
  std::unique_ptr<platform::runtime::Runtime> rt =
      platform::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  std::shared_ptr<ScriptedSender::State> state = std::make_shared<ScriptedSender::State>();
  // The confirmed commitment given here is the default that get_latest_blockhash() sends when the
  // caller names none.
  RpcClient client{std::make_unique<ScriptedSender>(state), RpcClientConfig{CommitmentConfig::confirmed(), {}}};

  // Answers are used first in, first out, so they must be queued in the order of the calls. answer
  // and fail write without the mutex, which holds only because run blocks until its task is done
  // and no call is under way.
  void answer(std::string_view json) { state->answers.emplace_back(wire(json)); }
  void fail(client_error::Error e) { state->answers.emplace_back(std::move(e)); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }

  std::vector<Call> calls() {
    std::lock_guard lock(state->mu);
    // Returns a copy made under the lock, so the result stays valid while later calls append to
    // the original.
    return state->calls;
  }
};

const sdk::Pubkey kKey(std::array<uint8_t, 32>{1, 2, 3});
const std::string kKeyText = kKey.display();
constexpr const char* kContext = R"({"slot":41,"apiVersion":"2.1.6"})";

sdk::Transaction signed_transaction(uint8_t fill) {
  // The signature is one byte repeated, not computed from the message. Different fill values give
  // different signatures, which the mismatch check in the send tests depends on.
  std::array<uint8_t, 64> sig;
  sig.fill(fill);
  sdk::Transaction tx;
  tx.signatures.push_back(sdk::TypedSignature::from_ed25519(sig));
  tx.message.header.num_required_signatures = 1;
  tx.message.account_keys.push_back(kKey);
  return tx;
}

TEST_F(RpcClientTest, CrossChainSubmissionsSendStringsInRecordOrder) {
  answer(std::string(R"({"context":)") + kContext + R"(,"value":"Submitted"})");
  answer(R"({"context":{"slot":1},"value":"Duplicate"})");
  // A response variant may also come as an object with a null payload. It must read as the same
  // plain enum value that a bare string would give.
  answer(R"({"context":{"slot":1},"value":{"ValidationFailed":null}})");
  const sdk::Pubkey user(std::array<uint8_t, 32>{9});

  auto claim = run(client.submit_cross_chain_claim(900, "0xabc", kKey));
  // The quote inside the hash has to arrive escaped, and a zero amount has to arrive as "0" rather
  // than be left out.
  auto swap = run(client.submit_cross_chain_complete_swap(8453, "h\"1", "swap-7", user, "in", "out", U256(0)));
  auto withdrawal = run(client.submit_cross_chain_complete_withdrawal(42161, "h2", user, "w-1", "mint"));
  // All three are checked before any is dereferenced below.
  ASSERT_TRUE(claim.ok() && swap.ok() && withdrawal.ok());
  EXPECT_EQ(*claim, CrossChainResponse::Submitted);
  EXPECT_EQ(*swap, CrossChainResponse::Duplicate);
  EXPECT_EQ(*withdrawal, CrossChainResponse::ValidationFailed);

  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].request, RpcRequest(RpcRequest::SubmitCrossChainClaim));
  // The chain number travels as a JSON string too: 900 becomes "900".
  EXPECT_EQ(c[0].params, R"(["900","0xabc",")" + kKeyText + R"("])");
  EXPECT_EQ(c[1].request, RpcRequest(RpcRequest::SubmitCrossChainCompleteSwap));
  EXPECT_EQ(c[1].params, R"(["8453","h\"1","swap-7",")" + user.display() + R"(","in","out","0"])");
  EXPECT_EQ(c[2].request, RpcRequest(RpcRequest::SubmitCrossChainCompleteWithdrawal));
  EXPECT_EQ(c[2].params, R"(["42161","h2",")" + user.display() + R"(","w-1","mint"])");

  // The largest amount goes out as its full decimal text.
  answer(R"({"context":{"slot":1},"value":"Submitted"})");
  ASSERT_TRUE(run(client.submit_cross_chain_complete_swap(900, "h", "s", user, "a", "b", U256::max())).ok());
  // The search text includes the surrounding quotes, so the amount must be a JSON string. As a
  // bare number, 2^256 - 1 has 78 digits and would lose precision in many JSON readers.
  EXPECT_NE(
      calls().back().params.find("\"115792089237316195423570985008687907853269984665640564039457584007913129639935\""),
      std::string::npos);
}

TEST_F(RpcClientTest, CrossChainFailuresCarryTheMethod) {
  fail(RpcError::response_error(-32000, "nope", rpc_client_api::RpcErrorDetail::empty()));
  auto r = run(client.submit_cross_chain_claim(900, "h", kKey));
  ASSERT_FALSE(r.ok());
  // The detail is empty, yet its separator stays, hence the trailing "; ".
  EXPECT_EQ(r.error().display(), "RPC response error -32000: nope; ");
  EXPECT_EQ(r.error().request(), RpcRequest(RpcRequest::SubmitCrossChainClaim));

  // Here the call itself succeeds and only reading the result fails. The error kind changes to
  // Json, but the request is still attached.
  answer(R"({"context":{"slot":1},"value":"Maybe"})");
  r = run(client.submit_cross_chain_claim(900, "h", kKey));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind().tag(), Tag::Json);
  EXPECT_EQ(r.error().request(), RpcRequest(RpcRequest::SubmitCrossChainClaim));
  EXPECT_NE(r.error().display().find("unknown variant `Maybe`"), std::string::npos);

  // A null result as a whole is an error for these operations, because the reader wants the
  // response struct.
  answer("null");
  r = run(client.submit_cross_chain_complete_swap(900, "h", "s", kKey, "a", "b", U256(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid type: null, expected struct Response");
  EXPECT_EQ(r.error().request(), RpcRequest(RpcRequest::SubmitCrossChainCompleteSwap));
}

TEST_F(RpcClientTest, AccountLookup) {
  RpcAccountInfoConfig config;
  // The request asks for base64+zstd while the answer below is labelled base64. Decoding has to
  // follow the label in the answer, not the encoding that was asked for.
  config.encoding = rpc_client_api::UiAccountEncoding::Base64Zstd;
  config.commitment = CommitmentConfig::confirmed();
  const std::string owner = sdk::Pubkey(std::array<uint8_t, 32>{7}).display();
  const std::string data = platform::codecs::base64_encode(std::vector<uint8_t>{1, 2, 3});

  // Present, absent, and present but unusable (data or owner) - the last two
  // are no account, not an error.
  answer(std::string(R"({"context":)") + kContext + R"(,"value":{"lamports":5,"data":[")" + data +
         R"(","base64"],"owner":")" + owner + R"(","executable":true,"rentEpoch":18446744073709551615,"space":3}})");
  // A null inside the response is a valid answer: the account does not exist, and the context is
  // still returned.
  answer(R"({"context":{"slot":12},"value":null})");
  // "!!" is not base64, so the data cannot be decoded.
  answer(R"({"context":{"slot":13},"value":{"lamports":5,"data":["!!","base64"],"owner":")" + owner +
         R"(","executable":false,"rentEpoch":0}})");
  // The data is fine here, but the owner consists of the four characters that the base58 alphabet
  // leaves out.
  answer(R"({"context":{"slot":14},"value":{"lamports":5,"data":[")" + data +
         R"(","base64"],"owner":"0OIl","executable":false,"rentEpoch":0}})");

  // Created before the lookups so that their trace lines are captured.
  rpc_test::LogCapture logs("quorix_rpc_client=trace");
  auto found = run(client.get_account_with_config(kKey, config));
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(found->context.slot, 41u);
  ASSERT_TRUE(found->value);
  EXPECT_EQ(*found->value,
            (Account{5, {1, 2, 3}, sdk::Pubkey(std::array<uint8_t, 32>{7}), true, 18446744073709551615ull}));

  // Each answer has its own slot, which shows that the context survives even when the account is
  // dropped.
  for (uint64_t slot : {12, 13, 14}) {
    auto none = run(client.get_account_with_config(kKey, config));
    ASSERT_TRUE(none.ok()) << slot;
    EXPECT_EQ(none->context.slot, slot);
    EXPECT_FALSE(none->value) << slot;
  }

  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].request, RpcRequest(RpcRequest::GetAccountInfo));
  EXPECT_EQ(c[0].params,
            "[\"" + kKeyText +
                R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}])");

  auto lines = logs.lines();
  // One line per lookup, including those that end without an account.
  ASSERT_EQ(lines.size(), 4u);
  // rfind with position 0 tests for a prefix. The rest of the printed account is deliberately left
  // open.
  EXPECT_EQ(
      lines[0].rfind(
          "TRACE quorix_rpc_client::nonblocking::rpc_client: Response account " + kKeyText + " Some(UiAccount {", 0),
      0u)
      << lines[0];
  EXPECT_EQ(lines[1], "TRACE quorix_rpc_client::nonblocking::rpc_client: Response account " + kKeyText + " None");
}

TEST_F(RpcClientTest, AccountLookupFailures) {
  // A bare null in place of the whole response becomes AccountNotFound, unlike a null value inside
  // a response, which is a success without an account.
  answer("null");
  // A transport failure is folded into the same message, with its own text appended after the key.
  // Its kind turns into RpcError and no request is attached.
  fail(client_error::ErrorKind::http(platform::Error("error sending request for url (http://x/): refused")));
  // A malformed response is not reported as a missing account: the reader's message comes through
  // unchanged, though again without a request.
  answer(R"({"value":null})");

  auto null_result = run(client.get_account_with_config(kKey, {}));
  ASSERT_FALSE(null_result.ok());
  EXPECT_EQ(null_result.error().display(), "AccountNotFound: pubkey=" + kKeyText);
  EXPECT_EQ(null_result.error().debug(),
            "Error { request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey=" + kKeyText + "\")) }");

  auto transport = run(client.get_account_with_config(kKey, {}));
  ASSERT_FALSE(transport.ok());
  EXPECT_EQ(transport.error().display(),
            "AccountNotFound: pubkey=" + kKeyText + ": error sending request for url (http://x/): refused");
  EXPECT_EQ(transport.error().kind().tag(), Tag::RpcError);
  EXPECT_FALSE(transport.error().request());

  auto shape = run(client.get_account_with_config(kKey, {}));
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().kind().tag(), Tag::Json);
  EXPECT_EQ(shape.error().display(), "missing field `context`");
  EXPECT_FALSE(shape.error().request());

  // An unset encoding, slice or minimum slot is written as null, while an unset commitment is left
  // out altogether.
  EXPECT_EQ(calls()[0].params, "[\"" + kKeyText + R"(",{"encoding":null,"dataSlice":null,"minContextSlot":null}])");
}

TEST_F(RpcClientTest, LatestBlockhash) {
  const sdk::Hash hash(std::array<uint8_t, 32>{4, 5, 6});
  answer(std::string(R"({"context":{"slot":1},"value":{"blockhash":")") + hash.display() +
         R"(","lastValidBlockHeight":99}})");
  // "abc" is valid base58 but far too short for the 32 bytes of a hash. The JSON shape is right,
  // so this is a parse error and not a Json one.
  answer(R"({"context":{"slot":1},"value":{"blockhash":"abc","lastValidBlockHeight":99}})");
  answer(std::string(R"({"context":{"slot":1},"value":{"blockhash":")") + hash.display() +
         R"(","lastValidBlockHeight":7}})");

  auto got = run(client.get_latest_blockhash());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, hash);

  auto bad = run(client.get_latest_blockhash());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "parse error: expected Hash");
  EXPECT_EQ(bad.error().request(), RpcRequest(RpcRequest::GetLatestBlockhash));

  // An explicit commitment replaces the client's default in the params. The height of 7, against
  // 99 in the other answers, shows that the third answer was read.
  auto with_height = run(client.get_latest_blockhash_with_commitment(CommitmentConfig::finalized()));
  ASSERT_TRUE(with_height.ok());
  EXPECT_EQ(with_height->second, 7u);

  auto c = calls();
  EXPECT_EQ(c[0].request, RpcRequest(RpcRequest::GetLatestBlockhash));
  EXPECT_EQ(c[0].params, R"([{"commitment":"confirmed"}])");
  EXPECT_EQ(c[2].params, R"([{"commitment":"finalized"}])");
}

TEST_F(RpcClientTest, TransactionStatusNeedsAnObject) {
  RpcTransactionConfig config;
  config.encoding = UiTransactionEncoding::Base64;
  config.commitment = CommitmentConfig::confirmed();
  // Zero is a real version number here, so it must be sent as 0 and not treated as unset.
  config.max_supported_transaction_version = 0;
  const sdk::Signature signature(std::array<uint8_t, 64>{8});
  // Each of these is well-formed JSON, so the failure comes from the struct reader, which must
  // name the type it wanted.
  for (const char* result : {"null", "[]", "\"x\""}) {
    answer(result);
    auto r = run(client.get_transaction_with_config(signature, config));
    ASSERT_FALSE(r.ok()) << result;
    EXPECT_EQ(r.error().kind().tag(), Tag::Json);
    EXPECT_EQ(r.error().request(), RpcRequest(RpcRequest::GetTransaction));
    EXPECT_NE(r.error().display().find("expected struct EncodedConfirmedTransactionWithStatusMeta"), std::string::npos)
        << r.error().display();
  }
  EXPECT_EQ(calls()[0].params,
            "[\"" + signature.display() +
                R"(",{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}])");
}

TEST_F(RpcClientTest, SendTransactionDefaultsAndSignatureCheck) {
  const auto tx = signed_transaction(3);
  // The node is expected to answer with the transaction's own first signature, and the client
  // compares the two.
  const std::string own = tx.signatures[0].get_signature().display();
  const std::string wire_b64 = platform::codecs::base64_encode(tx.serialize().value());

  answer("\"" + own + "\"");
  RpcSendTransactionConfig pool_config;
  pool_config.skip_preflight = true;
  pool_config.preflight_commitment = rpc_client_api::CommitmentLevel::Processed;
  auto ok = run(client.send_transaction_with_config(tx, pool_config));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->display(), own);
  EXPECT_EQ(calls()[0].request, RpcRequest(RpcRequest::SendTransaction));
  EXPECT_EQ(
      calls()[0].params,
      "[\"" + wire_b64 +
          R"(",{"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64","maxRetries":null,"minContextSlot":null}])");

  // An empty config means preflight on, finalized and base64. The client's own confirmed
  // commitment is not used for the preflight.
  answer("\"" + own + "\"");
  ASSERT_TRUE(run(client.send_transaction_with_config(tx, {})).ok());
  EXPECT_EQ(
      calls()[1].params,
      "[\"" + wire_b64 +
          R"(",{"skipPreflight":false,"preflightCommitment":"finalized","encoding":"base64","maxRetries":null,"minContextSlot":null}])");

  RpcSendTransactionConfig base58;
  base58.encoding = UiTransactionEncoding::Base58;
  base58.max_retries = 2;
  answer("\"" + own + "\"");
  ASSERT_TRUE(run(client.send_transaction_with_config(tx, base58)).ok());
  // Both the payload and the encoding field must change together, or the node would decode the
  // text with the wrong alphabet.
  EXPECT_EQ(
      calls()[2].params,
      "[\"" + platform::codecs::base58_encode(tx.serialize().value()) +
          R"(",{"skipPreflight":false,"preflightCommitment":"finalized","encoding":"base58","maxRetries":2,"minContextSlot":null}])");

  const std::string other = signed_transaction(4).signatures[0].get_signature().display();
  // A well-formed signature that differs from the transaction's own is refused, and the message
  // gives both.
  answer("\"" + other + "\"");
  auto mismatch = run(client.send_transaction_with_config(tx, {}));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display(),
            "RPC request error: RPC node returned mismatched signature " + other + ", expected " + own);
  EXPECT_FALSE(mismatch.error().request());

  // A string that is no signature fails at parsing, before the comparison. Like the mismatch, this
  // error carries no request.
  answer("\"not-base58-0OIl\"");
  auto garbage = run(client.send_transaction_with_config(tx, {}));
  ASSERT_FALSE(garbage.ok());
  ASSERT_NE(garbage.error().kind().rpc_error(), nullptr);
  EXPECT_TRUE(std::holds_alternative<RpcError::ParseError>(garbage.error().kind().rpc_error()->value));
  EXPECT_FALSE(garbage.error().request());

  // A number fails earlier still, while the result is read as a string, and that error does carry
  // the request.
  answer("5");
  auto number = run(client.send_transaction_with_config(tx, {}));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().kind().tag(), Tag::Json);
  EXPECT_EQ(number.error().display(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(number.error().request(), RpcRequest(RpcRequest::SendTransaction));
}

TEST_F(RpcClientTest, SendTransactionRefusalsSendNothing) {
  const auto tx = signed_transaction(3);
  // These encodings are refused up front, with a message that lists the two that work.
  for (auto encoding :
       {UiTransactionEncoding::Binary, UiTransactionEncoding::Json, UiTransactionEncoding::JsonParsed}) {
    RpcSendTransactionConfig config;
    config.encoding = encoding;
    auto r = run(client.send_transaction_with_config(tx, config));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Custom: unsupported encoding: " + rpc_client_api::display(encoding) +
                                       ". Supported encodings: base58, base64");
    EXPECT_FALSE(r.error().request());
  }

  sdk::Transaction unsigned_tx = tx;
  // Without a signature there would be nothing to compare the node's answer with.
  unsigned_tx.signatures.clear();
  auto r = run(client.send_transaction_with_config(unsigned_tx, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind().tag(), Tag::Custom);

  // More than 65535 account keys cannot be encoded.
  sdk::Transaction huge = tx;
  // One more than a 16-bit length can express, so serialization fails before there is anything to
  // send.
  huge.message.account_keys.resize(65536);
  auto too_long = run(client.send_transaction_with_config(huge, {}));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().display(), "Custom: Serialization failed: length larger than u16");

  // The sender records every call, even with no answer queued, so an empty list proves that
  // nothing went out.
  EXPECT_TRUE(calls().empty());
}

TEST_F(RpcClientTest, PreflightFailureLogsTheNodesLinesAndReturnsTheErrorUnchanged) {
  rpc_client_api::RpcSimulateTransactionResult sim;
  sim.logs = std::vector<std::string>{"Program A invoke [1]", "Program A failed", "third"};
  fail(RpcError::response_error(-32002, "Transaction simulation failed",
                                rpc_client_api::RpcErrorDetail::preflight_failure(sim)));
  // Only this one target is captured, at debug level.
  rpc_test::LogCapture logs("quorix_rpc_client::nonblocking::rpc_client=debug");
  auto r = run(client.send_transaction_with_config(signed_transaction(1), {}));
  ASSERT_FALSE(r.ok());
  // The error text counts the simulation logs and indents them, whereas the debug lines below
  // number them from 1.
  EXPECT_EQ(r.error().display(),
            "RPC response error -32002: Transaction simulation failed; 3 log messages:\n  Program A invoke [1]\n"
            "  Program A failed\n  third\n");
  EXPECT_EQ(r.error().request(), RpcRequest(RpcRequest::SendTransaction));
  const std::string p = "DEBUG quorix_rpc_client::nonblocking::rpc_client: ";
  // Five lines in order: the code with its message, the three numbered logs, and a closing line
  // with an empty message.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{p + "-32002 Transaction simulation failed", p + "  1: Program A invoke [1]",
                                      p + "  2: Program A failed", p + "  3: third", p}));
}

TEST_F(RpcClientTest, GenericSendReadsAnyType) {
  answer("[1,2]");
  // The result type is chosen by the caller, and the custom method name is passed through to the
  // transport.
  auto r = run(client.send<std::vector<uint64_t>>(RpcRequest::custom("getNumbers"), Value::array()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(calls()[0].request, RpcRequest::custom("getNumbers"));
}

using RpcClientDeathTest = RpcClientTest;

TEST_F(RpcClientDeathTest, ParamsThatAreNeitherArrayNorNullStopTheProgram) {
  // The fixture's runtime already has threads running, and a plain fork would copy only the
  // calling one. The threadsafe style starts the test binary afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, so its parentheses and bars are escaped.
  EXPECT_DEATH((void)run(client.send<Value>(RpcRequest::GetHealth, Value(5))),
               "assertion failed: params.is_array\\(\\) \\|\\| params.is_null\\(\\)");
}

}  // namespace
