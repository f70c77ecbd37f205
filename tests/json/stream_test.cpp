// Records read straight from their text (parse_record): the same targets and
// the same error texts and positions as parse_as through the value tree, for
// every input, while skipped members and byte arrays build no values.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "member_edit.hpp"
#include "platform/json/json.hpp"

namespace json = platform::json;

namespace stream_fixture {

// The enumerators must stay in the order of kTypeNames, since a name's index in that table is cast
// straight to this type.
enum class Type { Swap, Withdrawal, Claim, Sweep };
constexpr std::string_view kTypeNames[] = {"Swap", "Withdrawal", "Claim", "Sweep"};

// Gets the index of the matching name and casts it. On failure the error is passed on and `out`
// keeps its value. It lives beside Type so that the json templates can find it through the
// argument's namespace.
platform::Status read_json(const json::Value& v, Type& out) {
  auto index = json::read_unit_variant(v, kTypeNames);
  if (!index) return std::move(index).error();
  out = static_cast<Type>(*index);
  return {};
}

// The shape of the worker's request message.
struct Message {
  std::string transaction_hash;
  // Empty both for null and for an absent member: the case that gives just `transaction_hash` is
  // told that `type` is missing, not this one.
  std::optional<std::string> quorix_transaction_hash;
  Type type = Type::Swap;
  std::string request_account_address;
  std::vector<std::uint8_t> request_account_data;
  std::uint32_t retry_count = 0;
  std::int64_t absolute_start_time_ms = 0;
  // read_both compares whole targets with this, so a field added here is compared without further
  // work.
  bool operator==(const Message&) const = default;
};

template <class Read>
platform::Status with_fields(Message& m, Read read) {
  // The field list is written once and handed to `read`, which is either the tree reader or the
  // text reader, so both see the same names, targets and order. The order matters: elements of the
  // array form are matched to fields by place, and the first missing field in this order is the
  // one reported.
  return read("Message", json::field("transaction_hash", m.transaction_hash),
              json::field("quorix_transaction_hash", m.quorix_transaction_hash), json::field("type", m.type),
              json::field("request_account_address", m.request_account_address),
              json::field("request_account_data", m.request_account_data), json::field("retry_count", m.retry_count),
              json::field("absolute_start_time_ms", m.absolute_start_time_ms));
}

platform::Status read_json(const json::Value& v, Message& m) {
  return with_fields(m, [&](const char* name, const auto&... f) { return json::read_record(v, name, f...); });
}

// Defaulted trailing fields and a byte array that is not last.
struct Meta {
  std::vector<std::uint8_t> bytes;
  std::uint64_t fee = 0;
  // The start value is not zero, so a reader that leaves an absent `units` alone and one that
  // clears it would give unequal targets.
  std::uint64_t units = 7;
  bool operator==(const Meta&) const = default;
};

template <class Read>
platform::Status with_fields(Meta& m, Read read) {
  return read("Meta", json::field("bytes", m.bytes), json::field("fee", m.fee), json::field_default("units", m.units));
}

platform::Status read_json(const json::Value& v, Meta& m) {
  return with_fields(m, [&](const char* name, const auto&... f) { return json::read_record(v, name, f...); });
}

}  // namespace stream_fixture

