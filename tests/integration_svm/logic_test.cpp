// OstrelLogic::process_message against a stub node: the checks of the fetched
// transaction, the result by request type, the swap amount and the call
// failures, with their events and log lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/helpers/quorix_helper.hpp"
#include "svm_harness.hpp"

namespace {

using namespace svm_it;
using common::TransactionExecutionRequestType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSigS = kSig;

bool has_kind(const platform::Error& e, common::shared_struct::Error kind) {
  auto* p = e.payload<common::shared_struct::Error>();
  return p && *p == kind && e.message() == common::shared_struct::display(kind);
}

// ---- results by request type ------------------------------------------------------

TEST(SvmLogic, WithdrawalSendsTheCheckEvent) {
  Harness h;
  h.stub.push_answer(test_support::StubAnswer::json(tx_answer(ok_meta())));
  // A swap account under a withdrawal message: only the type counts.
  auto r = h.run(message(TransactionExecutionRequestType::Withdrawal), request_from(swap_account("", 0)));
  ASSERT_TRUE(r) << r.error().message();
  const common::CompleteWithdrawal* w = r->as_withdrawal();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->chain_id, cross_chain_primitives::ChainId::Solana);
  EXPECT_EQ(w->transaction_hash, kSigS);
  EXPECT_EQ(w->withdrawal_request_id, "");
  EXPECT_EQ(w->origin_mint, "");
  EXPECT_NE(w->user, sdk::Pubkey());

  ASSERT_EQ(h.stub.request_count(), 1u);
  auto req = h.stub.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, expected_body(1));
  EXPECT_EQ(req.header("content-type"), "application/json");

  auto events = h.events();
  ASSERT_EQ(events.size(), 2u);
  expect_child(events[0], kAttemptName, std::nullopt);
  expect_child(events[1], kCheckName, std::nullopt);
  EXPECT_THAT(h.lines(), ElementsAre(info("Recieve tx " + kSigS + " with no errors"),
                                     info("Extract tx " + kSigS + " with no errors"),
                                     info("Sending partial data back to main poller: " + w->debug())));
}

TEST(SvmLogic, ClaimAndSweepNeverSendTheCheckEvent) {
  for (auto type : {TransactionExecutionRequestType::Claim, TransactionExecutionRequestType::Sweep}) {
    Harness h;
    h.stub.push_answer(test_support::StubAnswer::json(tx_answer(ok_meta())));
    auto r = h.run(message(type), withdrawal_request());
    ASSERT_TRUE(r) << r.error().message();
    std::string debug;
    if (type == TransactionExecutionRequestType::Claim) {
      ASSERT_NE(r->as_claim(), nullptr);
      EXPECT_EQ(r->as_claim()->request_account_address.display(), kAccount);
      debug = r->as_claim()->debug();
    } else {
      ASSERT_NE(r->as_sweep(), nullptr);
      EXPECT_EQ(r->as_sweep()->deposit_request_pda.display(), kAccount);
      debug = r->as_sweep()->debug();
    }
    EXPECT_EQ(r->chain_id(), cross_chain_primitives::ChainId::Solana);
    EXPECT_EQ(r->transaction_hash(), kSigS);
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    expect_child(events[0], kAttemptName, std::nullopt);
    EXPECT_EQ(h.lines().back(), info("Sending partial data back to main poller: " + debug));

    // A bad address: the key's parse error, nothing sent beyond the attempt.
    Harness bad;
    bad.stub.push_answer(test_support::StubAnswer::json(tx_answer(ok_meta())));
    auto e = bad.run(message(type, kSig, "not-a-key"), withdrawal_request());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "Invalid Base58 string");
    EXPECT_EQ(bad.events().size(), 1u);
    EXPECT_THAT(bad.lines().back(), HasSubstr("Extract tx"));
  }
}

TEST(SvmLogic, BadHashFailsBeforeAnything) {
  Harness h;
  auto r = h.run(message(TransactionExecutionRequestType::Withdrawal, "0OIl"), withdrawal_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Signature text is not valid base58");
  EXPECT_EQ(h.stub.request_count(), 0u);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.lines().empty());
}

// ---- checks of the fetched transaction ------------------------------------------------

