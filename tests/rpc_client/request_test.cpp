// The method table and the request envelope.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "platform/json/write.hpp"
#include "rpc_client_api/request.hpp"

namespace {

using platform::json::Value;
using rpc_client_api::RpcRequest;

// Pins the table that links each RPC method's ordinal to its wire name and its debug name, and the
// JSON envelope built around a method, an id and params. The at helper casts a bare number to a
// method, so tests can walk the table by position. Custom methods carry their own text instead of
// a table name, and are checked apart from the loop.
RpcRequest at(std::size_t ordinal) { return RpcRequest(static_cast<RpcRequest::Method>(ordinal)); }

TEST(RpcRequestTable, WireNamesByOrdinal) {
  // Sampled ordinals catch a method inserted or moved in the list, since the names after it would
  // shift. The spelling is irregular and must stay so: 64 and 65 start with a capital S, while 67
  // starts with a small one.
  const std::pair<std::size_t, const char*> cases[] = {
      {1, "deregisterNode"},
      {2, "getAccountInfo"},
      {22, "getLatestBlockhash"},
      {26, "getMinimumBalanceForRentExemption"},
      {31, "getHighestSnapshotSlot"},
      {48, "getTransaction"},
      {56, "sendTransaction"},
      {58, "signVote"},
      {59, "submitCrossChainDeposit"},
      {60, "submitCrossChainCompleteSwap"},
      {61, "submitCrossChainCompleteWithdrawal"},
      {62, "submitCrossChainClaim"},
      {64, "SignCrossChainSwap"},
      {65, "SignCrossChainWithdrawal"},
      {67, "signCrossChainInvalidation"},
      {75, "getEpochValidators"},
  };
  for (const auto& [ordinal, name] : cases) {
    EXPECT_EQ(at(ordinal).display(), name) << ordinal;
  }
  EXPECT_EQ(RpcRequest(RpcRequest::SubmitCrossChainClaim).ordinal(), 62u);
  EXPECT_EQ(RpcRequest(RpcRequest::GetEpochValidators).ordinal(), 75u);
}

TEST(RpcRequestTable, EveryMethodHasAUniqueNameAndItsVariantIsTheCapitalisedName) {
  std::set<std::string> seen;
  // Ordinal 0 is left out of the walk. The 75 names expected at the end mean that kCount must be
  // 76.
  for (std::size_t i = 1; i < RpcRequest::kCount; ++i) {
    const std::string wire = at(i).display();
    ASSERT_FALSE(wire.empty()) << i;
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(seen.insert(wire).second) << wire;
    std::string variant = wire;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // As an example, "getHealth" becomes "GetHealth".
    variant[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(variant[0])));
    EXPECT_EQ(at(i).debug(), variant) << i;
  }
  EXPECT_EQ(seen.size(), 75u);
  // The debug name hides the difference in capitals: 64 already had its capital S, and 67 gains
  // one.
  EXPECT_EQ(at(64).debug(), "SignCrossChainSwap");
  EXPECT_EQ(at(67).debug(), "SignCrossChainInvalidation");
}

TEST(RpcRequestTable, CustomSendsItsTextAndShowsAsAStructure) {
  // The quote in the name separates the forms: display gives it raw, while debug and the JSON
  // envelope escape it.
  const RpcRequest custom = RpcRequest::custom("quorix_Weird\"Name");
  EXPECT_EQ(custom.display(), "quorix_Weird\"Name");
  EXPECT_EQ(custom.debug(), "Custom { method: \"quorix_Weird\\\"Name\" }");
  EXPECT_EQ(custom, RpcRequest::custom("quorix_Weird\"Name"));
  EXPECT_FALSE(custom == RpcRequest::custom("other"));
  EXPECT_EQ(platform::json::to_string(custom.build_request_json(3, Value::array())),
            R"({"jsonrpc":"2.0","id":3,"method":"quorix_Weird\"Name","params":[]})");
}

TEST(RpcRequestEnvelope, MembersInOrderWithTheIdAsAPlainInteger) {
  EXPECT_EQ(platform::json::to_string(RpcRequest(RpcRequest::GetLatestBlockhash).build_request_json(0, Value::array())),
            R"({"jsonrpc":"2.0","id":0,"method":"getLatestBlockhash","params":[]})");
  // The largest id must keep all 20 digits. A null params value is written as null and is not
  // turned into an empty array.
  EXPECT_EQ(platform::json::to_string(
                RpcRequest(RpcRequest::GetHealth).build_request_json(std::numeric_limits<uint64_t>::max(), Value())),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getHealth","params":null})");

  // Params that are themselves objects with a "jsonrpc" key change nothing.
  Value params = Value::array();
  // The inner "id" and "jsonrpc" must stay inside params and leave the envelope's own id of 7 and
  // version "2.0" alone.
  Value inner = Value::object();
  inner.insert("id", Value("x"));
  inner.insert("jsonrpc", Value(1));
  params.push_back(std::move(inner));
  EXPECT_EQ(platform::json::to_string(RpcRequest(RpcRequest::SignCrossChainSwap).build_request_json(7, params)),
            R"({"jsonrpc":"2.0","id":7,"method":"SignCrossChainSwap","params":[{"id":"x","jsonrpc":1}]})");
}

}  // namespace