namespace {

using stream_fixture::Message;
using stream_fixture::Meta;

// The expected columns below depend on this exact text, 191 bytes without spaces. The value of
// `type` starts at column 65, that of `request_account_data` at 129 and that of `retry_count` at
// 153; a change here moves them.
const std::string kMessage =
    R"({"transaction_hash":"5xT","quorix_transaction_hash":null,"type":"Claim",)"
    R"("request_account_address":"Acc1","request_account_data":[1,2,255],"retry_count":4294967295,)"
    R"("absolute_start_time_ms":-1})";

// Reads `text` both ways, checks that they agree (targets, or message and
// ParseError), and returns "ok" or the message.
template <class T>
std::string read_both(std::string_view text) {
  auto tree = json::parse_as<T>(text);
  T streamed;
  // The lambda takes no value tree: it passes the field list on to parse_record together with the
  // text itself.
  auto st = stream_fixture::with_fields(
      streamed, [&](const char* name, const auto&... f) { return json::parse_record(text, name, f...); });
  EXPECT_EQ(tree.ok(), st.ok()) << text;
  if (tree.ok() && st.ok()) {
    EXPECT_TRUE(*tree == streamed) << text;
    return "ok";
  }
  if (!tree.ok() && !st.ok()) {
    EXPECT_EQ(st.error().message(), tree.error().message()) << text;
    const platform::Error& se = st.error();
    const platform::Error& te = tree.error();
    const auto* a = se.payload<json::ParseError>();
    const auto* b = te.payload<json::ParseError>();
    // Both errors must carry a ParseError. This check does not end the function, so the pointers
    // are tested again before they are used; the debug form then compares message, line and column
    // at once.
    EXPECT_TRUE(a && b) << text;
    if (a && b) {
      EXPECT_EQ(a->debug(), b->debug()) << text;
    }
    return st.error().message();
  }
  // Reached when one reader succeeded and the other failed, which the first check has already
  // recorded. The failing side's message is returned, so a caller does not take the text for
  // readable.
  return tree.ok() ? st.error().message() : tree.error().message();
}

// kMessage with one member's value replaced.
std::string with(std::string_view key, std::string_view value) {
  // `key` has to be a member of kMessage. The value's end is found by counting brackets without
  // regard to quotes, so the commas in `[1,2,255]` are passed over, but a comma or bracket inside
  // one of kMessage's strings would cut the value short.
  return json_test::replace_member(kMessage, key, value);
}

// kMessage with a member in front of the others.
std::string led_by(std::string_view member) { return "{" + std::string(member) + "," + kMessage.substr(1); }

TEST(ParseRecord, ReadsTheTargetsAndSkipsUnknownMembersOfEveryKind) {
  Message m;
  auto st = stream_fixture::with_fields(
      m, [&](const char* name, const auto&... f) { return json::parse_record(kMessage, name, f...); });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // These values are checked against literals because read_both shows agreement between the
  // readers, and two readers could agree on a wrong result.
  EXPECT_EQ(m.type, stream_fixture::Type::Claim);
  EXPECT_EQ(m.request_account_data, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(m.retry_count, 4294967295u);
  EXPECT_EQ(m.absolute_start_time_ms, -1);

  // The unknown member is put first, so a skip that stops a byte early or late spoils the reading
  // of the known fields after it.
  for (std::string unknown :
       {R"("u":null)", R"("u":true)", R"("u":false)", R"("u":-12.5e-3)", R"("u":18446744073709551616)",
        R"("u":"\u00e9\ud83d\ude00\n\"")", R"("u":[])", R"("u":{})", R"("u":[{},{},[],[[1,{"a":[]}]]])",
        R"("u":{"a":{"b":[1,"x",null]},"a":2})", R"("u":1,"u":2)", "\"u\" :\t[ 1 ,\r\n{ \"k\" : \"v\" } ] "}) {
    EXPECT_EQ(read_both<Message>(led_by(unknown)), "ok") << unknown;
  }
  EXPECT_EQ(read_both<Message>(" \n" + kMessage + "\t\r\n"), "ok");
  EXPECT_EQ(read_both<Message>(with("type", R"({"Sweep":null})")), "ok");
  EXPECT_EQ(read_both<Message>(with("request_account_data", "[ 0 , 9, 10,99 ,100,255 ]")), "ok");
  // In the array form there are no keys: the seven elements fill the fields in the order given in
  // with_fields.
  EXPECT_EQ(read_both<Message>(R"(["5xT",null,"Sweep","Acc1",[7,0],3,-2])"), "ok");
  // `units` is left out here, which field_default allows; `bytes` and `fee` are both given.
  EXPECT_EQ(read_both<Meta>(R"([[1],2])"), "ok");
  EXPECT_EQ(read_both<Meta>(R"({"fee":2,"bytes":[]})"), "ok");
}

TEST(ParseRecord, ErrorsAreTheTreeReadersByteForByte) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // A scalar of the wrong type or range is reported at its last byte, a list or map at its opening
  // bracket. In `[1,256]` the bracket is column 129 and the digits of 256 are columns 132 to 134,
  // so the error is at 134; in `[[7]]` the inner bracket is column 130. A repeated field is
  // reported at the closing quote of its second key. Nesting counts the record itself: in `[` +
  // deep + `]` the 129th level is the bracket at column 256, reported one column later.
  struct Case {
    std::string text, error;
  } cases[] = {
      // Bytes: wrong kinds, out of range, negative, number forms.
      {with("request_account_data", "[1,256]"), "invalid value: integer `256`, expected u8 at line 1 column 134"},
      {with("request_account_data", "[1,1000]"), "invalid value: integer `1000`, expected u8 at line 1 column 135"},
      {with("request_account_data", "[1,-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 133"},
      {with("request_account_data", "[-0]"), "invalid type: floating point `-0.0`, expected u8 at line 1 column 131"},
      {with("request_account_data", "[1.5]"), "invalid type: floating point `1.5`, expected u8 at line 1 column 132"},
      {with("request_account_data", "[2e0]"), "invalid type: floating point `2.0`, expected u8 at line 1 column 132"},
      {with("request_account_data", "[null]"), "invalid type: null, expected u8 at line 1 column 133"},
      {with("request_account_data", "[true]"), "invalid type: boolean `true`, expected u8 at line 1 column 133"},
      {with("request_account_data", R"(["7"])"), "invalid type: string \"7\", expected u8 at line 1 column 132"},
      {with("request_account_data", "[[7]]"), "invalid type: sequence, expected u8 at line 1 column 130"},
      {with("request_account_data", "[{}]"), "invalid type: map, expected u8 at line 1 column 130"},
      {with("request_account_data", "{}"), "invalid type: map, expected a sequence at line 1 column 129"},
      {with("request_account_data", "7"), "invalid type: integer `7`, expected a sequence at line 1 column 129"},
      {with("request_account_data", "[01]"), "invalid number at line 1 column 131"},
      {with("request_account_data", "[1,]"), "trailing comma at line 1 column 132"},
      {with("request_account_data", "[1 2]"), "expected `,` or `]` at line 1 column 132"},
      {with("request_account_data", "[1e999]"), "number out of range at line 1 column 134"},
      // The same inside a run of plain elements.
      {with("request_account_data", "[1,2,3,4,256,5]"),
       "invalid value: integer `256`, expected u8 at line 1 column 140"},
      {with("request_account_data", "[10,20,30,01,5]"), "invalid number at line 1 column 140"},
      {with("request_account_data", "[1,2,3,4,5,]"), "trailing comma at line 1 column 140"},
      {with("request_account_data", "[1,2,3,4,5.5,6]"),
       "invalid type: floating point `5.5`, expected u8 at line 1 column 140"},
      {with("request_account_data", "[" + deep + "]"), "recursion limit exceeded at line 1 column 257"},
      // The first reader failure in text order wins; a later syntax error wins over it.
      {with("request_account_data", "[256,\"x\"]"), "invalid value: integer `256`, expected u8 at line 1 column 132"},
      {with("request_account_data", "[256,tru]"), "expected ident at line 1 column 137"},
      {with("type", "5").substr(0, 150), "EOF while parsing an object at line 1 column 150"},
      {with("transaction_hash", "1"), "invalid type: integer `1`, expected a string at line 1 column 21"},
      // Repeated fields are refused, repeated unknown keys are not.
      {led_by(R"("request_account_data":[1])"), "duplicate field `request_account_data` at line 1 column 154"},
      {led_by(R"("type":"Swap")"), "duplicate field `type` at line 1 column 77"},
      {led_by(R"("type":5)"), "invalid type: integer `5`, expected string or map at line 1 column 9"},
      // Values of a field that a reader only looks at the kind or first members of.
      {with("transaction_hash", "[1,2,3]"), "invalid type: sequence, expected a string at line 1 column 21"},
      {with("transaction_hash", R"({"a":[1]})"), "invalid type: map, expected a string at line 1 column 21"},
      {with("type", R"({"Swap":[1,2]})"), "invalid type: sequence, expected unit at line 1 column 73"},
      {with("type", R"({"Swap":{"a":{}}})"), "invalid type: map, expected unit at line 1 column 73"},
      {with("type", R"({"Swap":null,"Claim":null,"Sweep":null})"),
       "invalid value: map, expected map with a single key at line 1 column 65"},
      {with("type", R"({"swap":null})"),
       "unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep` at line 1 column 71"},
      {with("type", R"(["Swap"])"), "invalid type: sequence, expected string or map at line 1 column 65"},
      {with("retry_count", "[" + deep + "]"), "recursion limit exceeded at line 1 column 281"},
      // Depth inside skipped members: 128 levels with the record's own.
      {led_by("\"u\":" + deep), "recursion limit exceeded at line 1 column 134"},
      {led_by("\"u\":" + deep.substr(1, 254)), "ok"},
      // Missing fields come last, in field order.
      {R"({"transaction_hash":"a","x":[1,2]})", "missing field `type` at line 1 column 34"},
      {R"({"transaction_hash":"a","x":[1,2]} x)", "trailing characters at line 1 column 36"},
      {"{}", "missing field `transaction_hash` at line 1 column 2"},
      // The array form.
      {R"(["h",null,"Swap"])", "invalid length 3, expected struct Message with 7 elements at line 1 column 17"},
      {R"(["h",null,"Swap","a",[1],2,3,[4,{}],5])", "trailing characters at line 1 column 30"},
      {R"(["h",null,"Swap","a",[256],2])", "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {R"(["h",null,"Swap","a",[1],2,3,])", "trailing comma at line 1 column 30"},
      // Other values than a record, and broken texts.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Message at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:1})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {kMessage + " x", "trailing characters at line 1 column 193"},
      {"{\n\"transaction_hash\":\n1}", "invalid type: integer `1`, expected a string at line 3 column 1"},
  };
  // The expected text is compared once more here, since read_both alone would accept the same
  // wrong message from both readers.
  for (const auto& c : cases) EXPECT_EQ(read_both<Message>(c.text), c.error) << c.text;

  // Defaulted fields may be left out of the array form; required ones not.
  EXPECT_EQ(read_both<Meta>("[[1]]"), "invalid length 1, expected struct Meta with 3 elements at line 1 column 5");
  // Reading stops at the fourth element, column 10, so this is an error of the text and not of the
  // length.
  EXPECT_EQ(read_both<Meta>("[[1],2,3,4]"), "trailing characters at line 1 column 10");
  // `fee` is missing too, but the wrong type of `bytes` is met first and missing fields are looked
  // for last.
  EXPECT_EQ(read_both<Meta>(R"({"bytes":"x"})"), "invalid type: string \"x\", expected a sequence at line 1 column 12");
}

// Every edit of a few good texts, read both ways: the two readers agree on
// the outcome, the targets and every error.
TEST(ParseRecord, AgreesWithTheTreeReaderOnEditedTexts) {
  const std::string bases[] = {
      kMessage,
      R"(["h",null,{"Sweep":null},"a",[1,22,255],2,3])",
      led_by(R"("u":[{"a":[1,"b"]},-1.5e3,true,null])"),
  };
  // Single bytes that tend to break or change JSON: punctuation, digits, letters of the literals
  // and escapes, a line break, a control byte, and UTF-8 bytes that are invalid on their own.
  const std::string alphabet = "{}[]\":,0129-.eE+ tfnul\\xu\n\x01\xc3\xa9\xff";
  // The seed is fixed and the numbers are reduced with `%`, so the same texts come up in each run
  // and a failure can be repeated.
  std::mt19937 rng(26);
  int readable = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = bases[i % 3];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Deletions can empty a short text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    // One text in five is read as Meta. As 3 and 5 have no common factor, all three bases reach
    // both types: i = 4, 9 and 14 use bases 1, 0 and 2.
    const std::string r = i % 5 == 4 ? read_both<Meta>(text) : read_both<Message>(text);
    if (r == "ok") ++readable;
    // The first disagreement ends the loop, as thousands of similar failures would bury the text
    // that shows it.
    if (::testing::Test::HasFailure()) break;
  }
  // Agreement on errors alone would prove little, so at least one edited text must still be
  // readable.
  EXPECT_GT(readable, 0);
}

}  // namespace
