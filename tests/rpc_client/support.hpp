#pragma once
// Shared helpers of the client unit tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"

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

// Collects the log lines written while it lives, as "LEVEL target: message ...".
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    platform::log::set_color(false);
    platform::log::set_filter(filter);
    platform::log::set_sink([this](std::string_view line) {
      // Drop the time stamp: "2026-01-02T03:04:05.123456Z  INFO target: ..."
      const auto space = line.find(' ');
      std::string rest(space == std::string_view::npos ? line : line.substr(space + 1));
      rest.erase(0, rest.find_first_not_of(' '));
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(rest));
    });
  }
  ~LogCapture() {
    platform::log::set_sink({});
    platform::log::set_filter("error");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rpc_test
