// Value equality: an equivalence over everything code can build, repeated
// keys and NaNs included; member order does not count, array order does.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace json = platform::json;

namespace {

json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.push_back(json::Member{k, std::move(v)});
  return json::Value(std::move(o));
}

// Values in classes: two values are equal exactly when their classes are the
// same. Checking every pair shows reflexivity, symmetry and transitivity.
TEST(ValueEquality, IsAnEquivalenceWithRepeatedKeysAndNaNs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const json::Value nested = object({{"d", nullptr}, {"d", true}});
  const json::Value nested_swapped = object({{"d", true}, {"d", nullptr}});
  struct Item {
    int cls;
    const char* what;
    json::Value v;
  };
  const std::vector<Item> items = {
      {0, "plain", object({{"a", 1}, {"b", 2}})},
      {0, "plain, other order", object({{"b", 2}, {"a", 1}})},
      {1, "repeated key", object({{"a", 1}, {"a", 2}})},
      {1, "repeated key, other order", object({{"a", 2}, {"a", 1}})},
      {2, "repeated key, one value twice", object({{"a", 2}, {"a", 2}})},
      {3, "what a last-wins reader keeps", object({{"a", 2}})},
      {4, "repeated key beside another", object({{"a", 1}, {"a", 2}, {"b", 2}})},
      {4, "the same, shuffled", object({{"a", 2}, {"b", 2}, {"a", 1}})},
      {5, "one member fewer than class 4 has", object({{"a", 1}, {"b", 2}, {"b", 2}})},
      {6, "nested repeated key", object({{"x", json::Array{1, nested}}, {"y", 0}})},
      {6, "nested, members swapped inside and out", object({{"y", 0}, {"x", json::Array{1, nested_swapped}}})},
      {7, "array order counts", object({{"x", json::Array{nested, 1}}, {"y", 0}})},
      {8, "NaN", json::Value(nan)},
      {8, "another NaN", json::Value(-std::nan("7"))},
      {9, "a NaN inside", object({{"n", nan}, {"n", 1.5}})},
      {9, "a NaN inside, other order", object({{"n", 1.5}, {"n", nan}})},
      {10, "zero", json::Value(0.0)},
      {10, "negative zero", json::Value(-0.0)},
      {11, "integer zero is another kind", json::Value(0)},
      {12, "empty object", json::Value::object()},
      {13, "empty array", json::Value::array()},
      {14, "null", json::Value()},
  };
  for (const Item& a : items) {
    for (const Item& b : items) {
      EXPECT_EQ(a.v == b.v, a.cls == b.cls) << a.what << " vs " << b.what;
    }
  }
}

// Values read from text (no repeated key) keep the answers they had.
TEST(ValueEquality, ParsedObjectsIgnoreMemberOrder) {
  auto a = json::parse(R"({"k":[1,{"p":true,"q":null}],"m":"s","n":-2})");
  auto b = json::parse(R"({"n":-2,"m":"s","k":[1,{"q":null,"p":true}]})");
  auto c = json::parse(R"({"n":-2,"m":"s","k":[{"q":null,"p":true},1]})");
  auto d = json::parse(R"({"n":-2,"m":"s","k":[1,{"q":null,"p":true}],"o":0})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *d);
  EXPECT_FALSE(*d == *a);
}

}  // namespace
