// Typed reading: integers, records (object and array forms), enums, untagged
// unions, and the position of errors read from text.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "member_edit.hpp"
#include "platform/json/json.hpp"

namespace json = platform::json;

namespace fixture {

enum class Type { Swap, Withdrawal, Claim, Sweep };
// Used in both directions: reading turns a name into its index and writing turns the index back
// into the name, so entries and enumerators must be changed together.
constexpr std::string_view kTypeNames[] = {"Swap", "Withdrawal", "Claim", "Sweep"};

// Accepts what read_unit_variant accepts, the bare name or a map such as {"Swap":null}; `out` is
// assigned after success and not before.
platform::Status read_json(const json::Value& v, Type& out) {
  auto index = json::read_unit_variant(v, kTypeNames);
  if (!index) return std::move(index).error();
  out = static_cast<Type>(*index);
  return {};
}

void write_json(json::Writer& w, const Type& t) { w.value(kTypeNames[static_cast<int>(t)]); }

// The shape of the worker's request message.
struct Message {
  std::string transaction_hash;
  // The object form may omit this member or give null, and both leave it empty; the array form
  // still needs an element in its place.
  std::optional<std::string> quorix_transaction_hash;
  Type type = Type::Swap;
  std::string request_account_address;
  std::vector<std::uint8_t> request_account_data;
  std::uint32_t retry_count = 0;
  std::int64_t absolute_start_time_ms = 0;
};

platform::Status read_json(const json::Value& v, Message& m) {
  // This order is also the order of the elements in the array form, and it decides which of
  // several missing fields is named in the error.
  return json::read_record(
      v, "Message", json::field("transaction_hash", m.transaction_hash),
      json::field("quorix_transaction_hash", m.quorix_transaction_hash), json::field("type", m.type),
      json::field("request_account_address", m.request_account_address),
      json::field("request_account_data", m.request_account_data), json::field("retry_count", m.retry_count),
      json::field("absolute_start_time_ms", m.absolute_start_time_ms));
}

void write_json(json::Writer& w, const Message& m) {
  // Members are written in the order of kMessage, which the round trip test compares byte for
  // byte. An empty optional is written as null and not left out.
  w.begin_object()
      .member("transaction_hash", m.transaction_hash)
      .member("quorix_transaction_hash", m.quorix_transaction_hash)
      .member("type", m.type)
      .member("request_account_address", m.request_account_address)
      .member("request_account_data", m.request_account_data)
      .member("retry_count", m.retry_count)
      .member("absolute_start_time_ms", m.absolute_start_time_ms)
      .end_object();
}

// A record with defaulted trailing members, read from a generic value.
struct Meta {
  std::uint64_t fee = 0;
  std::optional<std::string> log;
  int tail = -1;  // -1: left out
  std::uint64_t units = 0;
};

platform::Status read_json(const json::Value& v, Meta& m) {
  // `fee` must be present and `log` may be absent from an object. `tail` and `units` may also be
  // absent from the end of an array. `tail` is given its own reader, a lambda that hands the value
  // to the json overload for int; when the member is absent, its start value of -1 remains.
  return json::read_record(
      v, "Meta", json::field("fee", m.fee), json::field("log", m.log),
      json::field_default("tail", m.tail, [](const json::Value& x, int& out) { return json::read_json(x, out); }),
      json::field_default("units", m.units));
}

// An untagged union: "legacy" or a number 0..255.
struct Version {
  bool legacy = false;
  // Holds a value read from the input when `legacy` is false; the legacy alternative leaves it at
  // 0.
  std::uint8_t number = 0;
};

platform::Status read_json(const json::Value& v, Version& out) {
  static constexpr std::string_view kLegacy[] = {"legacy"};
  // The alternatives are tried in this order, and the second runs when the first has failed. If
  // both fail, their own errors give way to one message that names TransactionVersion.
  return json::read_untagged(
      v, "TransactionVersion",
      [&]() -> platform::Status {
        auto r = json::read_unit_variant(v, kLegacy);
        if (!r) return std::move(r).error();
        // Set after the name has matched, so a failed first attempt leaves no trace when the
        // number is read next.
        out.legacy = true;
        return {};
      },
      [&] { return json::read_json(v, out.number); });
}

}  // namespace fixture

