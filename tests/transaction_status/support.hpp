#pragma once
// Reading helpers for these tests: values are parsed the way the RPC
// transport parses an answer (one value per key, the last one; no positions),
// then read by the type's reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace status_test {

inline platform::json::Value transport_value(std::string_view text) {
  platform::json::ParseOptions options;
  options.duplicate_keys = platform::json::DuplicateKeys::last_wins;
  options.keep_positions = false;
  auto v = platform::json::parse(text, options);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? std::move(v).value() : platform::json::Value();
}

// "ok" when `text` reads as T, else the reader's message.
template <class T>
std::string read_outcome(std::string_view text, T* out = nullptr) {
  T value{};
  auto st = read_json(transport_value(text), value);
  if (!st) return st.error().message();
  if (out != nullptr) *out = std::move(value);
  return "ok";
}

}  // namespace status_test
