#include "sdk/ed25519_point.hpp"

#include <array>

namespace sdk {
namespace {

// Field elements mod p = 2^255 - 19 as four little-endian 64-bit limbs, kept
// fully reduced (< p) after every operation so equality is limb equality.
using Fe = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

constexpr uint64_t kAll = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kLow63 = 0x7FFFFFFFFFFFFFFFull;
constexpr Fe kP = {0xFFFFFFFFFFFFFFEDull, kAll, kAll, kLow63};
constexpr Fe kZero = {0, 0, 0, 0};
constexpr Fe kOne = {1, 0, 0, 0};
// (p - 5) / 8 = 2^252 - 3, the exponent of the combined square-root step.
constexpr Fe kSqrtExp = {0xFFFFFFFFFFFFFFFDull, kAll, kAll, 0x0FFFFFFFFFFFFFFFull};
// p - 2, for inversion by Fermat.
constexpr Fe kInvExp = {0xFFFFFFFFFFFFFFEBull, kAll, kAll, kLow63};

bool geq_p(const Fe& a) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kP[i]) return a[i] > kP[i];
  }
  return true;
}

// a - b (mod 2^256); returns the borrow out.
uint64_t sub_raw(Fe& r, const Fe& a, const Fe& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// a + b (mod 2^256); returns the carry out.
uint64_t add_raw(Fe& r, const Fe& a, const Fe& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  add_raw(r, a, b);  // both < 2^255: no carry out
  if (geq_p(r)) sub_raw(r, r, kP);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  // On borrow the limbs hold a - b + 2^256; adding p wraps to a - b + p.
  if (sub_raw(r, a, b)) add_raw(r, r, kP);
  return r;
}

// Adds a small value into r with carry; returns the carry out of the top limb.
uint64_t add_small(Fe& r, uint64_t v) {
  u128 s = static_cast<u128>(r[0]) + v;
  r[0] = static_cast<uint64_t>(s);
  uint64_t carry = static_cast<uint64_t>(s >> 64);
  for (int i = 1; i < 4 && carry; ++i) {
    s = static_cast<u128>(r[i]) + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

Fe mul(const Fe& a, const Fe& b) {
  uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 m = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(m);
      carry = static_cast<uint64_t>(m >> 64);
    }
    t[i + 4] = carry;
  }
  // 2^256 = 38 (mod p): fold the high half onto the low half.
  Fe r;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38 + c;
    r[i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
  if (add_small(r, c * 38)) add_small(r, 38);
  // 2^255 = 19 (mod p): fold bit 255, then one conditional subtraction.
  uint64_t top = r[3] >> 63;
  r[3] &= kLow63;
  add_small(r, top * 19);
  if (geq_p(r)) sub_raw(r, r, kP);
  return r;
}

Fe pow(const Fe& a, const Fe& e) {
  Fe r = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = mul(r, a);
  }
  return r;
}

const Fe& curve_d() {
  // d = -121665 / 121666
  static const Fe d = sub(kZero, mul(Fe{121665, 0, 0, 0}, pow(Fe{121666, 0, 0, 0}, kInvExp)));
  return d;
}

}  // namespace

bool is_on_curve(std::span<const uint8_t, 32> compressed) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<uint64_t>(compressed[i]) << (8 * (i % 8));
  const bool sign = (compressed[31] >> 7) != 0;
  y[3] &= kLow63;
  if (geq_p(y)) return false;  // non-canonical y

  const Fe yy = mul(y, y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(curve_d(), yy), kOne);  // never 0: d is not a square

  // Candidate root x = u v^3 (u v^7)^((p-5)/8); x^2 = u/v holds when v x^2 = u,
  // and x * sqrt(-1) is a root when v x^2 = -u. Otherwise u/v is no square.
  const Fe v3 = mul(mul(v, v), v);
  const Fe v7 = mul(mul(v3, v3), v);
  const Fe x = mul(mul(u, v3), pow(mul(u, v7), kSqrtExp));
  const Fe vxx = mul(v, mul(x, x));
  if (vxx != u && vxx != sub(kZero, u)) return false;

  // x = 0 exactly when u = 0; then a set sign bit names no point.
  if (u == kZero && sign) return false;
  return true;
}

}  // namespace sdk
