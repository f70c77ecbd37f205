/*
 * Gives the tests byte arrays, hex conversion and one known key, built from hex constants on each
 * call so that a test may alter its copy.
 */
#pragma once
// Shared fixtures of the SDK tests: hex helpers and the RFC 8032 test key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/codecs.hpp"

namespace sdk_test {

// Reads two digits per byte. An odd last digit is dropped, so "abc" gives the single byte 0xAB,
// and a pair like "zz" makes std::stoi throw. Testing i + 1 keeps empty input from underflowing.
inline std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    // High half first: 0x9d gives "9" and then "d".
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// N cannot be deduced from the argument, so callers write filled<32>(v).
template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
  std::array<uint8_t, N> a;
  a.fill(v);
  return a;
}

// RFC 8032, section 7.1, test 1 (empty message).
inline constexpr std::string_view kRfcSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
inline constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

// The secret's 32 bytes come first, then the public key's 32.
inline std::vector<uint8_t> rfc_keypair_bytes() {
  auto b = hex(kRfcSecret);
  auto p = hex(kRfcPublic);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline std::string rfc_keypair_base58() { return platform::codecs::base58_encode(rfc_keypair_bytes()); }

}  // namespace sdk_test
