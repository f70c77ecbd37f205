// RpcClient over its real HTTP transport: the exact request bodies of the
// seven methods the worker uses, and errors that carry their method.
#include <gtest/gtest.h>

#include "platform/core/codecs.hpp"
#include "platform/json/parse.hpp"
#include "rpc_client/rpc_client.hpp"
#include "sdk/keypair.hpp"
#include "sdk/message.hpp"
#include "support.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace {

using namespace rpc_http_test;
using namespace rpc_client;
using cross_chain_primitives::CrossChainResponse;
using cross_chain_primitives::U256;
using test_support::StubAnswer;
using test_support::StubHttpServer;

// The RFC 8032 test key (section 7.1, test 1): secret then public half.
std::vector<uint8_t> rfc_keypair() {
  auto hex = [](std::string_view h) {
    std::vector<uint8_t> out;
    // Two digits are read per step, so "9d61" gives 0x9d and 0x61. The test i + 1 < h.size() keeps
    // substr on whole pairs and drops an odd last digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  auto b = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto p = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The order matters: the 32 secret bytes stay in front and the 32 public bytes follow, which
  // gives the 64 bytes handed to Keypair::from_bytes.
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Gives each test its own stub server and a client pointed at it. The stub is declared before the
// client because the client's initializer asks it for its URL. The runtime sits in the base class,
// so it is built before both and destroyed after both.
class RpcClientHttp : public RuntimeTest {
 protected:
  StubHttpServer stub;
  RpcClient client = RpcClient::new_with_timeout_and_commitment(stub.url("/"), std::chrono::seconds(30),
                                                                CommitmentConfig::confirmed());
  // Requests are kept in arrival order and the client numbers its calls from 0, so body(i) is also
  // the request with id i. With fewer requests recorded, at() throws and the test fails there.
  std::string body(std::size_t i) { return stub.requests().at(i).body; }
};

// The same text answers three calls whose own ids are 3, 4 and 5, so the fixed id 0 shows that the
// client does not insist on a matching id.
constexpr const char* kSubmitted =
    R"({"jsonrpc":"2.0","result":{"context":{"slot":3,"apiVersion":"2.1.6"},"value":"Submitted"},"id":0})";

// Each answer is queued before its call, because run() blocks until the call is finished. The
// bodies are compared at the end by index, so adding or moving a call shifts the ids and the
// body(i) numbers after it.
TEST_F(RpcClientHttp, RequestBodiesAreByteExact) {
  // Only the first byte is set and the rest are zero. The values differ from each other, so a key
  // and a user put in each other's place would show in the expected bodies.
  const sdk::Pubkey key(std::array<uint8_t, 32>{1});
  const sdk::Pubkey user(std::array<uint8_t, 32>{2});
  const sdk::Hash hash(std::array<uint8_t, 32>{3});
  const sdk::Signature signature(std::array<uint8_t, 64>{4});

  // A null value is still a successful lookup at this level: the call is expected to return ok for
  // an account that does not exist.
  stub.push_answer(StubAnswer::json(R"({"result":{"context":{"slot":1},"value":null}})"));
  RpcAccountInfoConfig lookup;
  lookup.encoding = rpc_client_api::UiAccountEncoding::Base64Zstd;
  lookup.commitment = CommitmentConfig::confirmed();
  ASSERT_TRUE(run(client.get_account_with_config(key, lookup)).ok());

  // The blockhash is spliced in as the display text of hash, so the comparison below checks that
  // the client parses that text back to the same 32 bytes.
  stub.push_answer(StubAnswer::json(std::string(R"({"result":{"context":{"slot":1},"value":{"blockhash":")") +
                                    hash.display() + R"(","lastValidBlockHeight":5}}})"));
  auto got = run(client.get_latest_blockhash());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, hash);

  // Unlike the account lookup, a null result is an error here. The request has been sent all the
  // same, and its body is checked as number 2.
  stub.push_answer(StubAnswer::json(R"({"result":null})"));
  RpcTransactionConfig status;
  status.encoding = UiTransactionEncoding::Base64;
  status.commitment = CommitmentConfig::confirmed();
  status.max_supported_transaction_version = 0;
  EXPECT_FALSE(run(client.get_transaction_with_config(signature, status)).ok());

  // Three answers are queued at once, one for each of the three submit calls that follow.
  for (int i = 0; i < 3; ++i) stub.push_answer(StubAnswer::json(kSubmitted));
  EXPECT_EQ(run(client.submit_cross_chain_claim(900, "5abc", key)).value(), CrossChainResponse::Submitted);
  // The recipient comes after the amount here but before it in the withdrawal call, and the
  // expected bodies keep that difference. U256(0) is sent as the text "0".
  EXPECT_EQ(run(client.submit_cross_chain_complete_swap(900, "tx", "17", user, "In", "Out", U256(0))).value(),
            CrossChainResponse::Submitted);
  EXPECT_EQ(run(client.submit_cross_chain_complete_withdrawal(8453, "tx2", user, "18", "Mint")).value(),
            CrossChainResponse::Submitted);

  // A transaction signed by the test key; the node answers with its signature.
  auto keypair = sdk::Keypair::from_bytes(rfc_keypair()).value();
  sdk::Instruction ix;
  ix.program_id = user;
  // The only signing account is also the payer, so the transaction needs a single signature. The
  // count byte checked further down relies on that.
  ix.accounts.push_back(sdk::AccountMeta::writable(keypair.pubkey(), true));
  ix.data = {4, 1, 2};
  const sdk::Pubkey payer = keypair.pubkey();
  auto message = sdk::Message::new_with_blockhash(std::span(&ix, 1), payer, hash).value();
  auto tx = sdk::Transaction::new_unsigned(message);
  // Signing comes before the answer is queued, since the stub must return this very signature. The
  // hash is the one already placed in the message.
  ASSERT_TRUE(tx.sign({&keypair}, hash).ok());
  const sdk::Signature own = tx.signatures[0].get_signature();
  stub.push_answer(StubAnswer::json("{\"result\":\"" + own.display() + "\"}"));
  RpcSendTransactionConfig send;
  // Only these two options are set. The retry and slot options stay unset and show up as null in
  // the expected body.
  send.skip_preflight = true;
  send.preflight_commitment = rpc_client_api::CommitmentLevel::Processed;
  auto sent = run(client.send_transaction_with_config(tx, send));
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_EQ(*sent, own);

  const std::string k = key.display(), u = user.display();
  // Options left unset are written out as null instead of being dropped, and the field order is
  // part of the comparison.
  EXPECT_EQ(body(0),
            R"({"jsonrpc":"2.0","id":0,"method":"getAccountInfo","params":[")" + k +
                R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}]})");
  // The call takes no commitment, so "confirmed" here comes from the one given to the client when
  // the fixture built it.
  EXPECT_EQ(body(1), R"({"jsonrpc":"2.0","id":1,"method":"getLatestBlockhash","params":[{"commitment":"confirmed"}]})");
  EXPECT_EQ(body(2), R"({"jsonrpc":"2.0","id":2,"method":"getTransaction","params":[")" + signature.display() +
                         R"(",{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}]})");
  // The chain id goes out as a decimal string, "900", and not as a JSON number.
  EXPECT_EQ(body(3),
            R"({"jsonrpc":"2.0","id":3,"method":"submitCrossChainClaim","params":["900","5abc",")" + k + R"("]})");
  EXPECT_EQ(body(4), R"({"jsonrpc":"2.0","id":4,"method":"submitCrossChainCompleteSwap","params":["900","tx","17",")" +
                         u + R"(","In","Out","0"]})");
  EXPECT_EQ(body(5),
            R"({"jsonrpc":"2.0","id":5,"method":"submitCrossChainCompleteWithdrawal","params":["8453","tx2",")" + u +
                R"(","18","Mint"]})");

  // The sent text is the base64 of the wire bytes: one typed signature (length
  // 65, type 0, our 64 bytes), then the message.
  auto sent_body = platform::json::parse(body(6)).value();
  EXPECT_EQ(sent_body.find("method")->as_string(), "sendTransaction");
  const auto& params = sent_body.find("params")->as_array();
  ASSERT_EQ(params.size(), 2u);
  auto bytes = platform::codecs::base64_decode(params[0].as_string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, tx.serialize().value());
  // One count byte, one length byte, one type byte and 64 signature bytes make 67. Anything beyond
  // that is the message, and the check also keeps the range up to begin() + 67 inside the buffer.
  ASSERT_GT(bytes->size(), 67u);
  EXPECT_EQ((*bytes)[0], 1);
  // The length covers the type byte as well as the signature: 1 + 64 = 65.
  EXPECT_EQ((*bytes)[1], 65);
  EXPECT_EQ((*bytes)[2], 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin() + 3, bytes->begin() + 67),
            std::vector<uint8_t>(own.to_bytes().begin(), own.to_bytes().end()));
  EXPECT_EQ(
      body(6),
      R"({"jsonrpc":"2.0","id":6,"method":"sendTransaction","params":[")" +
          platform::codecs::base64_encode(tx.serialize().value()) +
          R"(",{"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64","maxRetries":null,"minContextSlot":null}]})");
}

