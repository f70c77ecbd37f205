/*
 * Tests signatures, typed signatures and keypairs: their text forms, the order in which bad input
 * is refused, and the exact error texts. Small helpers turn a parse result into a string or an
 * optional error so that tables can compare it. Keypairs are checked against the RFC 8032 vector
 * from the support header, and OpenSSL supplies a second key and the SHA-512 reference values.
 * Several inputs are wrong in two ways at once, which pins the check that comes first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/core/codecs.hpp"
#include "sdk/ed25519_point.hpp"
#include "sdk/keypair.hpp"
#include "sdk/signature.hpp"
#include "sdk/signer.hpp"
#include "support.hpp"

using namespace sdk;
using sdk_test::filled;
using sdk_test::hex;

namespace {

// Success gives "ok", which matches none of the expected texts, so an input accepted by mistake
// shows up as a plain mismatch.
std::string sig_error(std::string_view text) {
  auto r = Signature::from_str(text);
  if (r.ok()) return "ok";
  EXPECT_NE(r.error().payload<SignatureError>(), nullptr);
  return r.error().display();
}

std::optional<KeypairError> key_error(const platform::Result<Keypair>& r) {
  if (r.ok()) return std::nullopt;
  return *r.error().payload<KeypairError>();
}

// The secret is taken by value, so the caller's vector stays unchanged while the public half is
// added to the copy.
std::vector<uint8_t> with_public(std::vector<uint8_t> secret, const std::vector<uint8_t>& pub) {
  secret.insert(secret.end(), pub.begin(), pub.end());
  return secret;
}

}  // namespace

TEST(Signature, TextRoundTripAndParseErrors) {
  std::array<uint8_t, 64> bytes;
  // The cast wraps modulo 256: i = 8 gives 256, stored as 0. The bytes thus include both high and
  // low values.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 200);
  const Signature sig(bytes);
  const std::string text = sig.display();
  EXPECT_LE(text.size(), 88u);
  EXPECT_EQ(sig.debug(), text);
  auto back = Signature::from_str(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sig);
  // 64 bytes of 0xFF give the longest possible signature text, which is why 89 characters can be
  // refused without decoding.
  EXPECT_EQ(Signature(filled<64>(0xFF)).display().size(), 88u);

  const std::string bad_len = "Invalid typed signature length";
  EXPECT_EQ(sig_error(std::string(89, '1')), bad_len);  // checked before decoding
  // The character 0 is not in the Base58 alphabet, yet the length error is the one reported.
  EXPECT_EQ(sig_error(std::string(89, '0')), bad_len);
  // Decodes without error, but to one byte too few.
  EXPECT_EQ(sig_error(platform::codecs::base58_encode(filled<63>(0xAB))), bad_len);
  EXPECT_EQ(sig_error(""), bad_len);
  // The value is 2^512, whose text has 88 characters. It passes the length check and fails only
  // when the decoded bytes do not fit into 64.
  std::array<uint8_t, 65> v65{};
  v65[0] = 1;  // 65 significant bytes in a short text
  EXPECT_EQ(sig_error(platform::codecs::base58_encode(v65)),
            "Base58 decode error: buffer provided to decode base58 encoded string into was too small");
  // 65 ones are 65 zero bytes: well under the text limit, but still too many bytes.
  EXPECT_EQ(sig_error(std::string(65, '1')),
            "Base58 decode error: buffer provided to decode base58 encoded string into was too small");
  EXPECT_EQ(sig_error("abc0def"), "Base58 decode error: provided string contained invalid character '0' at byte 3");
  // The newline is shown escaped, so the error text stays on one line.
  EXPECT_EQ(sig_error("ab\ncd"), "Base58 decode error: provided string contained invalid character '\\n' at byte 2");
  // Positions count bytes from zero, and a non-ASCII character is reported at its first byte.
  EXPECT_EQ(sig_error("ab\xC3\xA9"),
            "Base58 decode error: provided string contained non-ascii character starting at byte 2");
}

TEST(Signature, ErrorTexts) {
  using K = SignatureError::Kind;
  EXPECT_EQ(SignatureError(K::InvalidSignatureType).display(), "Invalid signature type");
  EXPECT_EQ(SignatureError(K::InvalidTypedSignature).display(), "Invalid typed signature");
  EXPECT_EQ(SignatureError(K::InvalidPublicKeyForTypedSignature).display(), "Invalid public key for typed signature");
  EXPECT_EQ(SignatureError(K::InvalidSignatureFormat).display(), "Invalid signature format");
  EXPECT_EQ(SignatureError(K::SessionExpired).display(), "Signature session expired");
  // The nested sanitize error appears as its display text, while the crypto error below appears as
  // its variant name.
  EXPECT_EQ(SignatureError::sanitization(SanitizeError::TooManyValues).display(),
            "Sanitization error: too many values");
  EXPECT_EQ(SignatureError::crypto(CryptoError::InvalidRecoveryID).display(), "Crypto error: InvalidRecoveryID");
}

TEST(TypedSignature, FormsAndDigest) {
  // An Ed25519 signature is stored as type byte 0 followed by the 64 raw bytes, and get_signature
  // gives those raw bytes back.
  const auto raw = filled<64>(0x5A);
  const TypedSignature ed = TypedSignature::from_ed25519(raw);
  ASSERT_EQ(ed.size(), 65u);
  EXPECT_EQ(ed.bytes()[0], 0);
  EXPECT_EQ(ed.get_signature(), Signature(raw));
  EXPECT_TRUE(TypedSignature().is_default());
  EXPECT_FALSE(ed.is_default());
  EXPECT_EQ(TypedSignature().get_signature(), Signature());

  // The reference for the other forms: SHA-512 yields exactly 64 bytes, the size of a Signature.
  auto sha512 = [](std::span<const uint8_t> b) {
    std::array<uint8_t, 64> out{};
    unsigned n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha512(), nullptr);
    return Signature(out);
  };
  std::vector<uint8_t> type1(65, 0x5A);
  // The right length but type 1: the digest covers all 65 bytes, including the type byte.
  type1[0] = 1;
  EXPECT_EQ(TypedSignature(type1).get_signature(), sha512(type1));
  // 64 zero bytes look like a signature without its type byte. The length rules out the raw form,
  // so this too is hashed.
  std::vector<uint8_t> short64(64, 0);
  EXPECT_EQ(TypedSignature(short64).get_signature(), sha512(short64));
  EXPECT_FALSE(TypedSignature(short64).is_default());  // wrong length for an unsigned slot
  EXPECT_EQ(TypedSignature(std::vector<uint8_t>{}).get_signature(), sha512({}));

  std::vector<uint8_t> big(100, 3);
  // At 100 bytes the data is not stored inline. Two objects built separately must still be equal,
  // so the comparison has to look at the contents.
  const TypedSignature a(big), b(big);
  EXPECT_FALSE(a.is_inline());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.get_signature(), sha512(big));
  // Only the last byte differs, which shows that the comparison runs to the end.
  big[99] = 4;
  EXPECT_NE(a, TypedSignature(big));
  // Both hold nothing but zeros, 64 bytes against 65, so length is part of equality.
  EXPECT_NE(TypedSignature(short64), TypedSignature());
}

TEST(Keypair, Rfc8032Vector1) {
  auto kp = Keypair::from_base58_string(sdk_test::rfc_keypair_base58());
  ASSERT_TRUE(kp.ok()) << kp.error().display();
  const auto pub = hex(sdk_test::kRfcPublic);
  EXPECT_EQ(kp->pubkey(), *Pubkey::try_from(pub));
  EXPECT_EQ(kp->pubkey().display(), platform::codecs::base58_encode(pub));

  auto sig = kp->try_sign_message({});
  ASSERT_TRUE(sig.ok());
  // The RFC gives the bare 64 bytes; the SDK puts its type byte 0 in front.
  std::vector<uint8_t> want = {0};
  auto rfc = hex(sdk_test::kRfcSignature);
  want.insert(want.end(), rfc.begin(), rfc.end());
  EXPECT_EQ(std::vector<uint8_t>(sig->bytes().begin(), sig->bytes().end()), want);

  const std::vector<uint8_t> msg = {1, 2, 3};
  // Ed25519 derives its nonce from the key and the message, so signing twice gives equal bytes.
  // The re-signing test for transactions relies on this too.
  auto s1 = kp->try_sign_message(msg), s2 = kp->try_sign_message(msg);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);  // deterministic
}

TEST(Keypair, ErrorOrder) {
  using E = KeypairError;
  const auto secret = hex(sdk_test::kRfcSecret);
  const auto good = sdk_test::rfc_keypair_bytes();

  // A y with no x: the first small value our point test refuses.
  std::vector<uint8_t> off_curve(32, 0);
  // Only the lowest byte of the little-endian y is set. 0 and 1 are skipped because both belong to
  // curve points; about half of the other values have no x, so the search ends quickly.
  for (uint8_t y = 2;; ++y) {
    off_curve[0] = y;
    if (!is_on_curve(std::span<const uint8_t, 32>(off_curve.data(), 32))) break;
  }
  // A different, valid public key.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, filled<32>(7).data(), 32);
  std::vector<uint8_t> other_pub(32);
  size_t len = 32;
  // len goes in as the room in other_pub. The key must be freed only after this read.
  EVP_PKEY_get_raw_public_key(k, other_pub.data(), &len);
  EVP_PKEY_free(k);

  auto long65 = good;
  long65.push_back(0);
  // Wrong in two ways, off the curve and one byte too long. The length error must win.
  auto long65_off = with_public(secret, off_curve);
  long65_off.push_back(0);

  // Below 64 bytes is TooShort. Past that, whatever follows the 32-byte secret must be exactly 32
  // bytes, then a curve point, then the key derived from the secret. The off-curve row also fails
  // the last test but reports the earlier one.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<E> want;
    std::string text;
  } cases[] = {
      {"empty", {}, E::TooShort, "candidate keypair byte array is too short"},
      {"63 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), E::TooShort,
       "candidate keypair byte array is too short"},
      {"65 bytes", long65, E::PublicKeyLength, "public key must be 32 bytes in length"},
      {"65 bytes, off curve", long65_off, E::PublicKeyLength, "public key must be 32 bytes in length"},
      {"off curve", with_public(secret, off_curve), E::PointDecompression, "cannot decompress Edwards point"},
      {"other key", with_public(secret, other_pub), E::PubkeyMismatch,
       "keypair bytes do not specify same pubkey as derived from their secret key"},
      {"good", good, std::nullopt, ""},
  };
  const std::string secret_b58 = platform::codecs::base58_encode(secret);
  for (const auto& c : cases) {
    // Bytes and Base58 text must lead to the same error, so both entries are tried for each case.
    for (bool via_text : {false, true}) {
      auto r = via_text ? Keypair::from_base58_string(platform::codecs::base58_encode(c.bytes))
                        : Keypair::from_bytes(c.bytes);
      EXPECT_EQ(key_error(r), c.want) << c.name << (via_text ? " (text)" : "");
      if (!r.ok()) {
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        // The error's debug form must not contain the secret half as Base58 text.
        EXPECT_EQ(r.error().debug().find(secret_b58), std::string::npos);
      }
    }
  }

  // These four characters are left out of the Base58 alphabet because they look alike. The error
  // gives the position but not the character, unlike the signature parser's text.
  for (std::string bad : {"0", "O", "I", "l"}) {
    auto text = sdk_test::rfc_keypair_base58();
    text[10] = bad[0];
    auto r = Keypair::from_base58_string(text);
    EXPECT_EQ(key_error(r), E::Base58Decode) << bad;
    EXPECT_EQ(r.error().display(), "provided string contained invalid character at byte 10");
  }
  // The three valid characters are passed first, so the reported offset is 3.
  auto r = Keypair::from_base58_string("abc\xC3\xA9");
  EXPECT_EQ(r.error().display(), "provided string contained non-ascii character starting at byte 3");
}

TEST(Keypair, MovedFromKeepsWorking) {
  auto kp = Keypair::from_bytes(sdk_test::rfc_keypair_bytes());
  ASSERT_TRUE(kp.ok());
  Keypair moved = std::move(*kp);
  EXPECT_TRUE(moved.try_sign_message(std::vector<uint8_t>{9}).ok());
  // kp still holds a value after the move, so dereferencing it is valid; that keypair must return
  // an error when asked to sign.
  EXPECT_FALSE(kp->try_sign_message(std::vector<uint8_t>{9}).ok());  // moved-from: refuses, no crash
}

TEST(SignerError, Texts) {
  using K = SignerError::Kind;
  // The display text hides the nested transaction or presigner cause, and the debug text names it.
  // Protocol and UserCancel display their bare text, while Custom, Connection and InvalidInput add
  // a prefix. Debug quotes the text and escapes inner quotes.
  struct Case {
    SignerError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {SignerError(K::KeypairPubkeyMismatch), "keypair-pubkey mismatch", "KeypairPubkeyMismatch"},
      {SignerError(K::NotEnoughSigners), "not enough signers", "NotEnoughSigners"},
      {SignerError::transaction_error(TransactionError(TransactionError::Kind::InvalidAccountIndex)),
       "transaction error", "TransactionError(InvalidAccountIndex)"},
      {SignerError::with_text(K::Custom, "x\"y"), "custom error: x\"y", "Custom(\"x\\\"y\")"},
      {SignerError::presigner(PresignerError::VerificationFailure), "presigner error",
       "PresignerError(VerificationFailure)"},
      {SignerError::with_text(K::Connection, "down"), "connection error: down", "Connection(\"down\")"},
      {SignerError::with_text(K::InvalidInput, "bad"), "invalid input: bad", "InvalidInput(\"bad\")"},
      {SignerError(K::NoDeviceFound), "no device found", "NoDeviceFound"},
      {SignerError::with_text(K::Protocol, "proto"), "proto", "Protocol(\"proto\")"},
      {SignerError::with_text(K::UserCancel, "cancelled"), "cancelled", "UserCancel(\"cancelled\")"},
      {SignerError(K::TooManySigners), "too many signers", "TooManySigners"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}
