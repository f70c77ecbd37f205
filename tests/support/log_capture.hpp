#pragma once
// Collects the log lines written while it lives, without their time stamp:
// "LEVEL target: message ...". Colour is switched off; the filter is restored
// to the default (errors only) when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.hpp"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    platform::log::set_color(false);
    platform::log::set_filter(filter);
    platform::log::set_sink([this](std::string_view line) {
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
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
