// Signatures, keys and program-derived addresses of the external chain. The
// addresses are checked against a reference built here from OpenSSL alone:
// EVP SHA-256 and the curve equation on BIGNUMs.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/ostrel_logic.hpp"
#include "ostrel/quorix_bank.hpp"
#include "ostrel/svm_types.hpp"
#include "platform/core/codecs.hpp"

namespace {

using ostrel::svm::ParseSignatureError;
using ostrel::svm::Pubkey;
using ostrel::svm::Signature;
using Bytes32 = std::array<uint8_t, 32>;

// ---- reference ------------------------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() { return Bn(BN_new()); }

// Point encodings are little-endian while BN_bin2bn reads big-endian, hence the reversal.
Bn from_le(const Bytes32& le) {
  Bytes32 be;
  std::reverse_copy(le.begin(), le.end(), be.begin());
  return Bn(BN_bin2bn(be.data(), 32, nullptr));
}

// BN_bn2binpad pads with leading zeros to 32 bytes, so small values keep their place: 1 becomes 01
// followed by 31 zero bytes once reversed.
Bytes32 to_le(const BIGNUM* v) {
  Bytes32 be{};
  BN_bn2binpad(v, be.data(), 32);
  Bytes32 le;
  std::reverse_copy(be.begin(), be.end(), le.begin());
  return le;
}

// Curve test by the equation: y < p, and (y^2 - 1) / (d y^2 + 1) is a square
// (Euler's criterion), with x = 0 allowed only for sign bit 0.
class Curve {
 public:
  // BN_new starts at zero, so setting bit 255 and subtracting 19 gives p = 2^255 - 19.
  Curve() : ctx_(BN_CTX_new()) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p_.get(), ctx_);
    BN_mod_mul(d_.get(), num.get(), den.get(), p_.get(), ctx_);
    BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx_);  // d = -121665/121666
  }
  ~Curve() { BN_CTX_free(ctx_); }

  bool on_curve(Bytes32 compressed) {
    // The top bit holds the sign of x and is not part of y, so it is taken out before y is
    // compared with p.
    bool sign = compressed[31] & 0x80;
    compressed[31] &= 0x7F;
    Bn y = from_le(compressed);
    if (BN_cmp(y.get(), p_.get()) >= 0) return false;
    Bn x2 = x_squared(y.get());
    // Zero has to be settled before Euler's criterion: 0 raised to any positive power is 0, not 1,
    // so the test below would refuse the valid points with x = 0.
    if (BN_is_zero(x2.get())) return !sign;
    Bn e = bn(), r = bn();
    // e = (p - 1) / 2, exact because p is odd. A non-zero square raised to e gives 1, a non-square
    // gives p - 1.
    BN_copy(e.get(), p_.get());
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(r.get(), x2.get(), e.get(), p_.get(), ctx_);
    return BN_is_one(r.get());
  }

  // (y^2 - 1) / (d y^2 + 1) mod p
  Bn x_squared(const BIGNUM* y) {
    Bn y2 = bn(), u = bn(), v = bn(), one = bn();
    BN_one(one.get());
    BN_mod_sqr(y2.get(), y, p_.get(), ctx_);
    BN_mod_sub(u.get(), y2.get(), one.get(), p_.get(), ctx_);
    BN_mod_mul(v.get(), d_.get(), y2.get(), p_.get(), ctx_);
    BN_mod_add(v.get(), v.get(), one.get(), p_.get(), ctx_);
    // The inverse exists for every y: -1 is a square mod p and d is not, so d y^2 can never equal
    // -1. For example y = 0 gives -1 / 1 = p - 1, and y = 1 gives 0.
    BN_mod_inverse(v.get(), v.get(), p_.get(), ctx_);
    BN_mod_mul(u.get(), u.get(), v.get(), p_.get(), ctx_);
    return u;
  }

  const BIGNUM* p() const { return p_.get(); }
  BN_CTX* ctx() { return ctx_; }

 private:
  Bn p_ = bn();
  Bn d_ = bn();
  // Scratch space shared by the modular operations, so one Curve must not be used from two threads
  // at once. The unique_ptr members rule out copying, which keeps this pointer from being freed
  // twice.
  BN_CTX* ctx_;
};

