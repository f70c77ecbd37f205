#pragma once
// Request accounts and a log capture for the engine tests.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_data.hpp"
#include "platform/core/log.hpp"

namespace engine_test {

namespace layout = common::request_layout;

inline void put_u32(std::vector<uint8_t>& a, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) a[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_text(std::vector<uint8_t>& a, size_t off, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) a[off + i] = static_cast<uint8_t>(text[i]);
}

// Account bytes of `kind` with `status` and `chain_id` at the layout's offsets.
inline std::vector<uint8_t> account(common::RequestData::Kind kind, uint8_t status, uint32_t chain_id) {
  using K = common::RequestData::Kind;
  size_t len = kind == K::Deposit ? layout::kDepositLen : kind == K::Swap ? layout::kSwapLen : layout::kWithdrawalLen;
  std::vector<uint8_t> a(len, 0);
  a[0] = static_cast<uint8_t>(kind);
  if (kind == K::Deposit) {
    a[layout::kDepositStatus] = status;
    put_u32(a, layout::kDepositChainId, chain_id);
  } else {
    a[layout::kStatus] = status;
    put_u32(a, layout::kChainId, chain_id);
  }
  return a;
}

inline common::RequestData decode(const std::vector<uint8_t>& bytes) {
  return common::RequestData::deserialize(bytes).value();
}

// Captures finished log lines, without colour; the time stamp is cut off so
// a line reads "ERROR common::poller: ...".
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    platform::log::set_color(false);
    platform::log::set_filter(filter);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      auto space = line.find(' ');
      lines_.emplace_back(space == std::string_view::npos ? line : line.substr(space + 1));
    });
  }
  ~LogCapture() {
    platform::log::set_sink({});
    platform::log::set_filter("");
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace engine_test
