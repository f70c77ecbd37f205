#pragma once
// Shared by the fuzz targets: an invariant check that aborts (so libFuzzer and
// the corpus replay both report it with the input), quiet logs, and a cursor
// over the input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/core/log.hpp"

#define FUZZ_CHECK(cond, what)                                                                               \
  do {                                                                                                       \
    if (!(cond)) {                                                                                           \
      std::fprintf(stderr, "fuzz invariant broken: %s\n  (%s) at %s:%d\n", what, #cond, __FILE__, __LINE__); \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (0)

namespace fuzz {

// Lines are still formatted (the escaper runs on what the readers log) but
// go nowhere: a run makes millions of them.
inline void quiet_logs() {
  static const bool once = [] {
    platform::log::set_sink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

inline std::string_view text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes bytes off the front of the input: selector bytes and small numbers
// first, the rest as the reader's input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint64_t u64(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    if (n > rest_.size()) n = rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() const { return rest_; }
  std::string_view rest_text() const { return text(rest_); }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace fuzz