Bytes32 sha256(const std::vector<uint8_t>& data) {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Seeds, bump, program id, marker, hashed; the first bump off the curve.
std::pair<Bytes32, int> reference_pda(Curve& curve, const std::vector<std::vector<uint8_t>>& seeds,
                                      const Bytes32& program) {
  for (int bump = 255; bump >= 0; --bump) {
    // Rebuilt on each round because the bump sits in the middle of the hashed bytes, between the
    // seeds and the program id.
    std::vector<uint8_t> data;
    for (const auto& s : seeds) data.insert(data.end(), s.begin(), s.end());
    data.push_back(static_cast<uint8_t>(bump));
    data.insert(data.end(), program.begin(), program.end());
    const std::string marker = "ProgramDerivedAddress";
    data.insert(data.end(), marker.begin(), marker.end());
    Bytes32 h = sha256(data);
    if (!curve.on_curve(h)) return {h, bump};
  }
  // No real bump is negative, so -1 marks a search in which all 256 candidates were curve points.
  return {{}, -1};
}

std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<std::pair<Pubkey, uint8_t>> find(const std::vector<std::vector<uint8_t>>& seeds, const Pubkey& program) {
  // The spans only borrow the bytes of `seeds`, which outlive the call.
  std::vector<std::span<const uint8_t>> spans(seeds.begin(), seeds.end());
  return Pubkey::try_find_program_address(spans, program);
}

// ---- signatures and keys ----------------------------------------------------------

TEST(SvmSignature, TextRules) {
  std::array<uint8_t, 64> raw{};
  // 7 is odd, so the 64 values stay distinct after the cut to a byte, and a swapped or repeated
  // byte would show in the round trip.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string text = platform::codecs::base58_encode(raw);
  auto sig = Signature::from_str(text);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->to_bytes(), raw);
  EXPECT_EQ(sig->display(), text);
  EXPECT_EQ(sig->debug(), text);

  std::array<uint8_t, 64> high{};
  high.fill(0xFF);
  const std::string longest = platform::codecs::base58_encode(high);
  // 64 bytes hold 512 bits and a base58 digit about 5.86, so the largest value needs 88 digits.
  // Longer text cannot be a signature.
  ASSERT_EQ(longest.size(), 88u);
  EXPECT_TRUE(Signature::from_str(longest));

  struct Case {
    std::string text;
    ParseSignatureError error;
  };
  // The 65-byte row also encodes to 88 characters, so the length of the text alone cannot reject
  // it; the decoded size has to be checked as well.
  const Case cases[] = {
      {longest + "1", ParseSignatureError::WrongSize},                             // 89 characters
      {text.substr(0, 40) + "0" + text.substr(41), ParseSignatureError::Invalid},  // '0' is not base58
      {platform::codecs::base58_encode(std::vector<uint8_t>(63, 9)), ParseSignatureError::WrongSize},
      {platform::codecs::base58_encode(std::vector<uint8_t>(65, 9)), ParseSignatureError::WrongSize},
      {"", ParseSignatureError::WrongSize},
  };
  for (const auto& c : cases) {
    auto r = Signature::from_str(c.text);
    ASSERT_FALSE(r) << c.text;
    ASSERT_NE(r.error().payload<ParseSignatureError>(), nullptr);
    EXPECT_EQ(*r.error().payload<ParseSignatureError>(), c.error) << c.text;
    EXPECT_EQ(r.error().message(), ostrel::svm::display(c.error));
  }
}

