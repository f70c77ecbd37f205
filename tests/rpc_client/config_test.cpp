// The request configurations as they go on the wire.
#include <gtest/gtest.h>

#include "platform/json/write.hpp"
#include "rpc_client_api/config.hpp"

namespace {

using namespace rpc_client_api;
using platform::json::to_string;

// Pins the JSON text that to_value gives for the account, transaction and send configurations,
// first with nothing set, then with each listed field set, then with a typical lookup and status
// query. An unset option is written as null so its key stays in place, but an unset commitment
// drops its key altogether. The last test fixes the spelling of the enumerations that these
// objects contain.
TEST(RequestConfigs, AbsentFieldsAreNullExceptTheFlattenedCommitment) {
  EXPECT_EQ(to_string(to_value(RpcAccountInfoConfig{})), R"({"encoding":null,"dataSlice":null,"minContextSlot":null})");
  EXPECT_EQ(to_string(to_value(RpcTransactionConfig{})), R"({"encoding":null,"maxSupportedTransactionVersion":null})");
  // preflightCommitment is an ordinary field, not a flattened one, so it stays as null when unset,
  // unlike the commitment of the two configurations above.
  EXPECT_EQ(
      to_string(to_value(RpcSendTransactionConfig{})),
      R"({"skipPreflight":false,"preflightCommitment":null,"encoding":null,"maxRetries":null,"minContextSlot":null})");
}

TEST(RequestConfigs, EveryFieldPresentKeepsTheKeyOrder) {
  RpcAccountInfoConfig account;
  account.encoding = UiAccountEncoding::Base64Zstd;
  account.data_slice = UiDataSliceConfig{0, 32};
  // The commitment is itself an object with one key. Flattening puts that key straight into the
  // parent, giving "commitment":"finalized" and no nested object.
  account.commitment = CommitmentConfig::finalized();
  account.min_context_slot = 17;
  EXPECT_EQ(
      to_string(to_value(account)),
      R"({"encoding":"base64+zstd","dataSlice":{"offset":0,"length":32},"commitment":"finalized","minContextSlot":17})");

  RpcTransactionConfig tx;
  tx.encoding = UiTransactionEncoding::JsonParsed;
  tx.commitment = CommitmentConfig::finalized();
  tx.max_supported_transaction_version = 255;
  EXPECT_EQ(to_string(to_value(tx)),
            R"({"encoding":"jsonParsed","commitment":"finalized","maxSupportedTransactionVersion":255})");

  RpcSendTransactionConfig send;
  send.skip_preflight = true;
  send.preflight_commitment = CommitmentLevel::Confirmed;
  send.encoding = UiTransactionEncoding::Base58;
  // Zero is a set value and must be written as 0; treating it as unset would send null instead.
  send.max_retries = 0;
  // This is the largest 64-bit value. Passing it through a double would round it up to
  // 18446744073709551616, so the exact digits show that it stays an integer.
  send.min_context_slot = 18446744073709551615ull;
  EXPECT_EQ(
      to_string(to_value(send)),
      R"({"skipPreflight":true,"preflightCommitment":"confirmed","encoding":"base58","maxRetries":0,"minContextSlot":18446744073709551615})");
}

TEST(RequestConfigs, TheValuesThePoolSends) {
  RpcAccountInfoConfig lookup;
  lookup.encoding = UiAccountEncoding::Base64Zstd;
  lookup.commitment = CommitmentConfig::confirmed();
  EXPECT_EQ(to_string(to_value(lookup)),
            R"({"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null})");

  RpcTransactionConfig status;
  status.encoding = UiTransactionEncoding::Base64;
  status.commitment = CommitmentConfig::confirmed();
  // Version 0 must also reach the wire as a number, distinct from the null of an unset version.
  status.max_supported_transaction_version = 0;
  EXPECT_EQ(to_string(to_value(status)),
            R"({"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0})");

  // On its own the commitment keeps its enclosing object; this is the single member that gets
  // merged in the cases above.
  EXPECT_EQ(to_string(to_value(CommitmentConfig::confirmed())), R"({"commitment":"confirmed"})");
}

TEST(RequestConfigs, EnumerationTexts) {
  EXPECT_EQ(json_name(CommitmentLevel::Processed), "processed");
  EXPECT_EQ(json_name(CommitmentLevel::Confirmed), "confirmed");
  EXPECT_EQ(json_name(CommitmentLevel::Finalized), "finalized");
  const std::pair<UiTransactionEncoding, const char*> encodings[] = {
      {UiTransactionEncoding::Binary, "binary"},         {UiTransactionEncoding::Base64, "base64"},
      {UiTransactionEncoding::Base58, "base58"},         {UiTransactionEncoding::Json, "json"},
      {UiTransactionEncoding::JsonParsed, "jsonParsed"},
  };
  // The plain text and the JSON value must agree, the latter adding only the quotes.
  for (const auto& [e, text] : encodings) {
    EXPECT_EQ(display(e), text);
    EXPECT_EQ(to_string(to_value(e)), std::string("\"") + text + "\"");
  }
}

}  // namespace
