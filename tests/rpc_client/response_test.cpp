// Response envelopes, error objects, simulation results and the API version.
#include <gtest/gtest.h>

#include <optional>

#include "cross_chain_primitives/cross_chain_response.hpp"
#include "rpc_client_api/error_object.hpp"
#include "rpc_client_api/response.hpp"
#include "support.hpp"

namespace {

using namespace rpc_client_api;
using cross_chain_primitives::CrossChainResponse;
using rpc_test::read_error;
using rpc_test::wire;
using transaction_status_client_types::account::UiAccount;
using AccountResponse = Response<std::optional<UiAccount>>;

// Checks how JSON replies are read into typed records, and the exact message given when a reply
// does not fit. Most tests feed text to one of two helpers: read_ok expects success, read_error
// returns the message of a read that must fail. Records can be read from an object with named keys
// or from an array with members by position. The version tests call SemVer::parse directly, which
// the response context also relies on for its apiVersion.
template <class T>
T read_ok(std::string_view text) {
  auto r = platform::json::read<T>(wire(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error().message());
  // A failed read has already been recorded as a test failure, so a default value is returned to
  // let the remaining checks run. T must therefore be default constructible.
  return r ? std::move(r).value() : T{};
}

TEST(ResponseEnvelope, AccountInstanceTakesNullOrAnAbsentValueAsNoAccount) {
  // Three spellings of "no account": an explicit null, a missing key, and null in the second place
  // of the array form.
  for (const char* text :
       {R"({"context":{"slot":5},"value":null})", R"({"context":{"slot":5}})", R"([{"slot":5},null])"}) {
    auto r = read_ok<AccountResponse>(text);
    EXPECT_EQ(r.context.slot, 5u) << text;
    EXPECT_FALSE(r.context.api_version) << text;
    EXPECT_FALSE(r.value) << text;
  }
  // Here value comes before context, which shows that the keys may arrive in either order.
  auto r = read_ok<AccountResponse>(
      R"({"value":{"lamports":7,"data":["AQI=","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":3,"space":2},"context":{"slot":9,"apiVersion":"2.1.6"}})");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->lamports, 7u);
  EXPECT_EQ(r.context.slot, 9u);
  ASSERT_TRUE(r.context.api_version);
  EXPECT_EQ(r.context.api_version->display(), "2.1.6");
}

TEST(ResponseEnvelope, ReaderErrors) {
  // The missing key is accepted for the account type only because its value is optional. A
  // blockhash or a cross-chain value has no empty state, so the same text is an error.
  EXPECT_EQ(read_error<Response<RpcBlockhash>>(R"({"context":{"slot":5}})"), "missing field `value`");
  EXPECT_EQ(read_error<Response<CrossChainResponse>>(R"({"context":{"slot":5}})"), "missing field `value`");
  EXPECT_EQ(read_error<Response<CrossChainResponse>>(R"({"value":"Submitted"})"), "missing field `context`");
  // The array form is stricter than the object form: each position must be filled, even that of an
  // optional value. Too few and too many elements give different messages.
  EXPECT_EQ(read_error<AccountResponse>(R"([{"slot":5}])"),
            "invalid length 1, expected struct Response with 2 elements");
  EXPECT_EQ(read_error<AccountResponse>(R"([{"slot":5},null,1])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error<AccountResponse>("null"), "invalid type: null, expected struct Response");
  EXPECT_EQ(read_error<Response<RpcBlockhash>>("\"x\""), "invalid type: string \"x\", expected struct Response");
  // An unknown name is refused with the full list of accepted ones, so adding a variant changes
  // this text.
  EXPECT_EQ(read_error<Response<CrossChainResponse>>(R"({"context":{"slot":1},"value":"Nope"})"),
            "unknown variant `Nope`, expected one of `Submitted`, `ValidationFailed`, `Duplicate`, `InvalidFormat`, "
            "`InternalError`, `CantProcess`");
  // The first error ends the read: a bad context wins over a bad value after it.
  EXPECT_EQ(read_error<Response<RpcBlockhash>>(R"({"context":{"slot":-1},"value":5})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(ResponseEnvelope, CrossChainValue) {
  // A null apiVersion is accepted just like a missing one.
  auto r = read_ok<Response<CrossChainResponse>>(R"({"context":{"slot":1,"apiVersion":null},"value":"Duplicate"})");
  EXPECT_EQ(r.value, CrossChainResponse::Duplicate);
}

TEST(ResponseContext, ArrayFormAndUnknownKeys) {
  // By position, the slot comes first and the version second.
  auto c = read_ok<RpcResponseContext>(R"([7,"2.1.6"])");
  EXPECT_EQ(c.slot, 7u);
  ASSERT_TRUE(c.api_version);
  EXPECT_EQ(*c.api_version, (SemVer{2, 1, 6, "", ""}));
  EXPECT_FALSE(read_ok<RpcResponseContext>("[7,null]").api_version);
  // Unknown keys are skipped whatever they hold, here an array and an object, so extra members in
  // a reply do not break the read.
  EXPECT_EQ(read_ok<RpcResponseContext>(R"({"slot":7,"foo":[1,2],"bar":{"x":null}})").slot, 7u);
  // The version may be null but its place may not be missing, so one element is too short.
  EXPECT_EQ(read_error<RpcResponseContext>("[7]"),
            "invalid length 1, expected struct RpcResponseContext with 2 elements");
  EXPECT_EQ(read_error<RpcResponseContext>(R"({"slot":7,"apiVersion":2})"),
            "invalid type: integer `2`, expected a string");
  // The expected text is taken from SemVer::parse itself, which shows that the reader passes the
  // version's own error on unchanged.
  EXPECT_EQ(read_error<RpcResponseContext>(R"({"slot":7,"apiVersion":"abc"})"), SemVer::parse("abc").error().message());
  EXPECT_EQ(read_error<RpcResponseContext>(R"({"apiVersion":"1.0.0"})"), "missing field `slot`");
}

TEST(ApiVersion, StrictSemanticVersions) {
  // The edges that must pass: the largest 64-bit major number, a lone zero and an inner hyphen in
  // a pre-release, and leading zeros in build data such as "007".
  const std::pair<const char*, SemVer> good[] = {
      {"2.1.6", {2, 1, 6, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1, "", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3-0.a-b", {1, 2, 3, "0.a-b", ""}},
      {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},
      {"1.2.3-alpha+sha.5114f85", {1, 2, 3, "alpha", "sha.5114f85"}},
  };
  for (const auto& [text, want] : good) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
    EXPECT_EQ(*v, want) << text;
    // Writing the parsed version back must give the input exactly, so no part may be lost or
    // reordered.
    EXPECT_EQ(v->display(), text);
  }
  // The refusals cover missing or extra parts, leading zeros, stray spaces or a "v", and empty
  // pre-release or build parts. "01" fails as a pre-release although "007" is fine as build data,
  // 18446744073709551616 is one more than 64 bits can hold, and a second "+" is not allowed inside
  // build data.
  for (const char* bad : {"",
                          "abc",
                          "1",
                          "1.2",
                          "1.2.",
                          "1.2.3.4",
                          "01.2.3",
                          "1.02.3",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "1.2.3-",
                          "1.2.3-01",
                          "1.2.3-a..b",
                          "1.2.3+",
                          "1.2.3+a_b",
                          "1.2.3-é",
                          "-1.2.3",
                          "18446744073709551616.0.0",
                          "1.2.3-a+b+c"}) {
    auto v = SemVer::parse(bad);
    EXPECT_FALSE(v.ok()) << '"' << bad << '"';
    if (!v) {
      EXPECT_FALSE(v.error().message().empty());
    }
  }
  // The debug form lists pre and build when they are set and leaves out both when they are empty,
  // as the next check shows.
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b").value().debug(),
            R"(Version { major: 1, minor: 2, patch: 3, pre: "rc.1", build: "b" })");
  EXPECT_EQ(SemVer::parse("2.1.6").value().debug(), "Version { major: 2, minor: 1, patch: 6 }");
}

TEST(Blockhash, RecordRules) {
  // The hash is kept as plain text without being decoded, so a malformed one is not caught at this
  // point.
  auto b = read_ok<RpcBlockhash>(R"({"blockhash":"not checked","lastValidBlockHeight":12})");
  EXPECT_EQ(b.blockhash, "not checked");
  EXPECT_EQ(b.last_valid_block_height, 12u);
  // A negative height is the right type with a bad value, while the fraction below is the wrong
  // type; the two messages keep that difference.
  EXPECT_EQ(read_error<RpcBlockhash>(R"({"blockhash":"x","lastValidBlockHeight":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<RpcBlockhash>(R"({"blockhash":"x","lastValidBlockHeight":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_error<RpcBlockhash>(R"({"blockhash":5,"lastValidBlockHeight":1})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_error<RpcBlockhash>(R"({"lastValidBlockHeight":1})"), "missing field `blockhash`");
  // With both members missing, only the first in record order is named.
  EXPECT_EQ(read_error<RpcBlockhash>(R"({})"), "missing field `blockhash`");
  EXPECT_EQ(read_error<RpcBlockhash>("true"), "invalid type: boolean `true`, expected struct RpcBlockhash");
  // One value per key: the transport keeps the last.
  EXPECT_EQ(read_ok<RpcBlockhash>(R"({"blockhash":"a","blockhash":"b","lastValidBlockHeight":1})").blockhash, "b");
}

TEST(ErrorObject, CodeAndMessage) {
  auto e = read_ok<RpcErrorObject>(R"({"code":-32002,"message":"x"})");
  EXPECT_EQ(e.code, -32002);
  EXPECT_EQ(e.message, "x");
  // An extra data member does not disturb the read; this record takes just the code and the
  // message.
  EXPECT_EQ(read_ok<RpcErrorObject>(R"({"code":1,"message":"x","data":{}})").code, 1);
  EXPECT_EQ(read_error<RpcErrorObject>(R"({"message":"x"})"), "missing field `code`");
  EXPECT_EQ(read_error<RpcErrorObject>(R"({"code":1})"), "missing field `message`");
  // This is one more than the largest signed 64-bit number, 9223372036854775807, so it must be
  // refused and not wrap to a negative code.
  EXPECT_EQ(read_error<RpcErrorObject>(R"({"code":9223372036854775808,"message":"x"})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_error<RpcErrorObject>("[1]"), "invalid length 1, expected struct RpcErrorObject with 2 elements");
}

TEST(NodeUnhealthyData, OptionalSlotCount) {
  // A missing key, a null and a null in the array form all mean that the slot count is unknown,
  // which is not the same as zero.
  for (const char* text : {"{}", R"({"numSlotsBehind":null})", "[null]"}) {
    EXPECT_FALSE(read_ok<NodeUnhealthyErrorData>(text).num_slots_behind) << text;
  }
  EXPECT_EQ(read_ok<NodeUnhealthyErrorData>(R"({"numSlotsBehind":42})").num_slots_behind, 42u);
  // An empty array is still an error: the count is optional in value, but its position must exist.
  EXPECT_EQ(read_error<NodeUnhealthyErrorData>("[]"),
            "invalid length 0, expected struct NodeUnhealthyErrorData with 1 element");
  EXPECT_EQ(read_error<NodeUnhealthyErrorData>("null"), "invalid type: null, expected struct NodeUnhealthyErrorData");
}

TEST(SimulationResult, SevenOptionalMembers) {
  auto empty = read_ok<RpcSimulateTransactionResult>("{}");
  // Each member may be absent, so an empty object is a valid result and not an error.
  EXPECT_FALSE(empty.err || empty.logs || empty.accounts || empty.units_consumed || empty.return_data ||
               empty.inner_instructions || empty.replacement_blockhash);
  EXPECT_EQ(empty.debug(),
            "RpcSimulateTransactionResult { err: None, logs: None, accounts: None, units_consumed: None, "
            "return_data: None, inner_instructions: None, replacement_blockhash: None }");

  // The list is present although its entries are null. Its size of 2 must be kept, since dropping
  // the nulls would shift the entries that follow.
  auto accounts = read_ok<RpcSimulateTransactionResult>(R"({"accounts":[null,null],"extra":1})");
  ASSERT_TRUE(accounts.accounts);
  EXPECT_EQ(accounts.accounts->size(), 2u);
  EXPECT_FALSE((*accounts.accounts)[0]);

  // The adjacent raw strings join into one JSON text.
  auto full = read_ok<RpcSimulateTransactionResult>(
      R"({"err":"AccountInUse","logs":["Program x invoke [1]","fail"],"unitsConsumed":150,)"
      R"("returnData":{"programId":"P","data":["AQ==","base64"]},"innerInstructions":[],)"
      R"("replacementBlockhash":{"blockhash":"h","lastValidBlockHeight":3}})");
  ASSERT_TRUE(full.err);
  EXPECT_EQ(full.logs->size(), 2u);
  EXPECT_EQ(full.units_consumed, 150u);
  ASSERT_TRUE(full.return_data);
  EXPECT_EQ(full.return_data->program_id, "P");
  EXPECT_EQ(full.replacement_blockhash->last_valid_block_height, 3u);
  // Fragments are compared here instead of the whole text, so these checks do not depend on how
  // the other members are printed.
  const std::string debug = full.debug();
  EXPECT_NE(debug.find(R"(logs: Some(["Program x invoke [1]", "fail"]))"), std::string::npos) << debug;
  EXPECT_NE(debug.find("units_consumed: Some(150)"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"(replacement_blockhash: Some(RpcBlockhash { blockhash: "h", last_valid_block_height: 3 }))"),
            std::string::npos)
      << debug;

  EXPECT_EQ(read_error<RpcSimulateTransactionResult>(R"({"logs":"x"})"),
            "invalid type: string \"x\", expected a sequence");
  // Six nulls fall one short of the seven positions, even though each of those members is
  // optional.
  EXPECT_EQ(read_error<RpcSimulateTransactionResult>("[null,null,null,null,null,null]"),
            "invalid length 6, expected struct RpcSimulateTransactionResult with 7 elements");
  // The 7 stands in the fourth place, which fixes unitsConsumed there; reordering the members
  // would break the array form.
  EXPECT_EQ(read_ok<RpcSimulateTransactionResult>("[null,null,null,7,null,null,null]").units_consumed, 7u);
  // A null in place of the whole record is refused, in contrast to the empty object accepted
  // above.
  EXPECT_EQ(read_error<RpcSimulateTransactionResult>("null"),
            "invalid type: null, expected struct RpcSimulateTransactionResult");
}

}  // namespace