TEST(SvmPubkey, TextRules) {
  auto k = Pubkey::from_str("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->display(), "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
  // The first 36 of the 44 characters: valid base58, but too few digits for 32 bytes.
  EXPECT_EQ(Pubkey::from_str("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGk").error().message(), "String is the wrong size");
  // Only the last character differs from the valid key; 'l' is not in the base58 alphabet.
  EXPECT_EQ(Pubkey::from_str("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1l").error().message(),
            "Invalid Base58 string");
  EXPECT_EQ(Pubkey::from_str("").error().message(), "String is the wrong size");
  // Each leading '1' stands for a zero byte, so this is 45 bytes long, and it also exceeds the 44
  // characters that a 32-byte key can need.
  EXPECT_EQ(Pubkey::from_str(std::string(45, '1')).error().message(), "String is the wrong size");
}

// ---- program-derived addresses ------------------------------------------------------

TEST(SvmPda, BankIdIsItsText) {
  // The id goes into the address hashes below, so one wrong character would move every address
  // derived from it.
  EXPECT_EQ(ostrel::quorix_bank::ID.display(), "QuoriXBank111111111111111111111111111111111");
}

TEST(SvmPda, VaultMatchesReference) {
  Curve curve;
  auto [expected, bump] = reference_pda(curve, {text_bytes("vault")}, ostrel::quorix_bank::ID.to_bytes());
  ASSERT_GE(bump, 0);
  EXPECT_EQ(ostrel::liquidity_vault().to_bytes(), expected);
  auto found = find({text_bytes("vault")}, ostrel::quorix_bank::ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, bump);
}

TEST(SvmPda, SkipsBumpsOnTheCurve) {
  // Seeds whose bump 255 lands on the curve: the search must step down.
  Curve curve;
  int checked = 0;
  // Roughly half of all hashes are curve points, so about every second index has a bump below 255
  // and three cases turn up well before 64. The final count check keeps the test from passing with
  // nothing compared.
  for (int i = 0; i < 64 && checked < 3; ++i) {
    std::vector<std::vector<uint8_t>> seeds = {text_bytes("vault"), text_bytes(std::to_string(i))};
    auto [expected, bump] = reference_pda(curve, seeds, ostrel::quorix_bank::ID.to_bytes());
    if (bump == 255) continue;
    ++checked;
    auto found = find(seeds, ostrel::quorix_bank::ID);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first.to_bytes(), expected) << i;
    EXPECT_EQ(found->second, bump) << i;
    // The address itself re-derives from the seeds plus its bump.
    std::vector<uint8_t> bump_seed = {found->second};
    std::vector<std::span<const uint8_t>> with_bump = {seeds[0], seeds[1], bump_seed};
    auto again = Pubkey::create_program_address(with_bump, ostrel::quorix_bank::ID);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, found->first);
    // A higher bump gave a curve point, which create refuses.
    std::vector<uint8_t> on_curve_bump = {static_cast<uint8_t>(found->second + 1)};
    // Adding 1 cannot wrap to 0, because indexes with bump 255 were skipped above.
    with_bump[2] = on_curve_bump;
    EXPECT_FALSE(Pubkey::create_program_address(with_bump, ostrel::quorix_bank::ID));
  }
  EXPECT_EQ(checked, 3);
}

TEST(SvmPda, SeedLimits) {
  std::vector<uint8_t> long_seed(33, 1);
  std::vector<std::span<const uint8_t>> one_long = {long_seed};
  EXPECT_FALSE(Pubkey::create_program_address(one_long, ostrel::quorix_bank::ID));
  EXPECT_FALSE(Pubkey::try_find_program_address(one_long, ostrel::quorix_bank::ID));
  std::vector<uint8_t> seed(32, 1);
  std::vector<std::span<const uint8_t>> sixteen(16, std::span<const uint8_t>(seed));
  EXPECT_FALSE(Pubkey::try_find_program_address(sixteen, ostrel::quorix_bank::ID));  // 17 with the bump
  // Fifteen seeds and the bump make 16, the largest count accepted, and each seed has the full 32
  // bytes, so this passes at both limits.
  std::vector<std::span<const uint8_t>> fifteen(15, std::span<const uint8_t>(seed));
  EXPECT_TRUE(Pubkey::try_find_program_address(fifteen, ostrel::quorix_bank::ID));
}

