#pragma once
// Shared helpers of the client unit tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "support/log_capture.hpp"

namespace rpc_test {

// A value as the transport builds it: one value per key, no positions.
inline platform::json::Value wire(std::string_view text) {
  platform::json::ParseOptions options;
  options.duplicate_keys = platform::json::DuplicateKeys::last_wins;
  options.keep_positions = false;
  auto v = platform::json::parse(text, options);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(v).value() : platform::json::Value();
}

// The reader's message for `text` read as T, or "ok".
template <class T>
std::string read_error(std::string_view text) {
  auto r = platform::json::read<T>(wire(text));
  return r ? std::string("ok") : r.error().message();
}

}  // namespace rpc_test

#include <mutex>
#include <vector>

#include "platform/core/log.hpp"

namespace rpc_test {

using LogCapture = test_support::LogCapture;

}  // namespace rpc_test