TEST(SvmLogic, FailedChecksDropTheCheckEvent) {
  struct Case {
    const char* name;
    std::string answer;
    common::shared_struct::Error kind;
    std::string line;
  };
  const std::string b58_legacy = "\"" + platform::codecs::base58_encode(svm_test::wire_transaction(false)) + "\"";
  auto cut = svm_test::wire_transaction(false);
  cut.pop_back();
  const Case cases[] = {
      {"no meta", rpc_result(svm_test::transaction_result(b58_legacy, "null")),
       common::shared_struct::Error::TransactionFailed, "No meta found for tx " + kSigS},
      {"meta absent", rpc_result("{\"slot\":5,\"transaction\":" + b58_legacy + "}"),
       common::shared_struct::Error::TransactionFailed, "No meta found for tx " + kSigS},
      {"err set",
       rpc_result(svm_test::transaction_result(
           b58_legacy, svm_test::meta_json("{\"InstructionError\":[0,\"InvalidArgument\"]}", "[]", "[]"))),
       common::shared_struct::Error::TransactionFailed, "Transaction failed for tx " + kSigS},
      {"truncated",
       rpc_result(
           svm_test::transaction_result("[\"" + platform::codecs::base64_encode(cut) + "\",\"base64\"]", ok_meta())),
       common::shared_struct::Error::NoTransactionFound, "No tx data found for tx " + kSigS},
      {"not base64", rpc_result(svm_test::transaction_result("[\"@@@@\",\"base64\"]", ok_meta())),
       common::shared_struct::Error::NoTransactionFound, "No tx data found for tx " + kSigS},
      {"json form", rpc_result(svm_test::transaction_result("{\"signatures\":[],\"message\":{}}", ok_meta())),
       common::shared_struct::Error::NoTransactionFound, "No tx data found for tx " + kSigS},
  };
  for (const auto& c : cases) {
    Harness h;
    h.stub.push_answer(test_support::StubAnswer::json(c.answer));
    auto r = h.run(message(TransactionExecutionRequestType::Withdrawal), withdrawal_request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(has_kind(r.error(), c.kind)) << c.name << ": " << r.error().message();
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    expect_child(events[0], kAttemptName, std::nullopt);
    EXPECT_THAT(h.lines(), ElementsAre(info("Recieve tx " + kSigS + " with no errors"), error(c.line))) << c.name;
  }
}

// ---- swaps ---------------------------------------------------------------------------------

const std::string kMintText = svm_test::key_text(0x6B);

std::string vault_text() { return ostrel::liquidity_vault().display(); }

// Balances of the vault and of bystanders; `pre`/`post` are the vault's amounts.
std::string swap_meta(const std::string& mint, const std::string& pre, const std::string& post) {
  using svm_test::balance_json;
  const std::string vault = vault_text();
  const std::string other = svm_test::key_text(0x7C);
  std::vector<std::string> pre_list = {balance_json(4, mint, other, "77"), balance_json(2, other, vault, "88")};
  if (!pre.empty()) pre_list.push_back(balance_json(3, mint, vault, pre));
  return ok_meta(svm_test::json_list(pre_list),
                 svm_test::json_list({balance_json(0, mint, other, "1"), balance_json(1, mint, "~~bad~~", "2"),
                                      balance_json(2, other, vault, "3"), balance_json(5, mint, vault, post)}));
}

struct SwapRun {
  platform::Result<common::CompleteData> result;
  std::vector<common::GenericOtelEventPayload> events;
  std::vector<std::string> lines;
};

SwapRun run_swap(const std::string& answer, const std::vector<uint8_t>& account) {
  Harness h;
  h.stub.push_answer(test_support::StubAnswer::json(answer));
  auto r = h.run(message(TransactionExecutionRequestType::Swap), request_from(account));
  return {std::move(r), h.events(), h.lines()};
}

TEST(SvmSwap, MeasuresWhatTheVaultGained) {
  auto run = run_swap(tx_answer(swap_meta(kMintText, "250", "1250")), swap_account(kMintText, 1));
  ASSERT_TRUE(run.result) << run.result.error().message();
  const common::CompleteSwap* s = run.result->as_swap();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->output_amount, cross_chain_primitives::U256(1000));
  EXPECT_EQ(s->chain_id, cross_chain_primitives::ChainId::Solana);
  EXPECT_EQ(s->transaction_hash, kSigS);
  EXPECT_EQ(s->swap_request_id, "");
  EXPECT_EQ(s->input_mint, "");
  EXPECT_EQ(s->output_mint, "");
  EXPECT_THAT(s->debug(), HasSubstr("output_amount: U256([1000, 0])"));

  ASSERT_EQ(run.events.size(), 2u);
  expect_child(run.events[0], kAttemptName, std::nullopt);
  expect_child(run.events[1], kCheckName, std::nullopt);
  EXPECT_THAT(run.lines,
              ElementsAre(info("Recieve tx " + kSigS + " with no errors"),
                          info("Extract tx " + kSigS + " with no errors"), info("Start processing swap tx " + kSigS),
                          info("Liquidity pool account: " + vault_text()), error("Post post token owner not found"),
                          info("Sending partial data back to main poller: " + s->debug())));
}