// Takes one failure from each layer in turn: the HTTP status, the JSON-RPC error object, and a
// result that arrives well formed but cannot be converted.
TEST_F(RpcClientHttp, FailuresCarryTheMethodOrTheAccountText) {
  stub.push_answer({.status = 500, .body = "oops"});
  auto claim = run(client.submit_cross_chain_claim(900, "h", sdk::Pubkey()));
  ASSERT_FALSE(claim.ok());
  // The error remembers which method was called even though the body "oops" is not JSON.
  EXPECT_EQ(claim.error().request(), RpcRequest(RpcRequest::SubmitCrossChainClaim));
  EXPECT_EQ(claim.error().debug(),
            "Error { request: Some(SubmitCrossChainClaim), kind: Http(Error(\"HTTP status server error (500 Internal "
            "Server Error) for url (" +
                stub.url("/") + ")\")) }");

  stub.push_answer(
      StubAnswer::json(R"({"error":{"code":-32005,"message":"Node is unhealthy","data":{"numSlotsBehind":9}}})"));
  const sdk::Pubkey key(std::array<uint8_t, 32>{5});
  // The account lookup turns the node's error into text that starts with AccountNotFound, even for
  // an unhealthy node. The method is lost on the way, so request() is empty, and the data object
  // with numSlotsBehind does not appear in the text.
  auto account = run(client.get_account_with_config(key, {}));
  ASSERT_FALSE(account.ok());
  EXPECT_EQ(account.error().display(),
            "AccountNotFound: pubkey=" + key.display() + ": RPC response error -32005: Node is unhealthy; ");
  EXPECT_FALSE(account.error().request());

  // Three characters are too few for a 32-byte hash, so the JSON parses and the conversion fails.
  // That error keeps its method.
  stub.push_answer(
      StubAnswer::json(R"({"result":{"context":{"slot":1},"value":{"blockhash":"abc","lastValidBlockHeight":1}}})"));
  auto hash = run(client.get_latest_blockhash());
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().debug(), R"(Error { request: Some(GetLatestBlockhash), kind: RpcError(ParseError("Hash")) })");

  // Failed requests count too, and three calls give exactly three, so the 500 answer was not
  // retried.
  EXPECT_EQ(client.get_transport_stats().request_count, 3u);
  EXPECT_EQ(client.url(), stub.url("/"));
}

}  // namespace
