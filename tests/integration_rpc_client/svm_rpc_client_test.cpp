// The external chain's client against the stub: its answers are bounded for
// what getTransaction can carry, and the blocking and the awaitable form send
// the same bodies and read answers alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/svm_rpc_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/stub_http.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::svm::EncodedConfirmedTransactionWithStatusMeta;
using test_support::StubAnswer;
using test_support::StubHttpServer;
using Call = std::function<platform::Result<EncodedConfirmedTransactionWithStatusMeta>(const ostrel::svm::RpcClient&,
                                                                                       const ostrel::svm::Signature&)>;

// One way of making the same call. The name only labels failures, so that a message tells which
// form it came from.
struct Form {
  const char* name;
  Call call;
};

// The awaitable form keeps a reference to rt, so the returned list must not outlive the runtime.
// The blocking form does not use it.
std::vector<Form> forms(platform::runtime::Runtime& rt) {
  return {
      {"blocking", [](const ostrel::svm::RpcClient& c,
                      const ostrel::svm::Signature& s) { return c.get_transaction_with_config_blocking(s, {}); }},
      {"awaitable",
       [&rt](const ostrel::svm::RpcClient& c, const ostrel::svm::Signature& s) {
         return rt.block_on(c.get_transaction_with_config(s, {}));
       }},
  };
}

TEST(SvmRpcClientAnswers, AreBoundedInBytesAndInValues) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  for (const Form& form : forms(*rt)) {
    SCOPED_TRACE(form.name);
    StubHttpServer stub;
    // The key value K is a marker: it lets the test check below that the query part of the URL
    // does not reach the error text.
    auto client = ostrel::svm::RpcClient::create(stub.url("/?api-key=K")).value();
    const ostrel::svm::Signature sig;

    // One block is 1 MiB and would fit under the limit of 4194304 bytes, which is 4 MiB. It is the
    // repeat that takes the answer over it. Spaces are valid JSON whitespace, so the content gives
    // no other reason to stop early.
    StubAnswer streamed = StubAnswer::json(std::string(std::size_t{1} << 20, ' '));
    streamed.repeat = 100;
    stub.push_answer(streamed);
    auto big = form.call(*client, sig);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().display().find("response body exceeds the limit of 4194304 bytes"), std::string::npos)
        << big.error().display();
    EXPECT_EQ(big.error().display().find("K"), std::string::npos) << big.error().display();

    std::string zeros = R"({"jsonrpc":"2.0","id":1,"result":{"slot":[0)";
    // The array already holds one 0, so this loop takes it to one more than the limit. With 131072
    // values at two bytes each, the text is about 256 KiB, far below the byte limit, so only the
    // value count can reject it.
    for (std::size_t i = 0; i < ostrel::svm::kMaxAnswerValues; ++i) zeros += ",0";
    zeros += "]}}";
    stub.push_answer(StubAnswer::json(zeros));
    auto many = form.call(*client, sig);
    ASSERT_FALSE(many.ok());
    const std::string text = many.error().display();
    // rfind from position 0 can match only at the start, so this is a prefix test. The URL between
    // prefix and ending is left unchecked.
    EXPECT_EQ(text.rfind("invalid JSON-RPC response for url (", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("): more than 131072 JSON values")) << text;

    // An ordinary answer is still read as before.
    stub.push_answer(StubAnswer::json(R"({"jsonrpc":"2.0","id":3,"result":null})"));
    // A null result becomes an error that says "not found", and it shows that the client still
    // works after the two rejected answers.
    auto missing = form.call(*client, sig);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().display().find("not found"), std::string::npos) << missing.error().display();
  }
}

// One client serves both forms. If each form kept its own counter, the ids would run 1, 1, 2, 2
// instead of 1, 2, 3, 4, and the body comparison at the end would fail.
TEST(SvmRpcClientForms, ShareOneIdSequenceAndTheBody) {
  auto rt = platform::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  StubHttpServer stub;
  stub.set_handler([](const test_support::StubRequest&) {
    // The answer carries id 1 for all four requests, yet the error texts must be equal, so the id
    // in an answer does not affect the outcome.
    return StubAnswer::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})");
  });
  auto client = ostrel::svm::RpcClient::create(stub.url("/")).value();
  const ostrel::svm::Signature sig;
  std::vector<std::string> texts;
  // Two rounds alternate the forms: blocking takes ids 1 and 3, awaitable takes 2 and 4.
  for (int round = 0; round < 2; ++round) {
    for (const Form& form : forms(*rt)) {
      auto r = form.call(*client, sig);
      ASSERT_FALSE(r.ok());
      texts.push_back(r.error().display());
    }
  }
  for (const std::string& t : texts) EXPECT_EQ(t, texts.front());
  EXPECT_EQ(texts.front(), "RPC error -32602: bad for url (" + client->redacted_url() + ")");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Ids start at 1 for this client while the index starts at 0, hence i + 1.
    EXPECT_EQ(requests[i].body, ostrel::svm::RpcClient::get_transaction_body(i + 1, sig, {}));
  }
}

}  // namespace