TEST(SvmSwap, UsdcWhenTheFlagIsClear) {
  const std::string usdc = common::quorix_helper::get_chain_usdc_mint(900).value();
  // The account's own mint text is ignored without the flag.
  auto run = run_swap(tx_answer(swap_meta(usdc, "", "42")), swap_account(kMintText, 0));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.result->as_swap()->output_amount, cross_chain_primitives::U256(42));
}

TEST(SvmSwap, FailuresEndTheCheckEventWithTheirText) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<uint8_t> account;
    std::string text;  // line, check event error and (unless kind) error
    std::optional<common::shared_struct::Error> kind;
  };
  std::vector<uint8_t> all_nul = swap_account("", 1);
  const Case cases[] = {
      {"underflow", tx_answer(swap_meta(kMintText, "900", "899")), swap_account(kMintText, 1),
       "Balance underflow detected: balance_from=900, balance_to=899", common::shared_struct::Error::NoParsedData},
      {"no change", tx_answer(swap_meta(kMintText, "900", "900")), swap_account(kMintText, 1),
       "No output amount found for tx " + kSigS, std::nullopt},
      {"no vault entry", tx_answer(swap_meta(svm_test::key_text(0x01), "1", "2")), swap_account(kMintText, 1),
       "Failed to read token balances for tx " + kSigS + ": NoParsedData", std::nullopt},
      {"malformed before", tx_answer(swap_meta(kMintText, "-5", "900")), swap_account(kMintText, 1),
       "Failed to read token balances for tx " + kSigS + ": NoParsedData", std::nullopt},
      {"empty mint", tx_answer(swap_meta(kMintText, "1", "2")), all_nul, "Invalid output mint for tx " + kSigS + ": ",
       std::nullopt},
      {"mint not a key", tx_answer(swap_meta(kMintText, "1", "2")), swap_account("not a mint", 1),
       "Invalid output mint for tx " + kSigS + ": not a mint", std::nullopt},
      {"not a swap account", tx_answer(swap_meta(kMintText, "1", "2")),
       std::vector<uint8_t>(common::request_layout::kWithdrawalLen, 2), "No target token found for tx " + kSigS,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_swap(c.answer, c.account);
    ASSERT_FALSE(run.result) << c.name;
    if (c.kind) {
      EXPECT_TRUE(has_kind(run.result.error(), *c.kind)) << c.name << ": " << run.result.error().message();
    } else {
      EXPECT_EQ(run.result.error().message(), c.text) << c.name;
    }
    ASSERT_EQ(run.events.size(), 2u) << c.name;
    expect_child(run.events[1], kCheckName, c.text);
    EXPECT_EQ(run.lines.back(), error(c.text)) << c.name;
  }
}

TEST(SvmSwap, MintTextNotUtf8FailsSilently) {
  std::vector<uint8_t> account = swap_account("abc", 1);
  account[common::request_layout::kSwapTokenMint + 1] = 0xFF;
  auto run = run_swap(tx_answer(swap_meta(kMintText, "1", "2")), account);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "Invalid String");
  ASSERT_EQ(run.events.size(), 1u);  // check event dropped
  EXPECT_EQ(run.lines.back(), info("Start processing swap tx " + kSigS));
}

// ---- call failures ------------------------------------------------------------------------

