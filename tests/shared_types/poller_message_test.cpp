// The request message's JSON form (both reader forms, every error kind, the
// writer's exact bytes) and the CrossChainResponse reader.

#include <gtest/gtest.h>

#include "common/shared_struct.hpp"
#include "cross_chain_primitives/cross_chain_response.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"

using common::PollerMessage;
using common::TransactionExecutionRequestType;

namespace {

// Holds the reader and writer of PollerMessage to exact text, then checks the CrossChainResponse
// reader on values that are already parsed. One reference message exists twice, as this text and
// as the struct from golden_message(), and with() derives texts that differ from it in a single
// member. Reading is checked by struct equality, writing by byte equality, and failures by the
// cause plus its position. A change to the message's members therefore has to be made in the text,
// the struct and with() together.
constexpr const char* kGolden =
    R"({"transaction_hash":"5xSig","quorix_transaction_hash":null,"type":"Swap",)"
    R"("request_account_address":"Addr1","request_account_data":[1,0,255],"retry_count":4294967295,)"
    R"("absolute_start_time_ms":-1})";

// Struct twin of kGolden. quorix_transaction_hash stays unset, which the writer turns into null;
// 4294967295 and -1 show that retry_count uses the full unsigned 32-bit range and that the start
// time is signed.
PollerMessage golden_message() {
  PollerMessage m;
  m.transaction_hash = "5xSig";
  m.type = TransactionExecutionRequestType::Swap;
  m.request_account_address = "Addr1";
  m.request_account_data = {1, 0, 255};
  m.retry_count = 4294967295u;
  m.absolute_start_time_ms = -1;
  return m;
}

// A full object message with one member's value text replaced.
std::string with(const std::string& key, const std::string& value_json) {
  // The order here must be the writer's member order, because the result is also compared byte for
  // byte with to_json(). A key that is not in this list replaces nothing and yields the golden
  // text.
  const std::pair<std::string, std::string> members[] = {
      {"transaction_hash", R"("5xSig")"},        {"quorix_transaction_hash", "null"},   {"type", R"("Swap")"},
      {"request_account_address", R"("Addr1")"}, {"request_account_data", "[1,0,255]"}, {"retry_count", "4294967295"},
      {"absolute_start_time_ms", "-1"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The opening brace alone gives size 1, so the first member gets no comma before it.
    if (out.size() > 1) out += ',';
    // value_json goes in as raw JSON, so strings must bring their own quotes. That is also what
    // lets the error cases put a value of the wrong type under a valid key.
    out += '"' + k + "\":" + (k == key ? value_json : v);
  }
  // The closing brace is the last character; the repeated-key case below relies on this when it
  // swaps that character for another member.
  return out + "}";
}

TEST(PollerMessageTest, ReadsBothFormsAndWritesTheGoldenBytes) {
  struct Case {
    const char* name;
    std::string text;
    PollerMessage expected;
  };
  PollerMessage with_hash = golden_message();
  with_hash.quorix_transaction_hash = "qx";
  PollerMessage claim = golden_message();
  claim.type = TransactionExecutionRequestType::Claim;
  PollerMessage escaped = golden_message();
  escaped.transaction_hash = "\xC3\xA9\xF0\x9F\x98\x80\"/\\";
  PollerMessage empty_data = golden_message();
  empty_data.request_account_data = {};
  PollerMessage extremes = golden_message();
  extremes.retry_count = 0;
  extremes.absolute_start_time_ms = INT64_MIN;
  PollerMessage latest = golden_message();
  latest.absolute_start_time_ms = INT64_MAX;

  // The array form goes by position, so the optional hash still needs its slot, null or a string;
  // only the object form may leave it out. "Type":7 is skipped as an unknown key since key case
  // counts. For the integer extremes, the final "-1}" is cut out and replaced by the smallest
  // int64_t, with the brace put back.
  const Case cases[] = {
      {"golden", kGolden, golden_message()},
      {"hash key absent",
       R"({"transaction_hash":"5xSig","type":"Swap","request_account_address":"Addr1",)"
       R"("request_account_data":[1,0,255],"retry_count":4294967295,"absolute_start_time_ms":-1})",
       golden_message()},
      {"hash given", with("quorix_transaction_hash", R"("qx")"), with_hash},
      {"keys in another order, whitespace around",
       " \t\r\n{ \"absolute_start_time_ms\" : -1 , \"retry_count\":4294967295,\"request_account_data\":[ 1 , 0 ,255 ],"
       "\"request_account_address\":\"Addr1\",\"type\":\"Swap\",\"transaction_hash\":\"5xSig\"}\n ",
       golden_message()},
      {"unknown keys of any kind skipped",
       R"({"extra":{"deep":[1,{"x":null}]},"transaction_hash":"5xSig","Type":7,"type":"Swap",)"
       R"("request_account_address":"Addr1","request_account_data":[1,0,255],"retry_count":4294967295,)"
       R"("absolute_start_time_ms":-1,"zzz":"q"})",
       golden_message()},
      {"type as a unit-variant object", with("type", R"({"Claim":null})"), claim},
      {"escapes decoded", with("transaction_hash", R"("\u00e9\ud83d\ude00\"\/\\")"), escaped},
      {"empty account data", with("request_account_data", "[]"), empty_data},
      {"integer extremes",
       with("retry_count", "0").replace(with("retry_count", "0").find("-1}"), 3, "-9223372036854775808}"), extremes},
      {"latest start time", with("absolute_start_time_ms", "9223372036854775807"), latest},
      {"array form", R"(["5xSig",null,"Swap","Addr1",[1,0,255],4294967295,-1])", golden_message()},
      {"array form with a hash", R"(["5xSig","qx","Swap","Addr1",[1,0,255],4294967295,-1])", with_hash},
  };
  for (const auto& c : cases) {
    auto r = PollerMessage::from_json(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }

  // Byte equality fixes the member order, the absence of whitespace and the explicit null,
  // although the reader also accepts a message without that key.
  EXPECT_EQ(golden_message().to_json(), kGolden);
  EXPECT_EQ(with_hash.to_json(), with("quorix_transaction_hash", R"("qx")"));
  // Minimal escapes: short forms, lower-case \u00xx, solidus and non-ASCII raw.
  PollerMessage controls = golden_message();
  // The explicit length 12 covers seven characters with short escapes, the two control bytes 0x01
  // and 0x1f, the slash and the two bytes of U+00E9.
  controls.transaction_hash = std::string("\"\\\b\f\n\r\t\x01\x1f/\xC3\xA9", 12);
  controls.type = TransactionExecutionRequestType::Sweep;
  controls.request_account_data = {};
  controls.retry_count = 0;
  controls.absolute_start_time_ms = 1700000000000;
  EXPECT_EQ(controls.to_json(), R"({"transaction_hash":"\"\\\b\f\n\r\t\u0001\u001f/)"
                                "\xC3\xA9"
                                R"(","quorix_transaction_hash":null,"type":"Sweep","request_account_address":"Addr1",)"
                                R"("request_account_data":[],"retry_count":0,"absolute_start_time_ms":1700000000000})");
  // Written text reads back as the same message.
  EXPECT_EQ(PollerMessage::from_json(controls.to_json()).value(), controls);
}

TEST(PollerMessageTest, ReadErrors) {
  const std::string six = R"(["5xSig",null,"Swap","Addr1",[1,0,255],4294967295])";
  const std::string eight = R"(["5xSig",null,"Swap","Addr1",[1,0,255],4294967295,-1,0])";
  // The golden text loses its own opening brace with substr(1), since the new one before "extra"
  // replaces it. The rest is a valid message, so the nesting in the unknown member alone causes
  // the failure.
  std::string deep_skipped =
      R"({"extra":)" + std::string(129, '[') + std::string(129, ']') + "," + std::string(kGolden).substr(1);
  std::string missing_type = kGolden;
  // 14 is the length of "type":"Swap", with its comma, so what remains is still well-formed JSON.
  missing_type.replace(missing_type.find(R"("type":"Swap",)"), 14, "");
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  // An empty object reports the first required member. A repeated key is reported even if the
  // first value was null and other members are missing, so having seen a key is separate from
  // having a value. Without the hash slot, "Swap" is taken as the hash and "Addr1" lands in the
  // type slot, hence the odd variant name. 4294967296 is one above the u32 maximum, and 1e3 counts
  // as floating point although its value is whole.
  const Case cases[] = {
      {"missing type", missing_type, "missing field `type`"},
      {"missing everything", "{}", "missing field `transaction_hash`"},
      {"key case matters", R"({"Transaction_hash":"x"})", "missing field `transaction_hash`"},
      {"repeated key, equal values",
       with("retry_count", "1").replace(with("retry_count", "1").size() - 1, 1, R"(,"retry_count":1})"),
       "duplicate field `retry_count`"},
      {"repeated optional key", R"({"quorix_transaction_hash":null,"quorix_transaction_hash":null})",
       "duplicate field `quorix_transaction_hash`"},
      {"type lower case", with("type", R"("swap")"),
       "unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`"},
      {"type a number", with("type", "0"), "invalid type: integer `0`, expected string or map"},
      {"type object with a value", with("type", R"({"Swap":1})"), "invalid type: integer `1`, expected unit"},
      {"type object with two keys", with("type", R"({"Swap":null,"Claim":null})"),
       "invalid value: map, expected map with a single key"},
      {"six elements", six, "invalid length 6, expected struct PollerMessage with 7 elements"},
      {"eight elements", eight, "trailing characters"},
      {"array form without the hash slot", R"(["5xSig","Swap","Addr1",[1],0,0])",
       "unknown variant `Addr1`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`"},
      {"retry_count 2^32", with("retry_count", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"retry_count -1", with("retry_count", "-1"), "invalid value: integer `-1`, expected u32"},
      {"retry_count 3.0", with("retry_count", "3.0"), "invalid type: floating point `3.0`, expected u32"},
      {"retry_count 1e3", with("retry_count", "1e3"), "invalid type: floating point `1000.0`, expected u32"},
      {"start time 2^63", with("absolute_start_time_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"byte 256", with("request_account_data", "[256]"), "invalid value: integer `256`, expected u8"},
      {"byte -1", with("request_account_data", "[-1]"), "invalid value: integer `-1`, expected u8"},
      {"byte 1.5", with("request_account_data", "[1.5]"), "invalid type: floating point `1.5`, expected u8"},
      {"byte string", with("request_account_data", R"(["1"])"), "invalid type: string \"1\", expected u8"},
      {"byte null", with("request_account_data", "[null]"), "invalid type: null, expected u8"},
      {"data not an array", with("request_account_data", R"("AQID")"),
       "invalid type: string \"AQID\", expected a sequence"},
      {"hash a number", with("transaction_hash", "5"), "invalid type: integer `5`, expected a string"},
      {"a string", R"("msg")", "invalid type: string \"msg\", expected struct PollerMessage"},
      {"a number", "12", "invalid type: integer `12`, expected struct PollerMessage"},
      {"empty input", "", "EOF while parsing a value"},
      {"blank input", "  \n", "EOF while parsing a value"},
      {"trailing characters", std::string(kGolden) + " x", "trailing characters"},
      {"two messages", std::string(kGolden) + kGolden, "trailing characters"},
      {"cut short", std::string(kGolden).substr(0, 40), "EOF while parsing a string"},
      {"deep nesting in a skipped value", deep_skipped, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = PollerMessage::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // The error carries the structured parse error as well as its text. The null check must come
    // first, as the pointer is dereferenced below.
    const auto* pe = r.error().payload<platform::json::ParseError>();
    ASSERT_NE(pe, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(pe->message, c.cause) << c.name;
    // Lines count from 1, even for empty input.
    EXPECT_GE(pe->line, 1u) << c.name;
    EXPECT_EQ(r.error().message(), pe->display()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the line and column after it are left open.
    EXPECT_EQ(r.error().message().rfind(c.cause + " at line ", 0), 0u) << c.name << ": " << r.error().message();
  }
}

// A missing member is known only once the object ends, so the position is that of the closing
// brace, the first character of the third line. transaction_hash is present and the optional hash
// may be absent, which makes type the first member to report.
TEST(PollerMessageTest, ErrorPositionAndDebugText) {
  // Reading stops after the closing brace on line 3.
  auto r = PollerMessage::from_json("{\n  \"transaction_hash\": \"a\"\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing field `type` at line 3 column 1");
  const auto* pe = r.error().payload<platform::json::ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->debug(), "Error(\"missing field `type`\", line: 3, column: 1)");
}

TEST(CrossChainResponseTest, ReadsFromAGenericValue) {
  namespace ccp = cross_chain_primitives;
  using platform::json::Value;
  auto object = [](std::initializer_list<std::pair<const char*, Value>> members) {
    Value v = Value::object();
    for (const auto& [k, val] : members) v.insert(k, val);
    return v;
  };
  // Must follow the enumerator order, because the index is cast to the enum: InvalidFormat at
  // index 3 has to have the value 3.
  const char* names[] = {"Submitted", "ValidationFailed", "Duplicate", "InvalidFormat", "InternalError", "CantProcess"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(ccp::deserialize_cross_chain_response(Value(names[i])).value(), static_cast<ccp::CrossChainResponse>(i));
    // The second accepted spelling is an object whose single key is the variant name and whose
    // value is null.
    EXPECT_EQ(ccp::deserialize_cross_chain_response(object({{names[i], nullptr}})).value(),
              static_cast<ccp::CrossChainResponse>(i));
  }
  const std::string all =
      "expected one of `Submitted`, `ValidationFailed`, `Duplicate`, `InvalidFormat`, `InternalError`, "
      "`CantProcess`";
  struct Case {
    Value value;
    std::string message;
  };
  // The number 0 is refused although an enumerator has that value: only names select a variant. An
  // empty object and one with two keys fail alike, and a known name with a value other than null
  // fails on that value.
  const Case cases[] = {
      {Value("submitted"), "unknown variant `submitted`, " + all},
      {object({{"Nope", nullptr}}), "unknown variant `Nope`, " + all},
      {Value(0), "invalid type: integer `0`, expected string or map"},
      {Value(nullptr), "invalid type: null, expected string or map"},
      {Value(true), "invalid type: boolean `true`, expected string or map"},
      {Value::array(), "invalid type: sequence, expected string or map"},
      {Value::object(), "invalid value: map, expected map with a single key"},
      {object({{"Submitted", nullptr}, {"Duplicate", nullptr}}), "invalid value: map, expected map with a single key"},
      {object({{"Submitted", Value(1)}}), "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = ccp::deserialize_cross_chain_response(c.value);
    ASSERT_FALSE(r.ok()) << c.message;
    // A parsed value has no text position, so the whole message is compared, with no line or
    // column after it.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
