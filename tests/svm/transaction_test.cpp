// The wire-form decoder and the reading of getTransaction results.

#include <gtest/gtest.h>

#include <string>

#include "ostrel/svm_rpc_client.hpp"
#include "ostrel/svm_transaction.hpp"
#include "ostrel/svm_types.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "svm/svm_fixtures.hpp"

namespace {

using namespace ostrel::svm;
using svm_test::Bytes;

// Checks three stages of handling a transaction: the request text that asks for it, the JSON
// answer that carries it, and the bytes inside that answer. The byte tests start from
// svm_test::wire_transaction, in its legacy or v0 form, and pass it to
// VersionedTransaction::deserialize directly or as encoded text through decode. The JSON tests go
// through read_result. Reading the JSON and decoding the bytes are separate steps, so an answer
// can read well and still hold bytes that make no transaction. Several error messages are compared
// whole, which makes their wording and offsets part of the tested behavior.
TEST(SvmWireForm, DecodesLegacyAndV0) {
  for (bool v0 : {false, true}) {
    auto tx = VersionedTransaction::deserialize(svm_test::wire_transaction(v0));
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->signatures.size(), 1u);
    EXPECT_EQ(tx->signatures[0].to_bytes()[0], 0xA1);
    const auto& m = tx->message;
    EXPECT_EQ(m.version, v0 ? VersionedMessage::Version::V0 : VersionedMessage::Version::Legacy);
    EXPECT_EQ(m.header.num_required_signatures, 1);
    EXPECT_EQ(m.header.num_readonly_unsigned_accounts, 1);
    ASSERT_EQ(m.account_keys.size(), 2u);
    EXPECT_EQ(m.account_keys[1].to_bytes()[31], 0x22);
    EXPECT_EQ(m.recent_blockhash[0], 0x33);
    ASSERT_EQ(m.instructions.size(), 1u);
    EXPECT_EQ(m.instructions[0].program_id_index, 1);
    EXPECT_EQ(m.instructions[0].accounts, Bytes({0}));
    EXPECT_EQ(m.instructions[0].data, Bytes({9, 8, 7}));
    // Address table lookups belong to the v0 format alone, so the legacy form must leave the list
    // empty.
    if (v0) {
      ASSERT_EQ(m.address_table_lookups.size(), 1u);
      EXPECT_EQ(m.address_table_lookups[0].account_key.to_bytes()[0], 0x44);
      EXPECT_EQ(m.address_table_lookups[0].writable_indexes, Bytes({0, 1}));
      EXPECT_TRUE(m.address_table_lookups[0].readonly_indexes.empty());
    } else {
      EXPECT_TRUE(m.address_table_lookups.empty());
    }
  }
}

TEST(SvmWireForm, EveryTruncationFails) {
  for (bool v0 : {false, true}) {
    Bytes full = svm_test::wire_transaction(v0);
    // The loop stops one short of the full length, since the full input is the one that decodes.
    // Length 0 covers empty input.
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + n);
      EXPECT_FALSE(VersionedTransaction::deserialize(cut)) << "v0=" << v0 << " length " << n;
    }
  }
}