namespace {

using fixture::Message;

// Besides being input, this is the exact text expected from the writer, so it has no spaces and
// keeps its members in write_json's order.
const std::string kMessage =
    R"({"transaction_hash":"5xT","quorix_transaction_hash":null,"type":"Claim",)"
    R"("request_account_address":"Acc1","request_account_data":[1,2,255],"retry_count":4294967295,)"
    R"("absolute_start_time_ms":-1})";

std::string read_error(std::string_view text) {
  auto r = json::parse_as<Message>(text);
  if (r.ok()) return "ok";
  return r.error().message();
}

// kMessage with one member's value replaced.
std::string with(std::string_view key, std::string_view value) {
  // The search includes the opening quote and the colon, so `transaction_hash` is not found inside
  // `quorix_transaction_hash`.
  return json_test::replace_member(kMessage, key, value);
}

TEST(Typed, ReadsRecordFromObject) {
  auto r = json::parse_as<Message>(kMessage);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->transaction_hash, "5xT");
  EXPECT_FALSE(r->quorix_transaction_hash.has_value());
  EXPECT_EQ(r->type, fixture::Type::Claim);
  EXPECT_EQ(r->request_account_data, (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(r->retry_count, 4294967295u);
  EXPECT_EQ(r->absolute_start_time_ms, -1);

  // Absent optional, unknown keys of any shape, keys in any order.
  auto r2 = json::parse_as<Message>(
      R"({"x":{"deep":[1,{"y":null}]},"retry_count":0,"absolute_start_time_ms":5,"type":{"Swap":null},)"
      R"("request_account_data":[],"request_account_address":"A","transaction_hash":"T","quorix_transaction_hash":"Q"})");
  // `type` comes as a map with null here, and the nested unknown member `x` stands before all the
  // known ones.
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->type, fixture::Type::Swap);
  EXPECT_EQ(r2->quorix_transaction_hash, std::optional<std::string>("Q"));
  EXPECT_TRUE(r2->request_account_data.empty());
}

TEST(Typed, RecordErrorsWithPositions) {
  // The position is that of the value or key at fault. `retry_count` has its value at column 153,
  // so the ten digits of 4294967296, one above the largest u32, end at column 162.
  // 9223372036854775808 is 2^63: it parses as u64 and is refused when it has to fit i64. A missing
  // field has no place of its own and is reported at the closing brace, column 24 in the first
  // case.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"transaction_hash":"a"})", "missing field `type` at line 1 column 24"},
      {R"({"retry_count":1,"retry_count":1})", "duplicate field `retry_count` at line 1 column 30"},
      // Repeats of the optional member count too; unknown keys may repeat.
      {R"({"quorix_transaction_hash":null,"quorix_transaction_hash":null})",
       "duplicate field `quorix_transaction_hash` at line 1 column 57"},
      {with("type", R"("swap")"),
       "unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep` at line 1 column 70"},
      {with("type", R"({"Swap":1})"), "invalid type: integer `1`, expected unit at line 1 column 73"},
      {with("type", R"({"Swap":null,"Claim":null})"),
       "invalid value: map, expected map with a single key at line 1 column 65"},
      {with("type", "3"), "invalid type: integer `3`, expected string or map at line 1 column 65"},
      {with("retry_count", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 162"},
      {with("retry_count", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 154"},
      {with("retry_count", "3.0"), "invalid type: floating point `3.0`, expected u32 at line 1 column 155"},
      {with("retry_count", "3e0"), "invalid type: floating point `3.0`, expected u32 at line 1 column 155"},
      {with("retry_count", "\"3\""), "invalid type: string \"3\", expected u32 at line 1 column 155"},
      {with("absolute_start_time_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 207"},
      {with("request_account_data", "[1,256]"), "invalid value: integer `256`, expected u8 at line 1 column 134"},
      {with("request_account_data", "[1,-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 133"},
      {with("request_account_data", "[1.5]"), "invalid type: floating point `1.5`, expected u8 at line 1 column 132"},
      {with("request_account_data", "[null]"), "invalid type: null, expected u8 at line 1 column 133"},
      {with("request_account_data", "{}"), "invalid type: map, expected a sequence at line 1 column 129"},
      {with("transaction_hash", "true"), "invalid type: boolean `true`, expected a string at line 1 column 24"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"null", "invalid type: null, expected struct Message at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Message at line 1 column 3"},
      {kMessage + " x", "trailing characters at line 1 column 193"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Typed, IntegerBoundsPerWidth) {
  // The first argument is there for its type, which selects the target of the read; its value is
  // not used.
  auto err = [](auto zero, std::string_view text) -> std::string {
    auto v = json::parse(text);
    auto r = json::read<decltype(zero)>(*v);
    // Cuts off the position. When the message has none, find gives npos and substr returns the
    // whole text, so both forms compare equal.
    return r.ok() ? "ok" : r.error().message().substr(0, r.error().message().find(" at line"));
  };
  EXPECT_EQ(err(std::uint8_t{}, "255"), "ok");
  EXPECT_EQ(err(std::uint16_t{}, "65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(err(std::uint64_t{}, "18446744073709551615"), "ok");
  // One above the largest u64 has already become f64 in the parser, so this is a wrong type and
  // not a value out of range.
  EXPECT_EQ(err(std::uint64_t{}, "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(err(std::int8_t{}, "-128"), "ok");
  EXPECT_EQ(err(std::int8_t{}, "-129"), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(err(std::int8_t{}, "128"), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(err(std::int32_t{}, "-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(err(std::int64_t{}, "9223372036854775807"), "ok");
  EXPECT_EQ(err(std::int64_t{}, "-0"), "invalid type: floating point `-0.0`, expected i64");
  // Whole in value, but the exponent makes it f64, and integer targets take no f64; the message
  // shows the number as 1000.0, not as it was written.
  EXPECT_EQ(err(std::int64_t{}, "1e3"), "invalid type: floating point `1000.0`, expected i64");
  // The reverse is allowed: a double takes a number that was parsed as an integer.
  EXPECT_EQ(err(double{}, "7"), "ok");
  EXPECT_EQ(err(bool{}, "0"), "invalid type: integer `0`, expected a boolean");
}

TEST(Typed, DepthLimitAppliesInsideSkippedValues) {
  // 127 brackets and the record's own brace make 128 levels, the deepest nesting accepted,
  // although the member is unknown and its value is not used.
  std::string deep128 = std::string(128 - 1, '[') + std::string(128 - 1, ']');  // plus the record's own level
  std::string ok = kMessage;
  ok.insert(1, "\"skip\":" + deep128 + ",");
  EXPECT_EQ(read_error(ok), "ok");
  std::string bad = kMessage;
  bad.insert(1, "\"skip\":" + std::string(128, '[') + std::string(128, ']') + ",");
  // The first eight bytes are `{"skip":`, so the 128th bracket is column 136 and level 129; the
  // error is placed one column later.
  EXPECT_EQ(read_error(bad), "recursion limit exceeded at line 1 column 137");
}

TEST(Typed, ArrayForm) {
  const std::string seven = R"(["5xT",null,"Sweep","Acc1",[7],3,-2])";
  auto r = json::parse_as<Message>(seven);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->type, fixture::Type::Sweep);
  EXPECT_EQ(r->absolute_start_time_ms, -2);

  // The length is known to be short when the closing bracket is reached, and that is column 33.
  EXPECT_EQ(read_error(R"(["5xT",null,"Sweep","Acc1",[7],3])"),
            "invalid length 6, expected struct Message with 7 elements at line 1 column 33");
  // "Sweep" falls in the place of the optional hash and is a fine string there, so the failure is
  // the length and not a wrong type.
  EXPECT_EQ(read_error(R"(["5xT","Sweep"])"),
            "invalid length 2, expected struct Message with 7 elements at line 1 column 15");
  // From text an eighth element is where reading stops.
  EXPECT_EQ(read_error(R"(["5xT",null,"Sweep","Acc1",[7],3,-2, 8])"), "trailing characters at line 1 column 38");
  // From a generic value it is a length error.
  auto v = json::parse(R"(["5xT",null,"Sweep","Acc1",[7],3,-2,8])", {.keep_positions = false});
  // The finished array has all eight elements, so its length can be compared; positions were
  // switched off, so the message ends without one.
  auto from_value = json::read<Message>(*v);
  ASSERT_FALSE(from_value.ok());
  EXPECT_EQ(from_value.error().message(), "invalid length 8, expected fewer elements in array");
}

TEST(Typed, DefaultedMembersMayBeLeftOutOfTheArrayForm) {
  // Shows a result as fee/log/tail/units, with `-` for an empty log, so that one string covers all
  // four members.
  auto read = [](std::string_view text) -> std::string {
    auto v = json::parse(text, {.duplicate_keys = json::DuplicateKeys::last_wins, .keep_positions = false});
    auto r = json::read<fixture::Meta>(*v);
    if (!r.ok()) return r.error().message();
    return std::to_string(r->fee) + "/" + (r->log ? *r->log : "-") + "/" + std::to_string(r->tail) + "/" +
           std::to_string(r->units);
  };
  EXPECT_EQ(read("[1,\"x\"]"), "1/x/-1/0");
  EXPECT_EQ(read("[1,null,7,9]"), "1/-/7/9");
  // `log` is optional, but in the array form it still has to be present; the object {"fee":1}
  // below is accepted without it.
  EXPECT_EQ(read("[1]"), "invalid length 1, expected struct Meta with 4 elements");
  EXPECT_EQ(read("[1,null,7,9,0]"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read("{\"fee\":1}"), "1/-/-1/0");
  EXPECT_EQ(read("{\"log\":\"a\"}"), "missing field `fee`");
  // Last-wins values never report a repeat.
  EXPECT_EQ(read("{\"fee\":1,\"fee\":2}"), "2/-/-1/0");
}

TEST(Typed, ErrorsFromCodeBuiltValuesHaveNoPosition) {
  json::Value v = json::Value::object();
  // A value built in code has no place in a text, so the message for -3 ends without line and
  // column.
  v.insert("fee", json::Value(-3));
  auto r = json::read<fixture::Meta>(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: integer `-3`, expected u64");
}

TEST(Typed, UntaggedUnionTriesAlternativesInOrder) {
  auto read = [](std::string_view text) -> std::string {
    auto r = json::parse_as<fixture::Version>(text);
    if (!r.ok()) return r.error().message();
    // to_string takes the uint8_t as an int, so 255 is printed as digits and not as a character.
    return r->legacy ? "legacy" : std::to_string(r->number);
  };
  EXPECT_EQ(read("\"legacy\""), "legacy");
  EXPECT_EQ(read("{\"legacy\":null}"), "legacy");
  EXPECT_EQ(read("0"), "0");
  EXPECT_EQ(read("255"), "255");
  // Each fails both alternatives: 256 and -1 are outside u8, 1.0 is f64, null is neither a name
  // nor a number, and names are compared with regard to case.
  for (const char* bad : {"256", "-1", "\"v0\"", "\"Legacy\"", "1.0", "null"}) {
    EXPECT_EQ(read(bad).rfind("data did not match any variant of untagged enum TransactionVersion at line 1", 0), 0u)
        << bad;
  }
}

TEST(Typed, VariantsWithData) {
  static constexpr std::string_view kNames[] = {"AccountInUse", "InstructionError", "DuplicateInstruction",
                                                "InsufficientFundsForRent"};
  // A Variant points into the value it was read from, so the values stay here.
  std::vector<std::unique_ptr<json::Value>> keep;
  auto variant = [&](std::string_view text) {
    // The vector may move its pointers when it grows, but the values they own stay where they are,
    // so variants from earlier calls still point at live values.
    keep.push_back(std::make_unique<json::Value>(*json::parse(text, {.keep_positions = false})));
    return json::read_variant(*keep.back(), kNames);
  };

  auto plain = variant("\"AccountInUse\"");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->index, 0u);
  EXPECT_TRUE(plain->unit().ok());

  auto tuple = variant(R"({"InstructionError":[2,{"Custom":6001}]})");
  ASSERT_TRUE(tuple.ok());
  EXPECT_EQ(tuple->index, 1u);
  ASSERT_TRUE(tuple->tuple().ok());
  // The first dereference takes the result out of the call, the second follows the pointer in it
  // to the array of 2 and the Custom object.
  EXPECT_EQ((*tuple->tuple())->size(), 2u);

  auto bare = variant("\"InstructionError\"");
  ASSERT_TRUE(bare.ok());
  // A bare name is accepted by read_variant for any entry of the table; whether data was needed
  // shows when the caller asks for one of the shapes.
  EXPECT_EQ(bare->tuple().error().message(), "invalid type: unit variant, expected tuple variant");
  EXPECT_EQ(bare->newtype().error().message(), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(bare->struct_variant().error().message(), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(variant(R"({"InsufficientFundsForRent":[1]})")->struct_variant().error().message(),
            "invalid type: sequence, expected struct variant");

  EXPECT_EQ(variant("{}").error().message(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(variant("[1]").error().message(), "invalid type: sequence, expected string or map");
  EXPECT_EQ(variant("\"accountInUse\"").error().message(),
            "unknown variant `accountInUse`, expected one of `AccountInUse`, `InstructionError`, "
            "`DuplicateInstruction`, `InsufficientFundsForRent`");

  static constexpr std::string_view kOne[] = {"base64"};
  static constexpr std::string_view kTwo[] = {"Ok", "Err"};
  // The wording depends on the number of names: a single one stands alone, two are joined by `or`,
  // and the four above are listed after `one of`.
  EXPECT_EQ(json::read_variant(json::Value("x"), kOne).error().message(), "unknown variant `x`, expected `base64`");
  EXPECT_EQ(json::read_variant(json::Value("x"), kTwo).error().message(),
            "unknown variant `x`, expected `Ok` or `Err`");
}

TEST(Typed, RoundTripThroughTheWriter) {
  auto r = json::parse_as<Message>(kMessage);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::to_json(*r), kMessage);
  // A quote and a line break both need escaping in JSON, so this value survives if the writer
  // escapes what the parser decodes.
  r->quorix_transaction_hash = "h\"\n";
  auto again = json::parse_as<Message>(json::to_json(*r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->quorix_transaction_hash, r->quorix_transaction_hash);
}

TEST(Typed, ContextKeepsThePosition) {
  auto v = json::parse("[1,\n true]");
  ASSERT_TRUE(v.ok());
  std::vector<std::uint64_t> out;
  auto st = json::read_json(*v, out);
  ASSERT_FALSE(st.ok());
  // The error from read_json carries the place of the value, and locate turns it into line and
  // column, so it has to be given the same text that was parsed.
  auto located = json::locate("[1,\n true]", std::move(st).error().context("reading the list"));
  EXPECT_EQ(located.message(), "reading the list at line 2 column 5");
  ASSERT_EQ(located.causes().size(), 1u);
  // The original message becomes the cause and does not repeat the position.
  EXPECT_EQ(located.causes()[0], "invalid type: boolean `true`, expected u64");
  ASSERT_NE(located.payload<json::ParseError>(), nullptr);
  EXPECT_EQ(located.payload<json::ParseError>()->line, 2u);
}

}  // namespace
