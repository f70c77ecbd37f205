// Compact writing: escapes, integer extremes, doubles, value trees.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace json = platform::json;

namespace {

TEST(Writer, EscapesMinimally) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain / text", "\"plain / text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever is written reads back to the same text.
    auto back = json::parse(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(back->as_string(), c.in);
  }
}

// Bytes that are not UTF-8 never reach the output raw: each byte that does
// not begin a well-formed sequence becomes U+FFFD, the rest stays.
TEST(Writer, InvalidUtf8IsReplaced) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\x80", r},                          // stray continuation byte
      {"\xc0\xaf", r + r},                  // over-long '/'
      {"\xe0\x80\xaf", r + r + r},          // over-long, three bytes
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xe2\x82", r + r},                  // cut by the end
      {"\xe2\x82\"", r + r + "\\\""},       // cut by a quote, which stays escaped
      {"\xf0\x9f\x98\x80\xf0\x9f", "\xf0\x9f\x98\x80" + r + r},
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},  // the edges that are valid
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.shown + "\"");
    auto back = json::parse(out);
    ASSERT_TRUE(back.ok()) << out;
  }
  // Keys and texts inside trees go through the same path.
  json::Value v = json::Value::object();
  v.insert("k\xfe", json::Value(std::string("v\xc3")));
  EXPECT_EQ(json::to_string(v), "{\"k" + r + "\":\"v" + r + "\"}");
}

TEST(Writer, IntegersAndDoubles) {
  std::string out;
  json::Writer w(out);
  w.begin_array()
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::int64_t>::max())
      .value(std::uint8_t{255})
      .value(-0)
      .value(1.0)
      .value(0.1)
      .value(1.5e-7)
      .value(1e20)
      .value(123456.789)
      .value(-2.5)
      .value(std::nan(""))
      .value(std::numeric_limits<double>::infinity())
      .end_array();
  EXPECT_EQ(out,
            "[18446744073709551615,-9223372036854775808,9223372036854775807,255,0,1.0,0.1,1.5e-7,1e20,"
            "123456.789,-2.5,null,null]");
  EXPECT_EQ(json::format_double(1e16), "1e16");
  EXPECT_EQ(json::format_double(1234567890123456.0), "1234567890123456.0");
  EXPECT_EQ(json::format_double(0.00001), "0.00001");
  EXPECT_EQ(json::format_double(0.000001), "1e-6");
  EXPECT_EQ(json::format_double(5e-324), "5e-324");
}

TEST(Writer, RecordsOptionalsAndVectors) {
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  std::vector<std::uint8_t> bytes = {0, 7, 255};
  std::vector<std::uint8_t> empty;
  std::vector<std::string> texts = {"a", "b"};
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("none", none)
      .member("some", some)
      .member("bytes", bytes)
      .member("empty", empty)
      .member("texts", texts)
      .member("flag", false)
      .member("nested", json::Value::object())
      .key("raw")
      .raw("[1,{}]")
      .key("inner")
      .begin_object()
      .member("k", nullptr)
      .end_object()
      .end_object();
  EXPECT_EQ(out, R"({"none":null,"some":"x","bytes":[0,7,255],"empty":[],"texts":["a","b"],"flag":false,)"
                 R"("nested":{},"raw":[1,{}],"inner":{"k":null}})");
}

TEST(Writer, ValueTreesKeepInsertionOrder) {
  json::Value v;
  v.insert("zeta", 1);
  v.insert("alpha", json::Value::array());
  v.find("alpha")->push_back(-5);
  v.find("alpha")->push_back(json::Value());
  v.find("alpha")->push_back("s");
  v.insert("zeta", true);  // replaced in place
  EXPECT_EQ(json::to_string(v), R"({"zeta":true,"alpha":[-5,null,"s"]})");
  auto back = json::parse(json::to_string(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(json::Value(5), json::Value(std::uint64_t{5}));  // non-negative signed is u64
  EXPECT_FALSE(json::Value(5) == json::Value(5.0));
}

}  // namespace