// A check that also demanded membership in the prime-order subgroup would refuse these points.
// Address derivation needs the plain curve test, since a stricter one would accept other bumps and
// yield different addresses.
TEST(SvmPda, CurveTestKeepsSmallOrderPoints) {
  Curve curve;
  Bn p_minus_1 = bn();
  BN_copy(p_minus_1.get(), curve.p());
  BN_sub_word(p_minus_1.get(), 1);

  // Identity (0, 1); order 2 (0, -1); order 4 (+-sqrt(-1), 0).
  Bytes32 identity{};
  identity[0] = 1;
  Bytes32 order2 = to_le(p_minus_1.get());
  Bytes32 order4{};
  Bytes32 order4_neg{};
  order4_neg[31] = 0x80;

  // B + T4 with T4 = (i, 0), i^2 = -1: (i yB, i xB), a point of order 4L.
  Bn yb = bn(), five_inv = bn(), xb = bn(), i = bn(), four = bn(), five = bn();
  BN_set_word(four.get(), 4);
  BN_set_word(five.get(), 5);
  BN_mod_inverse(five_inv.get(), five.get(), curve.p(), curve.ctx());
  BN_mod_mul(yb.get(), four.get(), five_inv.get(), curve.p(), curve.ctx());
  // The base point B has y = 4/5; its x comes from the curve equation. Either square root will do
  // here and for i, since the choice only changes signs and gives another of the points ±B ± T4,
  // all of the same order.
  Bn xb2 = curve.x_squared(yb.get());
  ASSERT_NE(BN_mod_sqrt(xb.get(), xb2.get(), curve.p(), curve.ctx()), nullptr);
  // p - 1 stands for -1, which has a root because p leaves remainder 1 when divided by 4.
  ASSERT_NE(BN_mod_sqrt(i.get(), p_minus_1.get(), curve.p(), curve.ctx()), nullptr);
  Bn x3 = bn(), y3 = bn();
  BN_mod_mul(x3.get(), i.get(), yb.get(), curve.p(), curve.ctx());
  BN_mod_mul(y3.get(), i.get(), xb.get(), curve.p(), curve.ctx());
  Bytes32 mixed = to_le(y3.get());
  // The sign of x is its lowest bit, stored in bit 255, which is free because y is below 2^255.
  if (BN_is_odd(x3.get())) mixed[31] |= 0x80;

  for (const Bytes32& point : {identity, order2, order4, order4_neg, mixed}) {
    // The reference is asserted first, so a badly built point stops the test before Pubkey is
    // judged by it.
    ASSERT_TRUE(curve.on_curve(point));
    EXPECT_TRUE(Pubkey(point).is_on_curve()) << Pubkey(point).display();
  }

  // x = 0 with the sign bit set, and y = p (not canonical), are not points.
  Bytes32 identity_neg = identity;
  identity_neg[31] |= 0x80;
  // Reduced mod p this would be y = 0, a real point of order 4, so only a range check before the
  // reduction refuses it.
  Bytes32 y_is_p = to_le(curve.p());
  for (const Bytes32& bad : {identity_neg, y_is_p}) {
    ASSERT_FALSE(curve.on_curve(bad));
    EXPECT_FALSE(Pubkey(bad).is_on_curve());
  }
}

TEST(SvmPda, CurveTestAgreesOnHashes) {
  Curve curve;
  int on = 0;
  for (int i = 0; i < 300; ++i) {
    // Fixed texts give the same 300 hashes on every run, so the bounds at the end cannot fail by
    // chance.
    Bytes32 h = sha256(text_bytes("point " + std::to_string(i)));
    bool expected = curve.on_curve(h);
    on += expected;
    EXPECT_EQ(Pubkey(h).is_on_curve(), expected) << i;
  }
  // About half of all hashes are points; both sides got exercised.
  EXPECT_GT(on, 100);
  EXPECT_LT(on, 200);
}

}  // namespace
