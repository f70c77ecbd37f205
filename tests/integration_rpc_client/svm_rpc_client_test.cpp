// The external chain's blocking client against the stub: its answers are
// bounded for what getTransaction can carry.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/svm_rpc_client.hpp"
#include "support/stub_http.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::StubAnswer;
using test_support::StubHttpServer;

TEST(SvmRpcClientAnswers, AreBoundedInBytesAndInValues) {
  StubHttpServer stub;
  auto client = ostrel::svm::RpcClient::create(stub.url("/?api-key=K")).value();
  const ostrel::svm::Signature sig;

  StubAnswer streamed = StubAnswer::json(std::string(std::size_t{1} << 20, ' '));
  streamed.repeat = 100;
  stub.push_answer(streamed);
  auto big = client->get_transaction_with_config(sig, {});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().display().find("response body exceeds the limit of 4194304 bytes"), std::string::npos)
      << big.error().display();
  EXPECT_EQ(big.error().display().find("K"), std::string::npos) << big.error().display();

  std::string zeros = R"({"jsonrpc":"2.0","id":1,"result":{"slot":[0)";
  for (std::size_t i = 0; i < ostrel::svm::kMaxAnswerValues; ++i) zeros += ",0";
  zeros += "]}}";
  stub.push_answer(StubAnswer::json(zeros));
  auto many = client->get_transaction_with_config(sig, {});
  ASSERT_FALSE(many.ok());
  const std::string text = many.error().display();
  EXPECT_EQ(text.rfind("invalid JSON-RPC response for url (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("): more than 131072 JSON values")) << text;

  // An ordinary answer is still read as before.
  stub.push_answer(StubAnswer::json(R"({"jsonrpc":"2.0","id":3,"result":null})"));
  auto missing = client->get_transaction_with_config(sig, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("not found"), std::string::npos) << missing.error().display();
}

}  // namespace
