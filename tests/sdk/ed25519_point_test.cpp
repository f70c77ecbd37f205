/*
 * Compares the point check under test with a second decision made by big-number arithmetic.
 * Reference derives the field constants once, then decides for an encoding whether an x exists for
 * its y; p_plus produces encodings around the modulus, where range mistakes would show. Fixed
 * cases pin both implementations to known answers, and random, near-modulus and small inputs then
 * compare them with each other. Freshly generated OpenSSL public keys serve as a last source of
 * valid points.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "sdk/ed25519_point.hpp"

namespace {

using Bytes32 = std::array<uint8_t, 32>;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
Bn bn() { return Bn(BN_new()); }

// Reference decision by Euler's criterion on BIGNUMs, independent of the
// limb arithmetic and the square-root formula under test.
class Reference {
 public:
  Reference() : ctx_(BN_CTX_new()) {
    // A new BIGNUM is zero, so setting bit 255 and subtracting 19 gives p = 2^255 - 19.
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666 mod p
    Bn num = bn(), den = bn(), inv = bn();
    BN_set_word(num.get(), 121665);
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(inv.get(), den.get(), p_.get(), ctx_);
    BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx_);
    // The product so far is +121665/121666; subtracting it from p supplies the minus sign.
    BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx_);
    // (p - 1) / 2, the exponent of Euler's criterion. p is odd, so the shift divides p - 1
    // exactly.
    BN_copy(half_.get(), p_.get());
    BN_sub_word(half_.get(), 1);
    BN_rshift1(half_.get(), half_.get());
  }
  ~Reference() { BN_CTX_free(ctx_); }

  // Solves the curve equation for x^2 = (y^2 - 1) / (d*y^2 + 1) and asks whether that is a square
  // modulo p. No square root is ever computed.
  bool on_curve(const Bytes32& enc) {
    Bytes32 be;
    // The encoding is little-endian and BN_bin2bn reads big-endian. After the reversal the sign
    // bit of x is the top bit of be[0], and it has to be cleared before the rest is read as y.
    for (int i = 0; i < 32; ++i) be[i] = enc[31 - i];
    const bool sign = be[0] & 0x80;
    be[0] &= 0x7F;
    Bn y(BN_bin2bn(be.data(), 32, nullptr));
    // Accepts only the reduced form of y; otherwise p + 1 would pass as a second encoding of y =
    // 1.
    if (BN_cmp(y.get(), p_.get()) >= 0) return false;
    Bn yy = bn(), u = bn(), v = bn(), vinv = bn(), w = bn(), leg = bn();
    BN_mod_sqr(yy.get(), y.get(), p_.get(), ctx_);
    BN_mod_sub(u.get(), yy.get(), BN_value_one(), p_.get(), ctx_);
    BN_mod_mul(v.get(), d_.get(), yy.get(), p_.get(), ctx_);
    BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx_);
    // The inverse exists for any y: d is not a square modulo p while -1 is, so d*y^2 can never
    // equal -1.
    BN_mod_inverse(vinv.get(), v.get(), p_.get(), ctx_);
    BN_mod_mul(w.get(), u.get(), vinv.get(), p_.get(), ctx_);
    // x^2 = 0 happens for y = 1 and y = -1. Zero has no separate negative, so a set sign bit makes
    // the encoding invalid.
    if (BN_is_zero(w.get())) return !sign;
    BN_mod_exp(leg.get(), w.get(), half_.get(), p_.get(), ctx_);
    // The power is 1 for a nonzero square and p - 1 for a non-square.
    return BN_is_one(leg.get());
  }

  // Little-endian encoding of p + k (k small, may be negative), sign bit clear.
  Bytes32 p_plus(long k) {
    // The upper limit for k is 18, since p + 18 = 2^255 - 1 fills all 255 bits; 19 would spill
    // into the sign bit.
    Bn v = bn();
    BN_copy(v.get(), p_.get());
    if (k >= 0) BN_add_word(v.get(), static_cast<BN_ULONG>(k));
    else BN_sub_word(v.get(), static_cast<BN_ULONG>(-k));
    Bytes32 be{}, le{};
    // Padding keeps leading zero bytes, so the reversal below puts each byte at its fixed
    // position.
    BN_bn2binpad(v.get(), be.data(), 32);
    for (int i = 0; i < 32; ++i) le[i] = be[31 - i];
    return le;
  }

 private:
  // Scratch space for the modular operations, freed in the destructor. The unique_ptr members make
  // the class non-copyable, so the pointer has one owner.
  BN_CTX* ctx_;
  Bn p_ = bn(), d_ = bn(), half_ = bn();
};

bool check(const Bytes32& b) { return sdk::is_on_curve(std::span<const uint8_t, 32>(b)); }

Bytes32 with_sign(Bytes32 b) {
  b[31] |= 0x80;
  return b;
}

}  // namespace

TEST(Ed25519Point, KnownEncodings) {
  Reference ref;
  Bytes32 base;  // the base point: y = 4/5
  // 4/5 modulo p is 0x66 repeated with 0x58 as the lowest byte, which comes first in little-endian
  // order.
  base.fill(0x66);
  base[0] = 0x58;
  Bytes32 identity{};  // (0, 1), order 1
  identity[0] = 1;
  const Bytes32 order2 = ref.p_plus(-1);  // (0, -1)
  const Bytes32 order4{};                 // (sqrt(-1), 0)

  struct Case {
    const char* name;
    Bytes32 enc;
    bool want;
  } cases[] = {
      {"base point", base, true},
      {"identity (small order)", identity, true},
      {"order 2 (small order)", order2, true},
      {"order 4 (small order)", order4, true},
      {"order 4, other sign", with_sign(order4), true},
      {"x = 0 with sign bit", with_sign(identity), false},
      {"x = 0 with sign bit, y = -1", with_sign(order2), false},
      {"y = p", ref.p_plus(0), false},
      {"y = p + 1 (non-canonical identity)", ref.p_plus(1), false},
      {"y = 2^255 - 1", ref.p_plus(18), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.enc), c.want) << c.name;
    // The reference is held to the same table, so agreement in the later tests rests on a checked
    // yardstick.
    EXPECT_EQ(ref.on_curve(c.enc), c.want) << "reference disagrees: " << c.name;
  }
}

TEST(Ed25519Point, AgreesWithReferenceOnRandomAndStructuredInputs) {
  Reference ref;
  int on = 0, off = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes32 b;
    RAND_bytes(b.data(), 32);
    const bool want = ref.on_curve(b);
    ASSERT_EQ(check(b), want) << "input " << i;
    (want ? on : off)++;
  }
  // Roughly half of all y values are on the curve; both sides must be exercised.
  EXPECT_GT(on, 500);
  EXPECT_GT(off, 500);
  // Covers the 19 unreduced values p to p + 18 and the 40 reduced ones just below p, each with
  // both sign bits.
  for (long k = -40; k <= 18; ++k) {
    const Bytes32 b = ref.p_plus(k);
    EXPECT_EQ(check(b), ref.on_curve(b)) << "p + " << k;
    EXPECT_EQ(check(with_sign(b)), ref.on_curve(with_sign(b))) << "p + " << k << " signed";
  }
  for (uint8_t v = 0; v < 64; ++v) {
    Bytes32 b{};
    b[0] = v;
    EXPECT_EQ(check(b), ref.on_curve(b)) << "y = " << int(v);
  }
}

TEST(Ed25519Point, PublicKeysFromOpenSslAreOnCurve) {
  for (int i = 0; i < 50; ++i) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    Bytes32 pub;
    // Passed in as the buffer's capacity; the call writes the key's length back.
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), 1);
    EXPECT_TRUE(check(pub));
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
}
