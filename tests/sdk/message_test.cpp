/*
 * Tests how instructions are compiled into a message, how the message is serialized, and how a
 * transaction carries and signs it. Expected wire bytes are assembled by hand and compared whole,
 * so a changed field order, length prefix or key order shows up as a byte difference. Data runs
 * from instruction lists through Message::new_with_payer into Transaction::new_unsigned, then
 * through sign, which stores the given blockhash in the message, and serialize. The two
 * SweepTransaction tests share a keypair, an instruction and a hand-built expected message. One of
 * them also checks the signature with OpenSSL directly.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/core/codecs.hpp"
#include "sdk/keypair.hpp"
#include "sdk/message.hpp"
#include "sdk/short_vec.hpp"
#include "sdk/transaction.hpp"
#include "support.hpp"

using namespace sdk;
using sdk_test::filled;
using sdk_test::hex;
using Bytes = std::vector<uint8_t>;

namespace {

// Repeats one byte 32 times, so keys made here sort by their fill byte. The key-order tests below
// rely on that.
Pubkey key(uint8_t fill) { return Pubkey(filled<32>(fill)); }

// A key whose first two bytes are `n` big-endian, so keys sort by n.
Pubkey numbered(uint16_t n, uint8_t tag = 0) {
  std::array<uint8_t, 32> a{};
  // Two bytes are needed because the boundary tests use up to 300 keys: n = 300 gives 0x01, 0x2C.
  a[0] = static_cast<uint8_t>(n >> 8);
  a[1] = static_cast<uint8_t>(n);
  // A non-zero tag keeps a key apart from the untagged one with the same n, so a program id never
  // merges with account 0.
  a[2] = tag;
  return Pubkey(a);
}

void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// On failure this records the error and returns an empty message, so the caller's comparisons fail
// instead of dereferencing a failed result. The streamed error text is evaluated only when the
// check fails.
Message build(const std::vector<Instruction>& ixs, std::optional<Pubkey> payer) {
  auto m = Message::new_with_payer(ixs, payer);
  EXPECT_TRUE(m.ok()) << m.error().display();
  return m.ok() ? *m : Message{};
}

}  // namespace

TEST(ShortVec, CompactU16Table) {
  // Each byte holds seven bits, lowest group first, and the high bit says another byte follows. So
  // 127 still fits one byte, 128 becomes 0x80 0x01, and 16384 (1 << 14) needs two empty groups
  // before its 1.
  struct Case {
    uint16_t value;
    Bytes bytes;
  } cases[] = {{0, {0x00}},
               {1, {0x01}},
               {127, {0x7F}},
               {128, {0x80, 0x01}},
               {255, {0xFF, 0x01}},
               {256, {0x80, 0x02}},
               {16383, {0xFF, 0x7F}},
               {16384, {0x80, 0x80, 0x01}},
               {65535, {0xFF, 0xFF, 0x03}}};
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(short_vec::write_len(c.value, out).ok());
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(short_vec::prefix_size(c.value), c.bytes.size()) << c.value;
    // The decoder advances pos past what it read, so ending at out.size() shows that it consumed
    // the whole encoding and no more.
    size_t pos = 0;
    EXPECT_EQ(platform::codecs::compact_u16_decode(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
  // One past the 16-bit range must fail without writing: the output buffer stays empty, with no
  // partial prefix left in it.
  Bytes out;
  auto s = short_vec::write_len(65536, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "length larger than u16");
  EXPECT_TRUE(out.empty());
}

TEST(Message, OneInstructionLayoutAndBytes) {
  const Pubkey s = key(0xC0), d = key(0x10), p = key(0x05);  // sorted order would be p, d, s
  const Instruction ix{p, {AccountMeta::writable(s, true), AccountMeta::writable(d, false)}, {9, 8, 7}};
  // With no payer given the result is the same, because s is already the one writable signer and
  // so comes first.
  for (auto payer : {std::optional<Pubkey>(s), std::optional<Pubkey>()}) {
    const Message m = build({ix}, payer);
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{s, d, p}));
    EXPECT_EQ(m.header, (MessageHeader{1, 0, 1}));
    ASSERT_EQ(m.instructions.size(), 1u);
    // Program p sits at index 2 of the compiled keys, and accounts s and d become indexes 0 and 1.
    EXPECT_EQ(m.instructions[0], (CompiledInstruction{2, {0, 1}, {9, 8, 7}}));
    EXPECT_EQ(m.recent_blockhash, Hash());

    // One required signature, no read-only signers, one read-only non-signer (the program), then
    // the count of three keys.
    Bytes want = {0x01, 0x00, 0x01, 0x03};
    append(want, s.as_span());
    append(want, d.as_span());
    append(want, p.as_span());
    append(want, Hash().as_span());
    // One instruction, program index 2, two accounts with indexes 0 and 1, then three data bytes
    // behind their length.
    append(want, Bytes{0x01, 0x02, 0x02, 0x00, 0x01, 0x03, 9, 8, 7});
    auto bytes = m.serialize();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, want);
    EXPECT_EQ(*m.serialized_size(), want.size());

    // Passing a default hash explicitly must give the same bytes as new_with_payer, which leaves
    // the blockhash at its default.
    auto same = Message::new_with_blockhash({&ix, 1}, payer, Hash());
    EXPECT_EQ(*same->serialize(), want);
  }
}

TEST(Message, KeyCompilationRules) {
  const Pubkey prog = key(0x01), a = key(0x02), b = key(0x03), payer = key(0xF0);
  {  // read-only in one instruction, writable in another -> writable
    const Message m = build(
        {{prog, {AccountMeta::readonly(a, false)}, {}}, {prog, {AccountMeta::writable(a, false)}, {}}}, std::nullopt);
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{a, prog}));
    // Without a payer or a signing account the message compiles with zero required signatures;
    // only prog counts as read-only.
    EXPECT_EQ(m.header, (MessageHeader{0, 0, 1}));
  }
  {  // a program id that is a writable account elsewhere is a writable non-signer
    const Message m = build(
        {{prog, {AccountMeta::readonly(b, false)}, {}}, {b, {AccountMeta::writable(prog, false)}, {}}}, std::nullopt);
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{prog, b}));
    EXPECT_EQ(m.header, (MessageHeader{0, 0, 1}));
    // Instruction 1 runs b, now index 1, and names prog, which moved to index 0 because being
    // writable anywhere outranks being a read-only program id.
    EXPECT_EQ(m.instructions[1], (CompiledInstruction{1, {0}, {}}));
  }
  {  // payer named by no instruction: first, signer, writable
    const Message m = build({{prog, {AccountMeta::readonly(a, false)}, {}}}, payer);
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{payer, prog, a}));  // both read-only: by bytes
    EXPECT_EQ(m.header, (MessageHeader{1, 0, 2}));
  }
  {  // blocks sorted by bytes; payer stays first among writable signers
    const Pubkey w1 = key(0x30), w2 = key(0x20), w3 = key(0x10), s1 = key(0x90), s2 = key(0x80), r1 = key(0x70);
    const Message m =
        build({{prog,
                {AccountMeta::writable(w1, false), AccountMeta::writable(w2, false), AccountMeta::writable(w3, false),
                 AccountMeta::writable(s1, true), AccountMeta::writable(s2, true), AccountMeta::readonly(r1, true)},
                {}}},
              payer);
    // The blocks are writable signers, read-only signers, writable non-signers, read-only
    // non-signers. The payer has the largest bytes (0xF0) of the writable signers and would sort
    // last among them, yet it must lead.
    EXPECT_EQ(m.account_keys, (std::vector<Pubkey>{payer, s2, s1, r1, w3, w2, w1, prog}));
    // Four signers (payer, s2, s1, r1), of which one is read-only, plus one read-only non-signer,
    // prog.
    EXPECT_EQ(m.header, (MessageHeader{4, 1, 1}));
    // Indexes follow the order in which the instruction lists its accounts, not the sorted key
    // order: w1 is listed first and sits at key 6.
    EXPECT_EQ(m.instructions[0].accounts, (std::vector<uint8_t>{6, 5, 4, 2, 1, 3}));
  }
}

TEST(Message, AccountIndexBoundary) {
  // Program ids compile to read-only non-signers, so n instructions with distinct programs give n
  // such keys. With the payer, 255 of them make 256 keys, which exactly uses indexes 0 to 255.
  auto readonly_programs = [](int n) {
    std::vector<Instruction> ixs;
    for (int i = 0; i < n; ++i) ixs.push_back({numbered(static_cast<uint16_t>(i)), {}, {}});
    return ixs;
  };
  // One instruction with n signing accounts, alternating writable and read-only. Its tagged
  // program id adds one more key, so 255 signers also give 256 keys, while 256 signers no longer
  // fit the one-byte signature count.
  auto signers = [](int n) {
    Instruction ix{numbered(0, 0xEE), {}, {}};
    for (int i = 0; i < n; ++i)
      ix.accounts.push_back(AccountMeta{numbered(static_cast<uint16_t>(i)), true, i % 2 == 0});
    return std::vector<Instruction>{ix};
  };
  auto writable = [](int n) {
    Instruction ix{numbered(0, 0xEE), {}, {}};
    for (int i = 0; i < n; ++i) ix.accounts.push_back(AccountMeta::writable(numbered(static_cast<uint16_t>(i)), false));
    return std::vector<Instruction>{ix};
  };
  const Pubkey payer = key(0xFF);
  struct Case {
    const char* name;
    std::vector<Instruction> ixs;
    std::optional<Pubkey> payer;
    bool ok;
  } cases[] = {
      {"255 read-only non-signers", readonly_programs(255), payer, true},
      {"256 read-only non-signers", readonly_programs(256), payer, false},
      {"255 signers", signers(255), std::nullopt, true},
      {"256 signers", signers(256), std::nullopt, false},
      {"255 signers + payer", signers(255), payer, false},
      // Each count fits a byte, but 301 keys cannot all be named by one-byte indexes.
      {"300 writable non-signers", writable(300), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto m = Message::new_with_payer(c.ixs, c.payer);
    EXPECT_EQ(m.ok(), c.ok) << c.name;
    if (m.ok()) {
      // Every index points at the key it stands for.
      for (size_t i = 0; i < c.ixs.size(); ++i) {
        // Following each index back to its key catches an index that wrapped around, which a check
        // of ok() alone would miss.
        EXPECT_EQ(m->account_keys[m->instructions[i].program_id_index], c.ixs[i].program_id) << c.name;
        for (size_t k = 0; k < c.ixs[i].accounts.size(); ++k)
          EXPECT_EQ(m->account_keys[m->instructions[i].accounts[k]], c.ixs[i].accounts[k].pubkey) << c.name;
      }
    } else {
      EXPECT_EQ(m.error().display(), "overflow when compiling message keys: AccountIndexOverflow") << c.name;
      // A fatal check, because the next line dereferences the payload.
      ASSERT_NE(m.error().payload<CompileError>(), nullptr);
      EXPECT_EQ(m.error().payload<CompileError>()->kind, CompileError::Kind::AccountIndexOverflow);
    }
  }
}

TEST(Message, DataLengthPrefixes) {
  const Pubkey prog = key(1);
  // 127 and 128 lie on either side of the point where the length prefix grows from one byte to
  // two.
  for (auto [len, prefix] : {std::pair<size_t, Bytes>{127, {0x7F}}, {128, {0x80, 0x01}}}) {
    const Message m = build({{prog, {}, Bytes(len, 0xAA)}}, std::nullopt);
    // The offset below comes to 71; its last 1 is the zero count of the empty account list. For
    // 128 data bytes the total is 71 + 2 + 128 = 201.
    auto bytes = *m.serialize();
    // header 3, keys 1 + 32, hash 32, count 1, program index 1
    const size_t at = 3 + 1 + 32 + 32 + 1 + 1 + 1;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin() + at)) << len;
    EXPECT_EQ(bytes.size(), at + prefix.size() + len);
  }
  // Compiling accepts data of any length tried here. The 16-bit limit appears only on
  // serialization, and the transaction passes the failure on.
  const Message big = build({{prog, {}, Bytes(65536, 0)}}, std::nullopt);
  auto r = big.serialize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "length larger than u16");
  EXPECT_FALSE(Transaction::new_unsigned(big).serialize().ok());
}

// The sweep as the worker builds it: the signer pays and is account 0, the
// deposit request account is writable, data is tag 4, status 1, the hash text.
class SweepTransaction : public ::testing::Test {
 protected:
  // The keypair must exist before ix_ is built, because the instruction names its public key. A
  // fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    auto kp = Keypair::from_bytes(sdk_test::rfc_keypair_bytes());
    ASSERT_TRUE(kp.ok());
    keypair_.emplace(std::move(*kp));
    // After 4 and 1 come the text length 5 as four little-endian bytes and the five characters,
    // eleven bytes in all.
    data_ = {4, 1, 5, 0, 0, 0, 'h', 'a', 's', 'h', '1'};
    ix_ = {program_, {AccountMeta::writable(keypair_->pubkey(), true), AccountMeta::writable(pda_, false)}, data_};
  }

  // Writes out the message as it stands once blockhash_ is set; the unsigned case has to zero the
  // hash itself.
  Bytes expected_message() const {
    Bytes m = {0x01, 0x00, 0x01, 0x03};
    append(m, keypair_->pubkey().as_span());
    append(m, pda_.as_span());
    append(m, program_.as_span());
    append(m, blockhash_.as_span());
    // The data length is written as a plain byte, which matches the compact form only while data_
    // is shorter than 128 bytes.
    append(m, Bytes{0x01, 0x02, 0x02, 0x00, 0x01, static_cast<uint8_t>(data_.size())});
    append(m, data_);
    return m;
  }

  // By bytes alone the program (0x42) would precede the account (0x99). The expected order is the
  // reverse because the account is writable.
  const Pubkey program_ = key(0x42);
  const Pubkey pda_ = key(0x99);
  const Hash blockhash_ = Hash(filled<32>(0x11));
  std::optional<Keypair> keypair_;
  Bytes data_;
  Instruction ix_;
};

TEST_F(SweepTransaction, EncodesByteForByteAndVerifies) {
  auto msg = Message::new_with_payer({&ix_, 1}, keypair_->pubkey());
  ASSERT_TRUE(msg.ok());
  Transaction tx = Transaction::new_unsigned(std::move(*msg));
  // One required signer gives one signature slot, which stays at its default value until sign
  // fills it.
  ASSERT_EQ(tx.signatures.size(), 1u);
  EXPECT_TRUE(tx.signatures[0].is_default());
  EXPECT_FALSE(tx.is_signed());

  // One signature follows, and it is 0x41 = 65 bytes long: a type byte and 64 signature bytes,
  // here still zero.
  Bytes unsigned_wire = {0x01, 0x41};
  append(unsigned_wire, Bytes(65, 0));
  Bytes zero_msg = expected_message();
  // The hash starts after the 4 leading bytes and three 32-byte keys, so it covers bytes 100 to
  // 131.
  std::fill(zero_msg.begin() + 4 + 96, zero_msg.begin() + 4 + 128, 0);  // default blockhash
  append(unsigned_wire, zero_msg);
  EXPECT_EQ(*tx.serialize(), unsigned_wire);

  ASSERT_TRUE(tx.sign({&*keypair_}, blockhash_).ok());
  EXPECT_TRUE(tx.is_signed());
  const Bytes message = expected_message();
  EXPECT_EQ(*tx.message_data(), message);

  const Bytes wire = *tx.serialize();
  // 1 count byte, then 1 length byte plus 65 signature bytes. The check is fatal because the
  // slices below rely on this size.
  ASSERT_EQ(wire.size(), 1 + 66 + message.size());
  EXPECT_EQ(wire[0], 0x01);
  EXPECT_EQ(wire[1], 0x41);
  EXPECT_EQ(wire[2], 0x00);
  EXPECT_EQ(Bytes(wire.begin() + 67, wire.end()), message);  // signatures end where the message starts

  // Skips the count, length and type bytes, leaving the 64 raw bytes that a plain Ed25519 verifier
  // expects.
  const Bytes sig(wire.begin() + 3, wire.begin() + 67);
  EXPECT_EQ(tx.signatures[0].get_signature().to_bytes(),
            (*Signature::from_str(platform::codecs::base58_encode(sig))).to_bytes());

  // An independent verifier over the message bytes.
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keypair_->pubkey().data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest in OpenSSL, so the digest argument is null and the message is
  // verified in one call.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
}

TEST_F(SweepTransaction, SigningRules) {
  Transaction tx = Transaction::new_unsigned(*Message::new_with_payer({&ix_, 1}, keypair_->pubkey()));
  // A full copy taken before any signing, used to show that a refused signature leaves the
  // transaction as it was.
  const Transaction before = tx;

  // A keypair that is not a signer key: mismatch, nothing changed.
  std::vector<uint8_t> other_bytes(32, 7);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, other_bytes.data(), 32);
  // Extends the 32-byte secret so the derived public key can go into the second half, the layout
  // Keypair::from_bytes takes. OpenSSL already holds its own copy of the secret.
  other_bytes.resize(64);
  // In: the room available; out: the bytes written.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, other_bytes.data() + 32, &len);
  EVP_PKEY_free(k);
  auto other = Keypair::from_bytes(other_bytes);
  ASSERT_TRUE(other.ok());
  auto s = tx.sign({&*other}, blockhash_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().payload<SignerError>()->kind(), SignerError::Kind::KeypairPubkeyMismatch);
  EXPECT_EQ(s.error().display(), "keypair-pubkey mismatch");
  // The failed call was given blockhash_, yet the message still has its default hash, so the
  // keypair is checked before the hash is stored.
  EXPECT_EQ(tx.message, before.message);
  EXPECT_EQ(tx.signatures, before.signatures);

  // Re-signing with a new blockhash signs the new message.
  ASSERT_TRUE(tx.sign({&*keypair_}, blockhash_).ok());
  const TypedSignature first = tx.signatures[0];
  const Hash next(filled<32>(0x22));
  ASSERT_TRUE(tx.sign({&*keypair_}, next).ok());
  EXPECT_EQ(tx.message.recent_blockhash, next);
  EXPECT_NE(tx.signatures[0], first);
  // Ed25519 signatures are deterministic, so signing the current message bytes again must give the
  // same signature.
  EXPECT_EQ(tx.signatures[0], *keypair_->try_sign_message(*tx.message_data()));

  // Two required signers: one alone is not enough; the other later completes it.
  Instruction two = ix_;
  // A second signing account raises the number of required signatures, and with it the slots, to
  // two.
  two.accounts.push_back(AccountMeta::readonly(other->pubkey(), true));
  Transaction tx2 = Transaction::new_unsigned(*Message::new_with_payer({&two, 1}, keypair_->pubkey()));
  ASSERT_EQ(tx2.signatures.size(), 2u);
  // Unlike a mismatch, this failure keeps its progress: slot 0 is filled although the call reports
  // an error.
  s = tx2.sign({&*keypair_}, blockhash_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().payload<SignerError>()->kind(), SignerError::Kind::NotEnoughSigners);
  const TypedSignature kept = tx2.signatures[0];
  EXPECT_FALSE(kept.is_default());
  // The blockhash must be the same as before, since the kept signature covers it.
  ASSERT_TRUE(tx2.sign({&*other}, blockhash_).ok());
  EXPECT_EQ(tx2.signatures[0], kept);
  EXPECT_TRUE(tx2.is_signed());

  // Fewer keys than required signatures.
  Transaction broken = tx;
  // The message holds only three keys, so a header asking for four signers points past the end of
  // the key list.
  broken.message.header.num_required_signatures = 4;
  s = broken.sign({&*keypair_}, blockhash_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().payload<SignerError>()->debug(), "TransactionError(InvalidAccountIndex)");
}

// With no signature slots there is nothing left to sign, so is_signed is true even for an empty
// transaction. Callers cannot take it as proof that a signature exists.
TEST(Transaction, NoSlotsCountsAsSigned) {
  Transaction tx;
  EXPECT_TRUE(tx.is_signed());
  auto wire = tx.serialize();
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ((*wire)[0], 0x00);
}
