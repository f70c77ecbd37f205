/*
 * Decodes a request account in one pass: the first byte picks the variant, its exact length and
 * where its status byte lies, and the variant is built only once length and status have passed.
 * Because the length is proved equal to the array's size first, the copy and the later reads at
 * fixed offsets need no bounds checks.
 */
#include "common/request_data.hpp"

#include <string>

#include "platform/core/log.hpp"

namespace common {
namespace {

constexpr std::string_view kTarget = "common::poller";
constexpr uint8_t kMaxStatus = 3;

platform::Error invalid_account_data() { return platform::Error("InvalidAccountData"); }

// Copies as many bytes as the variant's array holds and never looks at account.size(); a shorter
// span would be read past its end.
template <class V>
void copy_into(V& v, std::span<const uint8_t> account) {
  std::memcpy(v.bytes.data(), account.data(), v.bytes.size());
}

}  // namespace

RequestData::RequestData(Key, Kind kind, std::span<const uint8_t> account) {
  // The variant's array is value-initialised once and then overwritten; no
  // temporary holds the account on the way.
  switch (kind) {
    case Kind::Deposit: copy_into(value_.emplace<Deposit>(), account); break;
    case Kind::Swap: copy_into(value_.emplace<Swap>(), account); break;
    case Kind::Withdrawal: copy_into(value_.emplace<Withdrawal>(), account); break;
  }
}

platform::Result<RequestData> RequestData::deserialize(std::span<const uint8_t> account) {
  if (account.empty()) return invalid_account_data();
  const uint8_t first = account[0];
  // Left unset here: each case that goes on past the switch sets all three, and the default case
  // returns.
  Kind kind;
  size_t length;
  size_t status_at;
  switch (first) {
    case 0:
      kind = Kind::Deposit, length = request_layout::kDepositLen, status_at = request_layout::kDepositStatus;
      break;
    case 1: kind = Kind::Swap, length = request_layout::kSwapLen, status_at = request_layout::kStatus; break;
    case 2:
      kind = Kind::Withdrawal, length = request_layout::kWithdrawalLen, status_at = request_layout::kStatus;
      break;
    default:
      if (platform::log::enabled(platform::log::Level::Error, kTarget)) {
        platform::log::write(platform::log::Level::Error, kTarget,
                             {platform::log::message("First byte has no match: " + std::to_string(first))});
      }
      return platform::Error("No matching bytes");
  }
  // An exact match, so a swap of 591 or 593 bytes is refused alike. It must precede the status
  // check, since it puts status_at inside the span.
  if (account.size() != length) return invalid_account_data();
  if (account[status_at] > kMaxStatus) return invalid_account_data();
  return platform::Result<RequestData>(std::in_place, Key{}, kind, account);
}

uint8_t RequestData::status() const {
  return std::visit([](const auto& v) { return v.status(); }, value_);
}

uint32_t RequestData::chain_id() const {
  return std::visit([](const auto& v) { return v.chain_id(); }, value_);
}

// The view points into this object and ends with it. The lambda takes the variant by reference, as
// a copy would leave the span dangling.
std::span<const uint8_t> RequestData::bytes() const {
  return std::visit([](const auto& v) { return std::span<const uint8_t>(v.bytes); }, value_);
}

}  // namespace common
