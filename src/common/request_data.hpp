#pragma once
// RequestData: a decoded Quorix request account. The first byte selects one of
// three fixed layouts; each variant keeps the whole account byte for byte in a
// fixed-size array (no heap) and reads its fields at their offsets on demand.
//
//   kind  variant      length  status@  chain_id@
//   0     Deposit      504     236      232
//   1     Swap         592     8        44
//   2     Withdrawal   672     8        44
//
// Swap and withdrawal also hold `user` (12..44) and `request_id` (192..224);
// swap `token_mint` (416..544, NUL-padded text) and `token_is_output` (544,
// nonzero = set); withdrawal `origin_mint` (320..448, NUL-padded text).
// Integers are little-endian. Bytes no field covers are kept unread.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "platform/core/result.hpp"
#include "sdk/pubkey.hpp"

namespace common {

namespace request_layout {
inline constexpr size_t kDepositLen = 504;
inline constexpr size_t kSwapLen = 592;
inline constexpr size_t kWithdrawalLen = 672;

inline constexpr size_t kStatus = 8;  // swap and withdrawal
inline constexpr size_t kUser = 12;
inline constexpr size_t kChainId = 44;
inline constexpr size_t kRequestId = 192;
inline constexpr size_t kRequestIdLen = 32;
inline constexpr size_t kSwapTokenMint = 416;
inline constexpr size_t kSwapTokenIsOutput = 544;
inline constexpr size_t kWithdrawalOriginMint = 320;
inline constexpr size_t kMintLen = 128;
inline constexpr size_t kDepositChainId = 232;
inline constexpr size_t kDepositStatus = 236;
}  // namespace request_layout

namespace detail {
template <size_t N>
struct AccountBytes {
  std::array<uint8_t, N> bytes;

  uint8_t u8_at(size_t off) const { return bytes[off]; }
  uint32_t u32_at(size_t off) const {
    return uint32_t{bytes[off]} | uint32_t{bytes[off + 1]} << 8 | uint32_t{bytes[off + 2]} << 16 |
           uint32_t{bytes[off + 3]} << 24;
  }
  template <size_t W>
  std::span<const uint8_t, W> range(size_t off) const {
    return std::span<const uint8_t, W>(bytes.data() + off, W);
  }
  sdk::Pubkey pubkey_at(size_t off) const {
    std::array<uint8_t, sdk::kPubkeyBytes> k;
    std::memcpy(k.data(), bytes.data() + off, k.size());
    return sdk::Pubkey(k);
  }
};
}  // namespace detail

class RequestData {
 public:
  enum class Kind : uint8_t { Deposit = 0, Swap = 1, Withdrawal = 2 };

  struct Deposit : detail::AccountBytes<request_layout::kDepositLen> {
    uint8_t status() const { return u8_at(request_layout::kDepositStatus); }
    uint32_t chain_id() const { return u32_at(request_layout::kDepositChainId); }
  };

  struct Swap : detail::AccountBytes<request_layout::kSwapLen> {
    uint8_t status() const { return u8_at(request_layout::kStatus); }
    sdk::Pubkey user() const { return pubkey_at(request_layout::kUser); }
    uint32_t chain_id() const { return u32_at(request_layout::kChainId); }
    // Raw bytes; taken whole as UTF-8 text, NULs included.
    std::span<const uint8_t, 32> request_id() const { return range<32>(request_layout::kRequestId); }
    // NUL-padded text; see quorix_helper::bytes_to_string_without_padding.
    std::span<const uint8_t, 128> token_mint() const { return range<128>(request_layout::kSwapTokenMint); }
    bool token_is_output() const { return u8_at(request_layout::kSwapTokenIsOutput) != 0; }
  };

  struct Withdrawal : detail::AccountBytes<request_layout::kWithdrawalLen> {
    uint8_t status() const { return u8_at(request_layout::kStatus); }
    sdk::Pubkey user() const { return pubkey_at(request_layout::kUser); }
    uint32_t chain_id() const { return u32_at(request_layout::kChainId); }
    std::span<const uint8_t, 32> request_id() const { return range<32>(request_layout::kRequestId); }
    std::span<const uint8_t, 128> origin_mint() const { return range<128>(request_layout::kWithdrawalOriginMint); }
  };

  using Variant = std::variant<Deposit, Swap, Withdrawal>;

  // Checks, first failure wins: empty input -> "InvalidAccountData"; first
  // byte 0/1/2 with a length other than the layout's, or a status byte above
  // 3 -> "InvalidAccountData"; any other first byte -> logs ERROR
  // `common::poller` "First byte has no match: {byte}" and fails with
  // "No matching bytes". Nothing else is checked. The errors have no cause.
  // The account bytes are copied once, straight into the result.
  static platform::Result<RequestData> deserialize(std::span<const uint8_t> account);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Read at the variant's own offset.
  uint8_t status() const;
  uint32_t chain_id() const;
  // The whole account as decoded.
  std::span<const uint8_t> bytes() const;

  const Deposit* as_deposit() const { return std::get_if<Deposit>(&value_); }
  const Swap* as_swap() const { return std::get_if<Swap>(&value_); }
  const Withdrawal* as_withdrawal() const { return std::get_if<Withdrawal>(&value_); }
  const Variant& variant() const { return value_; }

  explicit RequestData(const Deposit& d) : value_(d) {}
  explicit RequestData(const Swap& s) : value_(s) {}
  explicit RequestData(const Withdrawal& w) : value_(w) {}

  // Only deserialize() can name this key; it lets the result be built in
  // place inside the Result, so the account is copied exactly once.
  class Key {
    Key() = default;
    friend class RequestData;
  };
  RequestData(Key, Kind kind, std::span<const uint8_t> account);

 private:
  Variant value_;
};

}  // namespace common