TEST(SvmRpc, EachFailureIsRetriedWithItsText) {
  const std::string ok = tx_answer(ok_meta());
  struct Case {
    const char* name;
    test_support::StubAnswer failure;
    std::string text;  // with {url} for the redacted stub URL
  };
  const Case cases[] = {
      {"not found", test_support::StubAnswer::json(rpc_result("null")),
       "transaction " + kSigS + " not found for url ({url})"},
      {"rpc error",
       test_support::StubAnswer::json(
           "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid param: WrongSize\"},\"id\":1}"),
       "RPC error -32602: Invalid param: WrongSize for url ({url})"},
      {"http status", test_support::StubAnswer{.status = 503, .body = "busy"},
       "HTTP status server error (503 Service Unavailable) for url ({url})"},
      {"not json", test_support::StubAnswer::json("<html>"),
       "invalid JSON-RPC response for url ({url}): expected value at line 1 column 1"},
      {"not a transaction", test_support::StubAnswer::json(rpc_result("{\"slot\":\"x\"}")),
       "invalid getTransaction result for url ({url}): invalid type: string \"x\", expected u64 at line 1 column 37"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Credentials and an API key in the URL must never show.
    const std::string port = std::to_string(h.stub.port());
    h.use_url("http://user:hunter2@127.0.0.1:" + port + "/rpc?api-key=SECRETKEY");
    h.stub.push_answer(c.failure);
    h.stub.push_answer(test_support::StubAnswer::json(ok));
    auto r = h.run(message(TransactionExecutionRequestType::Withdrawal), withdrawal_request());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();

    std::string text = c.text;
    text.replace(text.find("{url}"), 5, "http://127.0.0.1:" + port + "/...");
    const std::string retry = "Error getting tx status for tx " + kSigS + " due to " + text + " sleeping for 2ms";
    auto lines = h.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], error(retry)) << c.name;
    EXPECT_EQ(lines[1], info("Recieve tx " + kSigS + " with no errors"));
    auto events = h.events();
    ASSERT_EQ(events.size(), 3u);
    expect_child(events[0], kAttemptName, retry);
    expect_child(events[1], kAttemptName, std::nullopt);
    EXPECT_NE(events[0].span_id, events[1].span_id);
    for (const auto& line : h.logs.lines()) {
      EXPECT_THAT(line, Not(HasSubstr("hunter2")));
      EXPECT_THAT(line, Not(HasSubstr("SECRETKEY")));
    }
    auto reqs = h.stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/rpc?api-key=SECRETKEY");
    EXPECT_EQ(reqs[0].body, expected_body(1));
    EXPECT_EQ(reqs[1].body, expected_body(2));
  }
}

TEST(SvmRpc, TransportFailureAndTheLimit) {
  // Nothing listens on the port of a stopped stub; a delay of 30001 ms gives
  // up after the first failure without waiting.
  std::string url;
  {
    test_support::StubHttpServer gone;
    url = gone.url("/");
  }
  Harness h(30001);
  h.use_url(url);
  auto started = std::chrono::steady_clock::now();
  auto r = h.run(message(TransactionExecutionRequestType::Withdrawal), withdrawal_request());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  const std::string limit = "Retry delay exceeded 1 minute for tx " + kSigS + ". Breaking retry loop";
  EXPECT_EQ(r.error().message(), limit);
  EXPECT_THAT(h.lines(), ElementsAre(error(limit)));
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  expect_child(events[0], kAttemptName, limit);
}

TEST(SvmRpc, TransportFailureText) {
  std::string url;
  {
    test_support::StubHttpServer gone;
    url = gone.url("/");
  }
  auto client = ostrel::svm::RpcClient::create(url).value();
  std::thread t([&] {
    auto r = client->get_transaction_with_config_blocking(ostrel::svm::Signature::from_str(kSig).value(), {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("error sending request for url (" + url + ")"));
  });
  t.join();
}

TEST(SvmRpc, ZeroDelayIsBoundedByTheAttemptSetting) {
  struct Case {
    uint32_t max_attempts;
    size_t calls;
  };
  for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 1}}) {
    Harness h(0, c.max_attempts);
    h.stub.set_handler(
        [](const test_support::StubRequest&) { return test_support::StubAnswer::json(rpc_result("null")); });
    auto r = h.run(message(TransactionExecutionRequestType::Withdrawal), withdrawal_request());
    ASSERT_FALSE(r);
    const std::string limit =
        "Retry attempts exceeded " + std::to_string(c.calls) + " for tx " + kSigS + ". Breaking retry loop";
    EXPECT_EQ(r.error().message(), limit);
    EXPECT_EQ(h.stub.request_count(), c.calls);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), c.calls);
    for (size_t i = 0; i + 1 < c.calls; ++i) {
      EXPECT_THAT(lines[i], HasSubstr("sleeping for 0ms"));
    }
    EXPECT_EQ(lines.back(), error(limit));
    EXPECT_EQ(h.events().size(), c.calls);
  }
}

}  // namespace
