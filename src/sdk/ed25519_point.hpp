#pragma once
// Whether 32 bytes are the compressed form of a point on the Ed25519 curve:
// the point decompression of RFC 8032 (y below p = 2^255-19, a square root of
// x^2 = (y^2-1)/(d y^2+1) exists, and x = 0 only with sign bit 0). It does not
// check the prime-order subgroup: small-order points count as on the curve.
// Used for keypair public halves and program-derived addresses.

#include <cstdint>
#include <span>

namespace sdk {

bool is_on_curve(std::span<const uint8_t, 32> compressed);
inline bool is_on_curve(const uint8_t (&compressed)[32]) {
  return is_on_curve(std::span<const uint8_t, 32>(compressed, 32));
}

}  // namespace sdk
