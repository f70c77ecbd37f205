#pragma once
// U256: an unsigned 256-bit amount (swap output amounts), held as two unsigned
// 128-bit halves, low half first. Display is plain decimal ("0" for zero, no
// sign, separators or padding); debug is `U256([low, high])` with both halves
// in decimal. Arithmetic is checked: an overflow gives nullopt, never a wrap.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cross_chain_primitives {

class U256 {
 public:
  using Half = unsigned __int128;

  constexpr U256() = default;
  // The amount in the low half, zero in the high half.
  constexpr explicit U256(uint64_t value) : low_(value) {}
  static constexpr U256 from_halves(Half low, Half high) {
    U256 v;
    v.low_ = low;
    v.high_ = high;
    return v;
  }
  static constexpr U256 max() { return from_halves(~Half{0}, ~Half{0}); }

  // Decimal digits only (no sign, no blanks, at least one digit); nullopt
  // for anything else or a value above max().
  static std::optional<U256> from_dec_str(std::string_view digits);

  constexpr Half low() const { return low_; }
  constexpr Half high() const { return high_; }

  std::optional<U256> checked_add(const U256& other) const;
  std::optional<U256> checked_sub(const U256& other) const;
  std::optional<U256> checked_mul(const U256& other) const;

  std::string display() const;
  std::string debug() const;

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    if (a.high_ != b.high_) return a.high_ < b.high_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.low_ != b.low_) return a.low_ < b.low_ ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }

 private:
  Half low_ = 0;
  Half high_ = 0;
};

// Free display form, for callers that format values generically.
inline std::string to_string(const U256& v) { return v.display(); }

}  // namespace cross_chain_primitives
