/*
 * Tests the text form, ordering and unique generation of 32-byte keys, along with the hash type,
 * the SHA-256 hasher and the sanitize error texts. Parsing goes from Base58 text to a typed error
 * or to bytes, and parse_err reduces it to one optional value that a table can compare. Hash must
 * accept and refuse the same texts as Pubkey. The new_unique test depends on state that lasts for
 * the whole process, so its place among the callers matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "sdk/hash.hpp"
#include "sdk/pubkey.hpp"
#include "sdk/sanitize.hpp"

using sdk::Hash;
using sdk::ParsePubkeyError;
using sdk::Pubkey;

namespace {

// Returns nothing on success, otherwise the typed error. It also checks that the general error
// shows the same text as the typed one, so each failing row in the table tests both.
std::optional<ParsePubkeyError> parse_err(std::string_view text) {
  auto r = Pubkey::from_str(text);
  if (r.ok()) return std::nullopt;
  const auto* p = r.error().payload<ParsePubkeyError>();
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(r.error().display(), sdk::display(*p));
  return *p;
}

}  // namespace

TEST(Pubkey, ZeroAndAllOnesRoundTrip) {
  // In Base58 the character 1 is the digit zero, and each leading 1 stands for one zero byte, so
  // 32 of them are the all-zero key.
  const std::string ones(32, '1');
  auto zero = Pubkey::from_str(ones);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, Pubkey());
  EXPECT_EQ(Pubkey().display(), ones);

  // The largest 32-byte value takes 44 characters, the longest text a key can have.
  const std::string ff = "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG";
  auto k = Pubkey::from_str(ff);
  ASSERT_TRUE(k.ok());
  std::array<uint8_t, 32> all;
  all.fill(0xFF);
  EXPECT_EQ(*k, Pubkey(all));
  EXPECT_EQ(k->display(), ff);
  EXPECT_EQ(k->debug(), ff);
}

TEST(Pubkey, ParseErrorsInCheckOrder) {
  using E = ParsePubkeyError;
  // More than 44 characters is WrongSize before any decoding, so 45 zeros never reach the alphabet
  // check. Next, a bad character or more than 32 decoded bytes is Invalid. Last, a clean decode to
  // fewer than 32 bytes is WrongSize again, which includes the empty text.
  struct Case {
    std::string text;
    std::optional<E> want;
  } cases[] = {
      {std::string(44, '1'), E::Invalid},  // 44 zero bytes do not fit
      {std::string(33, '1'), E::Invalid},
      {std::string(31, '1'), E::WrongSize},  // decodes, too short
      {"", E::WrongSize},
      {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFGx", E::WrongSize},  // 45: length first
      {std::string(45, '0'), E::WrongSize},
      {std::string(31, '1') + "0", E::Invalid},
      {std::string(31, '1') + "O", E::Invalid},
      {std::string(31, '1') + "I", E::Invalid},
      {std::string(31, '1') + "l", E::Invalid},
      {std::string(32, '1') + "\n", E::Invalid},
      {std::string(31, '1') + "\xC3\xA9", E::Invalid},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", E::Invalid},  // 44 chars, > 32 bytes
      {std::string(32, '1'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.want) << c.text;
  EXPECT_EQ(sdk::display(E::WrongSize), "String is the wrong size");
  EXPECT_EQ(sdk::display(E::Invalid), "Invalid Base58 string");
  EXPECT_EQ(sdk::debug(E::WrongSize), "WrongSize");
  EXPECT_EQ(sdk::debug(E::Invalid), "Invalid");
}

TEST(Pubkey, HashParsesLikePubkey) {
  // The 32 ones and the 44-character key parse; the other four fail, two by size and two as
  // invalid.
  for (std::string t : {std::string(32, '1'), std::string(44, '1'), std::string(31, '1'), std::string(45, '1'),
                        std::string("JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"), std::string(31, '1') + "0"}) {
    auto p = Pubkey::from_str(t);
    auto h = Hash::from_str(t);
    ASSERT_EQ(p.ok(), h.ok()) << t;
    if (p.ok()) {
      EXPECT_EQ(p->to_bytes(), h->to_bytes());
      EXPECT_EQ(h->display(), t);
    } else {
      // Comparing the numeric values requires both error enums to keep their matching members in
      // the same order.
      EXPECT_EQ(static_cast<int>(*p.error().payload<ParsePubkeyError>()),
                static_cast<int>(*h.error().payload<sdk::ParseHashError>()));
    }
  }
  EXPECT_EQ(Hash().display(), std::string(32, '1'));
}

TEST(Pubkey, OrderingIsUnsignedBytewise) {
  std::array<uint8_t, 32> a{}, b{};
  // As signed bytes 0x80 would be negative and sort below 0x7F, so this pair fails under a signed
  // comparison.
  a[0] = 0x7F;
  b[0] = 0x80;
  EXPECT_LT(Pubkey(a), Pubkey(b));
  // The first bytes are now equal, so the order is decided by the very last byte.
  a[0] = 0x80;
  a[31] = 1;
  EXPECT_GT(Pubkey(a), Pubkey(b));
}

// This test owns the process's first new_unique calls; no other test in this
// executable may call it before.
TEST(Pubkey, NewUniqueCounter) {
  const Pubkey first = Pubkey::new_unique();
  const Pubkey second = Pubkey::new_unique();
  EXPECT_EQ(first.display(), "1111111QLbz7JHiBTspS962RLKV8GndWFwiEaqKM");
  EXPECT_EQ(second.display(), "1111111ogCyDbaRMvkdsHB3qfdyFYaG1WtRUAfdh");
  // Keys sort in the order they were issued.
  EXPECT_LT(first, second);

  // Each thread fills its own vector, so the generator is the only thing they share. The vectors
  // are read only after both joins.
  std::vector<Pubkey> a, b;
  std::thread t1([&] {
    for (int i = 0; i < 1000; ++i) a.push_back(Pubkey::new_unique());
  });
  std::thread t2([&] {
    for (int i = 0; i < 1000; ++i) b.push_back(Pubkey::new_unique());
  });
  t1.join();
  t2.join();
  // A set drops duplicates, so 2000 entries mean no key was repeated within a thread or across the
  // two.
  std::set<Pubkey> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count(first), 0u);
}

TEST(Hasher, Sha256) {
  // A hasher that was fed nothing must give the SHA-256 digest of empty input.
  EXPECT_EQ(sdk::Hasher().result().display(),
            Hash(std::array<uint8_t, 32>{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                         0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                         0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55})
                .display());
  sdk::Hasher h;
  // Feeding "a" and then "bc" must equal hashing "abc" at once: calls add to one stream, with no
  // separator between them.
  h.hash(std::string_view("a"));
  h.hash(std::string_view("bc"));
  const std::array<uint8_t, 32> abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                       0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                       0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The result is taken from the hasher as an rvalue, so h is not used again after this.
  EXPECT_EQ(std::move(h).result(), Hash(abc));
}

TEST(SanitizeError, Texts) {
  using S = sdk::SanitizeError;
  // These texts also appear inside other errors, such as the sanitization form of SignatureError,
  // so a change here shows there too.
  EXPECT_EQ(sdk::display(S::IndexOutOfBounds), "index out of bounds");
  EXPECT_EQ(sdk::display(S::ValueOutOfBounds), "value out of bounds");
  EXPECT_EQ(sdk::display(S::InvalidValue), "invalid value");
  EXPECT_EQ(sdk::display(S::TooManyValues), "too many values");
  EXPECT_EQ(sdk::display(S::InvalidActionAccountsOrdering), "invalid action accounts ordering");
}
