// quorix_helper: USDC addresses per chain and padded-text decoding.

#include <gtest/gtest.h>

#include "common/helpers/quorix_helper.hpp"

namespace qh = common::quorix_helper;

namespace {

// Checks a lookup from chain id to USDC address and two byte decoders that treat NULs differently:
// one drops them, the other keeps them. Inputs come from tables or small buffers, and failures are
// compared by exact message. The bytes helper takes a string_view, which ends at the first NUL of
// a C string, so zero padding is added afterwards with resize.
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(QuorixHelperTest, UsdcMintPerChain) {
  struct Case {
    uint32_t chain;
    const char* mint;
  };
  const Case cases[] = {
      {101, "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC"},
      {900, "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"},
      {8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},
      {42161, "0xaf88d065e77c8cC2239327C5EDb3A432268e5831"},
  };
  for (const auto& c : cases) EXPECT_EQ(qh::get_chain_usdc_mint(c.chain).value(), c.mint);
  // 2 characters for 0x, 64 hex digits and 12 for ::usdc::USDC make 78, so the whole type path
  // must come back, not the bare address.
  EXPECT_EQ(qh::get_chain_usdc_mint(101)->size(), 78u);
  // 4294967295 is the largest uint32_t; the message must print it unsigned, not as -1.
  for (uint32_t bad : {902u, 84532u, 0u, 1u, 4294967295u}) {
    auto r = qh::get_chain_usdc_mint(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid chain id supplied: " + std::to_string(bad));
    EXPECT_TRUE(r.error().causes().empty());
  }
}

TEST(QuorixHelperTest, BytesToStringWithoutPadding) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<std::string> out;  // nullopt: "Invalid String"
  };
  std::vector<uint8_t> padded = bytes("So11111111111111111111111111111111111111112");
  padded.resize(128, 0);
  std::vector<uint8_t> cut = bytes("ab\xC3");  // first half of a two-byte sequence
  cut.resize(128, 0);
  std::vector<uint8_t> bad_after_nul(128, 0);
  bad_after_nul[0] = 'a';
  // Byte 100 lies far behind the first NUL at index 1, so a decoder that stopped there would
  // accept this input.
  bad_after_nul[100] = 0xFF;
  const Case cases[] = {
      {"all NUL", std::vector<uint8_t>(128, 0), ""},
      {"trailing NUL", padded, "So11111111111111111111111111111111111111112"},
      {"inner and leading NUL", {0, 'a', 'b', 0, 0, 'c', 'd', 0}, "abcd"},
      {"blanks stay", bytes("ab   "), "ab   "},
      {"controls and non-ASCII stay", bytes("\t\x01\xC3\xA9\xF0\x9F\x98\x80"), "\t\x01\xC3\xA9\xF0\x9F\x98\x80"},
      {"empty", {}, ""},
      {"cut multi-byte sequence", cut, std::nullopt},
      {"bad byte after the first NUL", bad_after_nul, std::nullopt},
      {"overlong NUL", {0xC0, 0x80}, std::nullopt},
      {"surrogate", {0xED, 0xA0, 0x80}, std::nullopt},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, std::nullopt},
      {"lone continuation", {0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = qh::bytes_to_string_without_padding(c.in);
    // Tests whether a value is present, not whether the text is empty: an expected "" still means
    // success.
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, *c.out) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "Invalid String") << c.name;
    }
  }
}

TEST(QuorixHelperTest, Utf8TextKeepsNuls) {
  std::vector<uint8_t> id = bytes("0123456789");
  id.resize(32, 0);
  auto r = qh::bytes_to_utf8_string(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 32u);
  EXPECT_EQ(r->substr(0, 10), "0123456789");
  EXPECT_EQ(r->substr(10), std::string(22, '\0'));

  // 0xFE cannot occur in UTF-8 and bytes 0 to 4 are valid, so the error names the zero-based
  // offset 5.
  id[5] = 0xFE;
  r = qh::bytes_to_utf8_string(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid utf-8 sequence at byte 5");
}

}  // namespace
