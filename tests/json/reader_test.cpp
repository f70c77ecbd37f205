// Text reading: syntax, numbers, strings, depth, repeated keys, positions.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json/json.hpp"

namespace json = platform::json;

namespace {

// Folds a parse into one string, the message with its position or "ok", so that a table can expect
// success and failure through the same comparison.
std::string parse_error(std::string_view text, json::ParseOptions options = {}) {
  auto r = json::parse(text, options);
  if (r.ok()) return "ok";
  return r.error().message();
}

TEST(Reader, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2] [", "trailing characters at line 1 column 7"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"truth", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"{\n  \"a\": [1,\n  2,,]}", "expected value at line 3 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Reader, ErrorPayloadHasPartsAndDebugForm) {
  auto r = json::parse("[1,\n2 x]");
  ASSERT_FALSE(r.ok());
  const auto* pe = r.error().payload<json::ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->message, "expected `,` or `]`");
  EXPECT_EQ(pe->line, 2u);
  EXPECT_EQ(pe->column, 3u);
  EXPECT_EQ(pe->debug(), "Error(\"expected `,` or `]`\", line: 2, column: 3)");
  EXPECT_EQ(pe->display(), r.error().message());
}

TEST(Reader, NumbersKeepTheirKind) {
  // A number without fraction or exponent is u64 if it is not negative and fits, i64 if it is
  // negative and fits, and f64 otherwise. 18446744073709551615 is 2^64-1, the last u64; one more
  // becomes f64 instead of failing. `-0` is f64 because an integer cannot hold the sign of zero.
  struct Case {
    std::string text;
    json::Kind kind;
  } cases[] = {
      {"0", json::Kind::u64},
      {"18446744073709551615", json::Kind::u64},
      {"18446744073709551616", json::Kind::f64},
      {"-1", json::Kind::i64},
      {"-9223372036854775808", json::Kind::i64},
      {"-9223372036854775809", json::Kind::f64},
      {"-0", json::Kind::f64},
      {"1.0", json::Kind::f64},
      {"1e2", json::Kind::f64},
      {"1e-400", json::Kind::f64},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(json::parse("0.1")->as_f64(), 0.1);
  EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
  // -0.0 compares equal to 0.0, so the sign bit has to be tested to show that the minus was kept.
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_f64()));
}

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
  auto r = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "é€😀", "\u0000"])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe2\x82\xac");
  // The two escapes are one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four
  // UTF-8 bytes and not as two encoded surrogates.
  EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The length is given because a plain "\0" literal would become an empty string and hide a lost
  // byte.
  EXPECT_EQ(a[4].as_string(), std::string(1, '\0'));
  // Long runs go through the word-at-a-time scan; the stop bytes must still be seen.
  std::string long_text = "\"" + std::string(37, 'a') + "\\n" + std::string(20, 'b') + "\"";
  // With 37 letters the backslash is at offset 38 of the text, a multiple of neither 4 nor 8, so
  // it falls inside a word and not on the edge of one.
  EXPECT_EQ(json::parse(long_text)->as_string(), std::string(37, 'a') + "\n" + std::string(20, 'b'));
  EXPECT_EQ(parse_error("\"" + std::string(21, 'a') + "\x01\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23");
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Reader, DepthLimitIs128) {
  EXPECT_EQ(parse_error(nested(128)), "ok");
  // The 129th bracket is one level too many, and the error is placed one column after it, at the
  // first closing bracket.
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 130");
  // Objects count as levels too, wherever the nesting sits.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  // rfind with start 0 can match at the front alone, so a result of 0 means "begins with"; the
  // position stays unchecked.
  EXPECT_EQ(parse_error(objects).rfind("recursion limit exceeded", 0), 0u);
  // Far too deep input fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')).rfind("recursion limit exceeded", 0), 0u);
}

TEST(Reader, RepeatedKeysByMode) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  auto all = json::parse(text, {.duplicate_keys = json::DuplicateKeys::keep_all});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // All three members are kept, yet a lookup finds the later `a`, the same answer as under
  // last_wins.
  EXPECT_EQ(all->find("a")->as_u64(), 3u);

  auto last = json::parse(text, {.duplicate_keys = json::DuplicateKeys::last_wins});
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ(last->as_object()[0].key, "a");  // first place, last value
  EXPECT_EQ(last->as_object()[0].value.as_u64(), 3u);
  EXPECT_EQ(json::to_string(*last), R"({"a":3,"b":2})");

  EXPECT_EQ(parse_error(text, {.duplicate_keys = json::DuplicateKeys::refuse}),
            "duplicate field `a` at line 1 column 16");
  // Nested objects are separate scopes.
  EXPECT_EQ(parse_error(R"({"a":{"a":1},"b":{"a":2}})", {.duplicate_keys = json::DuplicateKeys::refuse}), "ok");
}

TEST(Reader, RepeatedKeysInLargeObjects) {
  // Past the linear scan the key index must find repeats just the same.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":100,\"k39\":200}";
  auto last = json::parse(text, {.duplicate_keys = json::DuplicateKeys::last_wins});
  ASSERT_TRUE(last.ok());
  // The text has 42 members but 40 different keys; the repeats overwrite k3 and k39 where they
  // stand and append nothing.
  EXPECT_EQ(last->size(), 40u);
  EXPECT_EQ(last->find("k3")->as_u64(), 100u);
  EXPECT_EQ(last->find("k39")->as_u64(), 200u);
  EXPECT_EQ(last->as_object()[3].key, "k3");
  EXPECT_EQ(parse_error(text, {.duplicate_keys = json::DuplicateKeys::refuse}).rfind("duplicate field `k3`", 0), 0u);
}

TEST(Reader, KeepsMemberOrderAndPositions) {
  auto r = json::parse(" {\"z\":1,\"a\":[true,null]} ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_object()[0].key, "z");
  EXPECT_EQ(r->as_object()[1].key, "a");
  // Positions are byte offsets from 0 with the end excluded, unlike the columns in messages, which
  // count from 1. The space is offset 0, the opening brace 1 and the closing brace 23, so the
  // object is 1 to 24.
  EXPECT_EQ(r->source_begin(), 1u);
  EXPECT_EQ(r->source_end(), 24u);
  const json::Value& arr = r->as_object()[1].value;
  EXPECT_EQ(arr.source_begin(), 12u);
  EXPECT_EQ(arr.as_array()[1].source_begin(), 18u);
  EXPECT_EQ(arr.as_array()[1].source_end(), 22u);

  auto bare = json::parse("[1]", {.keep_positions = false});
  EXPECT_FALSE(bare->has_position());
  EXPECT_FALSE(bare->as_array()[0].has_position());
}

}  // namespace