TEST(SvmWireForm, RefusesMalformedInput) {
  Bytes trailing = svm_test::wire_transaction(false);
  trailing.push_back(0);
  auto r = VersionedTransaction::deserialize(trailing);
  ASSERT_FALSE(r);
  // The offset names the first byte left over. The added byte sits at the old length, which is
  // trailing.size() - 1.
  EXPECT_EQ(r.error().message(),
            "invalid transaction: trailing bytes after the message at byte " + std::to_string(trailing.size() - 1));

  Bytes v1 = svm_test::wire_transaction(true);
  // Byte 0 is the signature count of 1 and bytes 1 to 64 are the signature, so the message starts
  // at 65. The high bit marks a versioned message and the low seven bits give the number: 0x80 is
  // version 0, 0x81 is version 1.
  v1[65] = 0x81;  // the version prefix
  EXPECT_EQ(VersionedTransaction::deserialize(v1).error().message(),
            "invalid transaction: unsupported message version 1 at byte 65");

  // A non-minimal length prefix (0 written in two bytes).
  Bytes alias = {0x80, 0x00};
  // The high bit of 0x80 promises another group of seven bits, and the next byte adds nothing.
  // Accepting it would give one count two spellings.
  EXPECT_FALSE(VersionedTransaction::deserialize(alias));

  // A signature count far beyond the input fails without reading on.
  Bytes huge = {0xFF, 0xFF, 0x03, 1, 2, 3};
  // The prefix gives 127 + (127 << 7) + (3 << 14) = 65535 signatures. It ends at byte 3, where the
  // three bytes left cannot hold even one 64-byte signature, and the error names that offset.
  EXPECT_EQ(VersionedTransaction::deserialize(huge).error().message(),
            "invalid transaction: unexpected end of input at byte 3");
}

TEST(SvmWireForm, DecodeOfEncodedForms) {
  const Bytes wire = svm_test::wire_transaction(true);
  EncodedTransaction b64{
      EncodedTransaction::Form::Binary, platform::codecs::base64_encode(wire), TransactionBinaryEncoding::Base64, {}};
  EXPECT_TRUE(decode(b64));
  EncodedTransaction b58{
      EncodedTransaction::Form::Binary, platform::codecs::base58_encode(wire), TransactionBinaryEncoding::Base58, {}};
  EXPECT_TRUE(decode(b58));
  EncodedTransaction legacy{EncodedTransaction::Form::LegacyBinary,
                            platform::codecs::base58_encode(svm_test::wire_transaction(false)),
                            TransactionBinaryEncoding::Base58,
                            {}};
  EXPECT_TRUE(decode(legacy));

  // A base58 text far longer than any transaction is refused before the
  // quadratic conversion; the largest transaction (1 232 bytes) stays below
  // the cap.
  EncodedTransaction long_b58 = b58;
  // '2' is a valid base58 digit, so the length is what gets this refused and not the alphabet.
  long_b58.data.assign(80000, '2');
  EXPECT_FALSE(decode(long_b58));
  // Bytes of 0xff make the largest number and so the longest text, about 1.37 characters a byte or
  // 1683 in all. A lower cap would refuse valid transactions.
  EXPECT_LE(platform::codecs::base58_encode(Bytes(1232, 0xff)).size(), platform::codecs::kMaxBase58DecodeChars);

  EncodedTransaction bad_base64 = b64;
  bad_base64.data.pop_back();  // padding gone
  EXPECT_FALSE(decode(bad_base64));
  EncodedTransaction short_wire = b64;
  // This base64 text is well formed. The failure comes from the wire decoder, which runs out one
  // byte early.
  short_wire.data = platform::codecs::base64_encode(Bytes(wire.begin(), wire.end() - 1));
  EXPECT_FALSE(decode(short_wire));
  EncodedTransaction as_json{EncodedTransaction::Form::Json, "", TransactionBinaryEncoding::Base64,
                             platform::json::Value::object()};
  // The Json form carries a JSON value and no wire bytes, so decode has to report an error.
  EXPECT_FALSE(decode(as_json));
}

// Parses straight from text, so the errors carry the line and column that the tests below compare.
platform::Result<EncodedConfirmedTransactionWithStatusMeta> read_result(const std::string& text) {
  return platform::json::parse_as<EncodedConfirmedTransactionWithStatusMeta>(text);
}

