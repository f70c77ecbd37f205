#include "cross_chain_primitives/u256.hpp"

#include <boost/multiprecision/cpp_int.hpp>

namespace cross_chain_primitives {
namespace {

namespace mp = boost::multiprecision;
// Wide enough that the sum or product of two 256-bit values cannot wrap, so
// overflow is a plain comparison with the 256-bit maximum.
using Wide = mp::uint512_t;

Wide to_wide(const U256& v) { return (Wide(v.high()) << 128) | Wide(v.low()); }

const Wide& wide_max() {
  static const Wide m = to_wide(U256::max());
  return m;
}

std::optional<U256> from_wide(const Wide& w) {
  if (w > wide_max()) return std::nullopt;
  const Wide mask = (Wide(1) << 128) - 1;
  return U256::from_halves(static_cast<U256::Half>(w & mask), static_cast<U256::Half>(w >> 128));
}

std::string half_decimal(U256::Half h) { return mp::uint128_t(h).str(); }

}  // namespace

std::optional<U256> U256::from_dec_str(std::string_view digits) {
  // At most 78 digits fit; longer inputs (leading zeros aside) cannot, so the
  // loop never holds more than a few words however long the input is.
  if (digits.empty()) return std::nullopt;
  Wide acc = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    acc = acc * 10 + static_cast<unsigned>(c - '0');
    if (acc > wide_max()) return std::nullopt;
  }
  return from_wide(acc);
}

std::optional<U256> U256::checked_add(const U256& other) const { return from_wide(to_wide(*this) + to_wide(other)); }

std::optional<U256> U256::checked_sub(const U256& other) const {
  if (*this < other) return std::nullopt;
  return from_wide(to_wide(*this) - to_wide(other));
}

std::optional<U256> U256::checked_mul(const U256& other) const { return from_wide(to_wide(*this) * to_wide(other)); }

std::string U256::display() const { return to_wide(*this).str(); }

std::string U256::debug() const { return "U256([" + half_decimal(low_) + ", " + half_decimal(high_) + "])"; }

}  // namespace cross_chain_primitives