TEST(SvmResultJson, ReadsTheParts) {
  const std::string owner = svm_test::key_text(7);
  const std::string text = svm_test::transaction_result(
      "[\"" + svm_test::wire_base64(true) + "\",\"base64\"]",
      svm_test::meta_json("null", "[]", svm_test::json_list({svm_test::balance_json(3, "M", owner, "+42")})));
  auto r = read_result(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->slot, 312345678u);
  EXPECT_EQ(r->transaction.form, EncodedTransaction::Form::Binary);
  EXPECT_EQ(r->transaction.encoding, TransactionBinaryEncoding::Base64);
  EXPECT_EQ(r->block_time, 1718000000);
  ASSERT_TRUE(r->meta);
  EXPECT_FALSE(r->meta->err);
  ASSERT_TRUE(r->meta->pre_token_balances);
  // An empty list counts as present. It must stay distinct from an absent one, which the failed
  // transaction below shows.
  EXPECT_TRUE(r->meta->pre_token_balances->empty());
  ASSERT_EQ(r->meta->post_token_balances->size(), 1u);
  const auto& entry = (*r->meta->post_token_balances)[0];
  EXPECT_EQ(entry.account_index, 3);
  EXPECT_EQ(entry.owner, owner);
  // The amount stays text as it was sent, plus sign included.
  EXPECT_EQ(entry.ui_token_amount.amount, "+42");
  EXPECT_EQ(entry.ui_token_amount.decimals, 6);

  // "err" set to any value counts; meta null and lists absent are none.
  auto failed = read_result(
      svm_test::transaction_result("\"" + platform::codecs::base58_encode(svm_test::wire_transaction(false)) + "\"",
                                   "{\"err\":{\"InstructionError\":[0,{\"Custom\":1}]}}"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->transaction.form, EncodedTransaction::Form::LegacyBinary);
  ASSERT_TRUE(failed->meta);
  EXPECT_TRUE(failed->meta->err);
  EXPECT_FALSE(failed->meta->post_token_balances);
  // "AA==" is a single zero byte and no transaction, yet the answer reads, because the binary text
  // is not decoded at this stage.
  auto no_meta = read_result(svm_test::transaction_result("[\"AA==\",\"base64\"]", "null"));
  ASSERT_TRUE(no_meta);
  EXPECT_FALSE(no_meta->meta);
}

TEST(SvmResultJson, RefusesWhatIsNoTransaction) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns show when each error is noticed: a missing field at the closing brace (31), a
  // duplicate at the end of the second key (16), a union mismatch at the end of its value (41), a
  // number out of range at its last digit (76).
  const Case cases[] = {
      {"{\"transaction\":\"x\",\"meta\":null}", "missing field `slot` at line 1 column 31"},
      {"{\"slot\":1,\"slot\":2,\"transaction\":\"x\"}", "duplicate field `slot` at line 1 column 16"},
      {"{\"slot\":1,\"transaction\":[\"AA==\",\"base32\"]}",
       "data did not match any variant of untagged enum EncodedTransaction at line 1 column 41"},
      {"{\"slot\":1,\"transaction\":\"x\",\"meta\":{\"postTokenBalances\":[{\"accountIndex\":300}]}}",
       "invalid value: integer `300`, expected u8 at line 1 column 76"},
  };
  for (const auto& c : cases) {
    auto r = read_result(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SvmRequestBody, GetTransactionWithTheConfig) {
  auto sig =
      Signature::from_str("5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW");
  ASSERT_TRUE(sig);
  // The 0 is a set version limit and has to appear in the body. It must not be treated like an
  // unset option.
  RpcTransactionConfig config{UiTransactionEncoding::Base64, CommitmentLevel::Confirmed, 0};
  EXPECT_EQ(RpcClient::get_transaction_body(7, *sig, config),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"getTransaction\",\"params\":["
            "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\","
            "{\"encoding\":\"base64\",\"commitment\":\"confirmed\",\"maxSupportedTransactionVersion\":0}]}");
  // Unset options are left out instead of written as null, but the empty config object is still
  // sent as the second parameter.
  EXPECT_EQ(RpcClient::get_transaction_body(1, *sig, RpcTransactionConfig{}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getTransaction\",\"params\":["
            "\"5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW\",{}]}");
}

}  // namespace
