// Whole getTransaction answers: the base64 fixture, a table of mutations,
// and the message forms a transaction can carry.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "support.hpp"
#include "transaction_status_client_types/confirmed_transaction.hpp"

namespace {

using namespace transaction_status_client_types;
using status_test::kGetTransactionBase64;
using status_test::read_outcome;
using status_test::transport_value;

using Answer = EncodedConfirmedTransactionWithStatusMeta;

// `base` with its one occurrence of `from` replaced by `to`.
std::string with(std::string_view base, std::string_view from, std::string_view to) {
  // The match is on exact text, spacing included, so `from` has to be copied from the input as it
  // is laid out there.
  std::string s(base);
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Two matches would leave it unclear which place a row changes. If nothing was found, at + 1
  // wraps to 0 and the search just fails again.
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << "more than one " << from;
  // Calling replace with npos would throw and end the test. The text is returned unchanged
  // instead, and the expectation above has already recorded the failure.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}
// The two-argument form edits the base64 answer. The three-argument form takes any base, so calls
// can be nested to make two changes.
std::string with(std::string_view from, std::string_view to) { return with(kGetTransactionBase64, from, to); }

// The fixture with a "transaction" member of our own.
std::string with_transaction(std::string_view transaction_json) {
  // Both searches depend on the line breaks and indentation of the answer text, so a change of its
  // layout has to be followed here.
  std::string s(kGetTransactionBase64);
  const size_t begin = s.find("\"transaction\": [");
  const size_t end = s.find("],\n  \"meta\"");
  // `end` points at the closing bracket of the old array, and the + 1 takes that bracket out too.
  // The comma after it stays to separate the new value from "meta".
  s.replace(begin, end + 1 - begin, "\"transaction\": " + std::string(transaction_json));
  return s;
}

// The fixture with a "meta" member of our own.
std::string with_meta(std::string_view meta_json) {
  std::string s(kGetTransactionBase64);
  const size_t begin = s.find("\"meta\": {");
  const size_t end = s.find(",\n  \"version\"");
  // `end` points at the comma before "version", which is not part of the replaced range and keeps
  // the result valid JSON.
  s.replace(begin, end - begin, "\"meta\": " + std::string(meta_json));
  return s;
}

// Holds the members that must be present and leaves the object open, without its closing brace. It
// is not valid JSON until meta_with completes it.
constexpr std::string_view kMinimalMeta =
    R"({"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0)";
// The extra text must be empty or start with a comma, since it follows the last member directly.
std::string meta_with(std::string_view extra) { return std::string(kMinimalMeta) + std::string(extra) + "}"; }

TEST(ConfirmedTransaction, FullBase64AnswerReads) {
  Answer a;
  ASSERT_EQ(read_outcome(kGetTransactionBase64, &a), "ok");
  EXPECT_EQ(a.slot, 312345678u);
  EXPECT_EQ(a.block_time, 1733212345);
  const auto& tx = a.transaction;
  // get_if gives a null pointer when another alternative is held, so the check below fails cleanly
  // where std::get would throw.
  const auto* binary = std::get_if<EncodedTransaction::Binary>(&tx.transaction.value);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->encoding, TransactionBinaryEncoding::Base64);
  // This is the length of the base64 text, not of the transaction: 936 characters stand for at
  // most 702 bytes.
  EXPECT_EQ(binary->data.size(), 936u);
  EXPECT_EQ(tx.version, TransactionVersion::numbered(0));
  // The answer has neither batch member, and both read as absent instead of failing.
  EXPECT_EQ(tx.batch_step_metas, std::nullopt);
  EXPECT_EQ(tx.batch_step_reference, std::nullopt);

  ASSERT_TRUE(tx.meta.has_value());
  const UiTransactionStatusMeta& m = *tx.meta;
  EXPECT_EQ(m.err, std::nullopt);
  EXPECT_TRUE(m.status.is_ok());
  EXPECT_EQ(m.fee, 5000u);
  EXPECT_EQ(m.pre_balances.size(), 8u);
  EXPECT_EQ(m.post_balances[0], 1983415000u);
  // The state is asserted before value() is used, here and for the other optional members below.
  ASSERT_TRUE(m.inner_instructions.is_some());
  ASSERT_EQ(m.inner_instructions.value().size(), 2u);
  EXPECT_EQ(m.inner_instructions.value()[0].index, 2);
  EXPECT_EQ(m.inner_instructions.value()[0].instructions.size(), 3u);
  ASSERT_TRUE(m.log_messages.is_some());
  EXPECT_EQ(m.log_messages.value().size(), 16u);
  ASSERT_TRUE(m.post_token_balances.is_some());
  const auto& post = m.post_token_balances.value()[1];
  EXPECT_EQ(post.account_index, 2);
  EXPECT_EQ(post.ui_token_amount.amount, "731964118");
  // Exact comparison works because the JSON number and the literal are the same decimal text and
  // round to the same double.
  EXPECT_EQ(post.ui_token_amount.ui_amount, 0.731964118);
  EXPECT_EQ(post.owner.value(), "9urhiEAGAH5ecHnyfRUaiEhK8vh92SzpDcnVj9iv9FRN");
  ASSERT_TRUE(m.rewards.is_some());
  EXPECT_EQ(m.rewards.value()[0].reward_type, RewardType::Fee);
  ASSERT_TRUE(m.return_data.is_some());
  EXPECT_EQ(m.return_data.value().data, "AQIDBA==");
  EXPECT_EQ(m.compute_units_consumed, 41683u);
}

// Each row changes the fixture in one place; the answer reads or fails with
// exactly this text.
TEST(ConfirmedTransaction, MutationsAcceptedOrRefused) {
  // The comma and line break belong to the text, so replacing it with nothing leaves valid JSON.
  // Rows that put in another slot bring their own comma.
  const std::string slot = "\"slot\": 312345678,\n";
  // Cut from the answer itself, from the start of the "transaction" line up to the start of the
  // "meta" line, so that the long base64 text need not be repeated here.
  const std::string tx_member = std::string(kGetTransactionBase64.substr(
      kGetTransactionBase64.find("  \"transaction\": ["),
      kGetTransactionBase64.find("  \"meta\"") - kGetTransactionBase64.find("  \"transaction\": [")));
  // Starts at the comma before the key, so that dropping it leaves no dangling comma.
  const std::string computed = ",\n    \"computeUnitsConsumed\": 41683";
  // The rows show what may be absent or null, where number ranges end, and which error wins when
  // two apply. With both slot and transaction gone the slot is reported; with status gone and fee
  // gone too it is status. A batch step index of 4294967295 fits 32 bits and 4294967296 does not.
  // A version of 255 is taken and 256 matches nothing.
  struct Case {
    // The outcome is "ok" or the full error text, so a change of wording fails a row just as a
    // change of behavior does.
    std::string text, outcome;
  } cases[] = {
      {with(slot, ""), "missing field `slot`"},
      {with(with(slot, ""), tx_member, ""), "missing field `slot`"},
      {with(tx_member, ""), "missing field `transaction`"},
      {with(slot, "\"slot\": -1,"), "invalid value: integer `-1`, expected u64"},
      {with(slot, "\"slot\": null,"), "invalid type: null, expected u64"},
      {with(slot, "\"slot\": 1e3,"), "invalid type: floating point `1000.0`, expected u64"},
      {with("\"blockTime\": 1733212345", "\"blockTime\": null"), "ok"},
      {with("\"blockTime\": 1733212345,", ""), "ok"},
      {with("\"blockTime\": 1733212345", "\"blockTime\": -5"), "ok"},
      {with("\"blockTime\": 1733212345", "\"blockTime\": \"now\""), "invalid type: string \"now\", expected i64"},
      {with(slot, slot + "\"future\": {\"meta\": 5, \"transaction\": 1},"), "ok"},
      // A repeated key reaches the reader once, with its last value.
      {with("\"fee\": 5000", "\"fee\": \"x\", \"fee\": 5000"), "ok"},
      {with("\"meta\": {", "\"meta\": null, \"unused\": {"), "ok"},
      {with(computed, ""), "missing field `computeUnitsConsumed`"},
      {with("\"status\": {\"Ok\": null},", ""), "missing field `status`"},
      {with(with("\"status\": {\"Ok\": null},", ""), "\"fee\": 5000,", ""), "missing field `status`"},
      {with("\"fee\": 5000", "\"fee\": 5000.5"), "invalid type: floating point `5000.5`, expected u64"},
      {with("\"preBalances\": [1983420000,", "\"preBalances\": [-1,"), "invalid value: integer `-1`, expected u64"},
      {with("\"preBalances\"", "\"prebalances\""), "missing field `preBalances`"},
      {with("\"loadedAddresses\": {\"writable\": [], \"readonly\": []},", ""), "ok"},
      {with("\"status\": {\"Ok\": null}", "\"status\": \"Ok\""),
       "invalid type: unit variant, expected newtype variant"},
      {with("\"status\": {\"Ok\": null}", "\"status\": {\"Ok\": 1}"), "invalid type: integer `1`, expected unit"},
      {with("\"status\": {\"Ok\": null}", "\"status\": {\"Fine\": null}"),
       "unknown variant `Fine`, expected `Ok` or `Err`"},
      {with("\"status\": {\"Ok\": null}", "\"status\": {\"Ok\": null, \"Err\": null}"),
       "invalid value: map, expected map with a single key"},
      {with("\"status\": {\"Ok\": null}", "\"status\": null"), "invalid type: null, expected string or map"},
      {with("\"status\": {\"Ok\": null}", "\"status\": {\"Err\": \"AccountInUse\"}"), "ok"},
      {with("\"status\": {\"Ok\": null}", "\"status\": {\"Err\": \"NoSuchError\"}"),
       "unknown variant `NoSuchError`, expected one of `AccountInUse`, `AccountLoadedTwice`, `AccountNotFound`, "
       "`ProgramAccountNotFound`, `InsufficientFundsForFee`, `InvalidAccountForFee`, `AlreadyProcessed`, "
       "`BlockhashNotFound`, `InstructionError`, `CallChainTooDeep`, `MissingSignatureForFee`, "
       "`InvalidAccountIndex`, `SignatureFailure`, `InvalidProgramForExecution`, `SanitizeFailure`, "
       "`ClusterMaintenance`, `AccountBorrowOutstanding`, `WouldExceedMaxBlockCostLimit`, `UnsupportedVersion`, "
       "`InvalidWritableAccount`, `WouldExceedMaxAccountCostLimit`, `WouldExceedAccountDataBlockLimit`, "
       "`TooManyAccountLocks`, `InvalidRentPayingAccount`, `WouldExceedMaxVoteCostLimit`, "
       "`WouldExceedAccountDataTotalLimit`, `DuplicateInstruction`, `InsufficientFundsForRent`, "
       "`MaxLoadedAccountsDataSizeExceeded`, `InvalidLoadedAccountsDataSizeLimit`, `ResanitizationNeeded`, "
       "`ProgramExecutionTemporarilyRestricted`, `UnbalancedTransaction`, `ProgramCacheHitMaxLimit`, "
       "`InvalidOpenIdSignature`, `InvalidOpenIdZKSignature`, `SessionKeyExpired`, "
       "`UnsupportedProgramUpdateInBatchedTransaction`"},
      // The status meta sits in a buffered value: {} stands for null content
      // and [n] for a struct variant, as the error reader allows there.
      {with("\"err\": null", "\"err\": {\"AccountInUse\": {}}"), "ok"},
      {with("\"err\": null", "\"err\": {\"InsufficientFundsForRent\": [3]}"), "ok"},
      {with("\"err\": null", "\"err\": {\"InstructionError\": [256, \"GenericError\"]}"),
       "invalid value: integer `256`, expected u8"},
      {with("\"err\": null", "\"err\": 5"), "invalid type: integer `5`, expected string or map"},
      {with("\"version\": 0", "\"version\": \"legacy\""), "ok"},
      {with("\"version\": 0", "\"version\": {\"legacy\": null}"), "ok"},
      {with("\"version\": 0", "\"version\": 255"), "ok"},
      {with("\"version\": 0", "\"version\": null"), "ok"},
      {with(",\n  \"version\": 0", ""), "ok"},
      {with("\"version\": 0", "\"version\": 256"),
       "data did not match any variant of untagged enum TransactionVersion"},
      {with("\"version\": 0", "\"version\": -1"), "data did not match any variant of untagged enum TransactionVersion"},
      {with("\"version\": 0", "\"version\": \"v0\""),
       "data did not match any variant of untagged enum TransactionVersion"},
      {with("\"version\": 0", "\"version\": \"Legacy\""),
       "data did not match any variant of untagged enum TransactionVersion"},
      {with("\"version\": 0", "\"version\": 0.0"),
       "data did not match any variant of untagged enum TransactionVersion"},
      {with("\"version\": 0", "\"version\": 0, \"batchStepMetas\": []"), "ok"},
      {with("\"version\": 0", "\"version\": 0, \"batchStepMetas\": [" + meta_with("") + "]"), "ok"},
      {with("\"version\": 0", "\"version\": 0, \"batchStepMetas\": [" + meta_with("") +
                                  R"(, {"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[]}])"),
       "missing field `computeUnitsConsumed`"},
      {with("\"version\": 0", "\"version\": 0, \"batchStepMetas\": null"), "ok"},
      {with("\"version\": 0", "\"version\": 0, \"batchStepMetas\": {}"), "invalid type: map, expected a sequence"},
      {with("\"version\": 0",
            R"("version": 0, "batchStepReference": {"batchTransactionSignature": "S", "batchStepIndex": 4294967295})"),
       "ok"},
      {with("\"version\": 0",
            R"("version": 0, "batchStepReference": {"batchTransactionSignature": "S", "batchStepIndex": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with("\"version\": 0", R"("version": 0, "batchStepReference": {"batchTransactionSignature": "S"})"),
       "missing field `batchStepIndex`"},
      {with("\"version\": 0", R"("version": 0, "batchStepReference": {"batchStepIndex": 1})"),
       "missing field `batchTransactionSignature`"},
      {with("\"version\": 0", R"("version": 0, "batchStepReference": ["S"])"),
       "invalid length 1, expected struct EncodedBatchStepReference with 2 elements"},
      {with("\"version\": 0", R"("version": 0, "batchStepReference": ["S", 1])"), "ok"},
      {with("\"version\": 0", R"("version": 0, "batchStepReference": "S")"),
       "invalid type: string \"S\", expected struct EncodedBatchStepReference"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Answer>(c.text), c.outcome) << c.text;

  EXPECT_EQ(read_outcome<Answer>("null"),
            "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta");
  // The answer as a whole has no array form, unlike the records inside it, which also read by
  // position.
  EXPECT_EQ(read_outcome<Answer>("[312345678]"),
            "invalid type: sequence, expected struct EncodedConfirmedTransactionWithStatusMeta");
  EXPECT_EQ(read_outcome<Answer>(R"({"transaction":"x"})"), "missing field `slot`");
  // These two members are all that an answer needs. Its transaction is a bare string that is not
  // decoded, so "x" will do.
  EXPECT_EQ(read_outcome<Answer>(R"({"slot":1,"transaction":"x"})"), "ok");
  // A null "meta" is fine in itself, so the absent transaction is what gets reported.
  EXPECT_EQ(read_outcome<Answer>(R"({"slot":1,"meta":null})"), "missing field `transaction`");
  // The transaction part is read after "slot" is found, whatever the order.
  EXPECT_EQ(read_outcome<Answer>(R"({"meta":5,"slot":"x"})"), "invalid type: string \"x\", expected u64");
  // The bad "meta" goes unreported here, because the absent slot ends the read first.
  EXPECT_EQ(read_outcome<Answer>(R"({"meta":5})"), "missing field `slot`");
  // With a good slot and transaction the bad "meta" surfaces at last, although it stands before
  // the slot in the text.
  EXPECT_EQ(read_outcome<Answer>(R"({"transaction":"x","meta":5,"slot":1})"),
            "invalid type: integer `5`, expected struct UiTransactionStatusMeta");
}

TEST(ConfirmedTransaction, OptionalMembersAndTheirStates) {
  using InnerState = OptionSerializer<std::vector<UiInnerInstructions>>::State;
  using ReturnState = OptionSerializer<UiTransactionReturnData>::State;
  // Some optional members tell three states apart: a value, an explicit null, and a key that is
  // not there. The tested difference is how each member treats the absent key.
  struct Case {
    std::string extra;
    // Absent and null both give None for this member.
    InnerState inner;
    // Here an absent key gives Skip and null gives None, so the two can still be told apart after
    // reading.
    ReturnState ret;
  } cases[] = {
      {"", InnerState::None, ReturnState::Skip},
      {R"(,"innerInstructions":null,"returnData":null)", InnerState::None, ReturnState::None},
      {R"(,"innerInstructions":[{"index":0,"instructions":[]}])", InnerState::Some, ReturnState::Skip},
      {R"(,"returnData":{"programId":"P","data":["","base64"]})", InnerState::None, ReturnState::Some},
  };
  for (const auto& c : cases) {
    // A fresh object for each row keeps a state set by one row from showing up in the next.
    Answer a;
    ASSERT_EQ(read_outcome(with_meta(meta_with(c.extra)), &a), "ok") << c.extra;
    const auto& m = *a.transaction.meta;
    EXPECT_EQ(m.inner_instructions.state(), c.inner) << c.extra;
    EXPECT_EQ(m.return_data.state(), c.ret) << c.extra;
    // These two keys appear in none of the rows, and for them absence means None and not Skip.
    EXPECT_TRUE(m.log_messages.is_none());
    EXPECT_TRUE(m.rewards.is_none());
  }
  Answer a;
  ASSERT_EQ(
      read_outcome(
          with_meta(
              R"({"status":{"Err":{"InstructionError":[2,{"Custom":6001}]}},"err":{"InstructionError":[2,{"Custom":6001}]},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})"),
          &a),
      "ok");
  const auto& m = *a.transaction.meta;
  ASSERT_TRUE(m.err.has_value());
  // The instruction index prints in decimal and the custom code in hexadecimal: 6001 is 0x1771.
  EXPECT_EQ(m.err->display(), "Error processing Instruction 2: custom program error: 0x1771");
  // The two are separate members of the JSON, read independently. They agree here because the
  // input states the same error twice.
  EXPECT_EQ(m.status.err, m.err);
  // The reference m points into the meta that this read replaces, so it must not be used from here
  // on.
  ASSERT_EQ(read_outcome(with_meta("null"), &a), "ok");
  EXPECT_EQ(a.transaction.meta, std::nullopt);
  // An empty string is still a valid transaction member, as a bare binary text of length zero. A
  // null block time and a "legacy" version complete the short form.
  ASSERT_EQ(read_outcome(R"({"slot":1,"transaction":"","blockTime":null,"version":"legacy"})", &a), "ok");
  EXPECT_EQ(a.block_time, std::nullopt);
  EXPECT_TRUE(a.transaction.version->is_legacy());
}

TEST(ConfirmedTransaction, MetaArrayForm) {
  // The array form goes by position, with null for each optional member and the compute units in
  // twelfth and last place.
  const std::string twelve = R"([null,{"Ok":null},1,[],[],null,null,null,null,null,null,7])";
  Answer a;
  ASSERT_EQ(read_outcome(with_meta(twelve), &a), "ok");
  EXPECT_EQ(a.transaction.meta->compute_units_consumed, 7u);
  EXPECT_TRUE(a.transaction.meta->return_data.is_none());
  // The length in the error is the position where a needed element was not found. Three elements
  // stop at 3, the place of the balances. Five and seven elements both get as far as 11, the place
  // of the compute units, because the optional ones between may be left out. An element too many
  // gives the real count and another wording.
  struct Case {
    std::string meta, outcome;
  } cases[] = {
      {R"([null,{"Ok":null},1,[],[],null,null])",
       "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1,[],[]])", "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1])", "invalid length 3, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1,[],[],null,null,null,null,null,null,7,0])",
       "invalid length 13, expected 12 elements in sequence"},
      {"[]", "invalid length 0, expected struct UiTransactionStatusMeta with 12 elements"},
      {"\"meta\"", "invalid type: string \"meta\", expected struct UiTransactionStatusMeta"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Answer>(with_meta(c.meta)), c.outcome) << c.meta;
}

// The transaction member: which alternative reads, and that everything
// failing inside comes out as the union's own text.
TEST(EncodedTransaction, AlternativesInOrder) {
  // The order has to match the alternatives of the variant, because the values are compared with
  // index() below. None stands last, for input that no alternative accepts, and is not compared.
  enum Alt { Legacy, Binary, Json, Accounts, None };
  // One full account object, so that the account list is told apart by its content and not just by
  // its key.
  const std::string keys = R"([{"pubkey":"K","writable":true,"signer":true}])";
  const std::string message = std::string(status_test::kRawLegacyMessage);
  // The alternatives are tried in order and the first that reads wins. An object with both a good
  // message and account keys is Json. If its message is incomplete it falls through to Accounts,
  // and without account keys it matches nothing. Objects also have an array form, where the type
  // of the second element decides.
  struct Case {
    std::string transaction;
    Alt alt;
  } cases[] = {
      {R"("")", Legacy},
      {R"("AQID")", Legacy},
      {R"(["AQID","base64"])", Binary},
      {R"(["AQID",{"base58":null}])", Binary},
      {R"(["AQID","Base64"])", None},
      {R"(["AQID","base32"])", None},
      {R"(["AQID"])", None},
      {R"(["AQID","base64","x"])", None},
      {R"(["AQID",{"base64":1}])", None},
      {"5", None},
      {"true", None},
      {"null", None},
      {R"({"signatures":["S"],"accountKeys":)" + keys + "}", Accounts},
      {R"({"signatures":["S"],"message":)" + message + "}", Json},
      {R"({"signatures":["S"],"message":)" + message + R"(,"accountKeys":)" + keys + "}", Json},
      {R"({"signatures":["S"],"message":{"accountKeys":[]},"accountKeys":)" + keys + "}", Accounts},
      {R"({"signatures":["S"],"message":{"accountKeys":[],"instructions":[]}})", None},
      {"[[\"S\"]," + message + "]", Json},
      {"[[\"S\"]," + keys + "]", Accounts},
      {R"({"signatures":"S","accountKeys":[]})", None},
  };
  for (const auto& c : cases) {
    Answer a;
    const std::string outcome = read_outcome(with_transaction(c.transaction), &a);
    if (c.alt == None) {
      // The reason inside is lost: a bad encoding name and a plain number both end in this same
      // text.
      EXPECT_EQ(outcome, "data did not match any variant of untagged enum EncodedTransaction") << c.transaction;
    } else {
      ASSERT_EQ(outcome, "ok") << c.transaction;
      EXPECT_EQ(a.transaction.transaction.value.index(), static_cast<size_t>(c.alt)) << c.transaction;
    }
  }
}

// Follows the order of the alternatives in UiMessage, as message_form casts the index straight to
// this type. NoForm has to stay last, after the real ones.
enum MessageForm { ParsedLegacy, RawLegacy, ParsedBatched, RawBatched, NoForm };

MessageForm message_form(const std::string& message_json) {
  UiMessage m;
  // The error text is dropped, so a table row says that a message was refused but not why.
  if (read_outcome(message_json, &m) != "ok") return NoForm;
  return static_cast<MessageForm>(m.value.index());
}

TEST(UiMessage, FixturesReadAsTheirForm) {
  // Four sample messages, one for each alternative, must each land on their own and not on an
  // earlier one that happens to accept them.
  EXPECT_EQ(message_form(std::string(status_test::kParsedLegacyMessage)), ParsedLegacy);
  EXPECT_EQ(message_form(std::string(status_test::kRawLegacyMessage)), RawLegacy);
  EXPECT_EQ(message_form(std::string(status_test::kParsedBatchedMessage)), ParsedBatched);
  EXPECT_EQ(message_form(std::string(status_test::kRawBatchedMessage)), RawBatched);

  // And through a whole answer.
  Answer a;
  // The same message read as part of an answer passes through the transaction union first, which
  // must not change the form it takes.
  ASSERT_EQ(read_outcome(with_transaction(R"({"signatures":["S1","S2"],"message":)" +
                                          std::string(status_test::kRawBatchedMessage) + "}"),
                         &a),
            "ok");
  const auto& tx = std::get<UiTransaction>(a.transaction.transaction.value);
  EXPECT_EQ(tx.signatures.size(), 2u);
  const auto& raw = std::get<UiRawBatchedTransactionMessages>(tx.message.value);
  // 300 does not fit one byte, so this count has to be wider than the signature count of a legacy
  // header.
  EXPECT_EQ(raw.header.num_signed_accounts, 300);
  // 65535 is the largest 16-bit index and must come through without being cut.
  EXPECT_EQ(raw.batch_signer_indexes, (std::vector<uint16_t>{0, 65535}));
  ASSERT_EQ(raw.steps.size(), 1u);
  EXPECT_EQ(raw.steps[0].header.num_required_signatures, 1);
  // The largest 32-bit value, kept whole.
  EXPECT_EQ(raw.steps[0].compute_unit_limit, 4294967295u);
  // Inner signer indexes are single bytes, so 255 is the upper end, unlike the 16-bit batch signer
  // indexes above.
  EXPECT_EQ(raw.steps[0].inner_signer_indexes, (std::vector<uint8_t>{0, 255}));

  UiMessage m;
  ASSERT_EQ(read_outcome(status_test::kParsedLegacyMessage, &m), "ok");
  // The reference points into m and is finished with before m is read into again below.
  const auto& parsed = std::get<UiParsedLegacyMessage>(m.value);
  ASSERT_EQ(parsed.account_keys.size(), 3u);
  EXPECT_EQ(parsed.account_keys[0].source, ParsedAccountSource::Transaction);
  // The source is optional, and an account without one reads as nullopt.
  EXPECT_EQ(parsed.account_keys[1].source, std::nullopt);
  EXPECT_EQ(parsed.account_keys[2].source, std::nullopt);
  ASSERT_EQ(parsed.instructions.size(), 2u);
  ASSERT_EQ(read_outcome(status_test::kParsedBatchedMessage, &m), "ok");
  const auto& batched = std::get<UiParsedBatchedTransactionMessages>(m.value);
  EXPECT_EQ(batched.account_keys[1].source, ParsedAccountSource::LookupTable);
  EXPECT_EQ(batched.steps[0].recent_blockhash, "6nJtok8hyuJFGAC2VYfFuoG5TjZkGdQBwhQwJcgn9T7Q");
}

TEST(UiMessage, WhatTheOrderDecides) {
  // Copies of the sample messages that the rows below alter in one place each, mostly to reach the
  // limit of a field or to break the form.
  const std::string raw(status_test::kRawLegacyMessage);
  const std::string raw_batched(status_test::kRawBatchedMessage);
  const std::string parsed_batched(status_test::kParsedBatchedMessage);
  // A message that breaks one form does not fail at once but is offered to the next, so NoForm
  // means that all four refused it. Upper limits come in pairs of the last good value and the
  // first bad one, such as index 65535 and 65536. The compute unit price takes the full 64-bit
  // range up to 18446744073709551615 but refuses 1.0 and 1e3, as a number written as floating
  // point is no integer.
  struct Case {
    std::string message;
    MessageForm form;
  } cases[] = {
      // No key objects to tell it apart, and compiled instructions are
      // UiInstructions too: the parsed record comes first.
      {R"({"header":[1,0,0],"accountKeys":[],"recentBlockhash":"B","instructions":[[0,[],"",null]]})", ParsedLegacy},
      // Legacy and batched keys in one object: legacy is tried first.
      {with(raw, "\"recentBlockhash\"",
            R"("steps": [], "batchSignerIndexes": [], "computeUnitPrice": 1, "recentBlockhash")"),
       RawLegacy},
      {with(raw, "\"numRequiredSignatures\"", "\"numSignedAccounts\""), NoForm},
      {with(raw, "\"numRequiredSignatures\": 1", "\"numRequiredSignatures\": 256"), NoForm},
      {with(raw, "\"data\": \"3Bxs4h24hBtQy9rw\"", "\"data\": 5"), NoForm},
      {with(raw, "\"recentBlockhash\": \"3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz\",", ""), NoForm},
      {with(raw_batched, "\"steps\": [", "\"steps\": [], \"unused\": ["), RawBatched},
      {with(raw_batched, "\"numSignedAccounts\": 300", "\"numSignedAccounts\": 65536"), NoForm},
      {with(raw_batched, "\"computeUnitPrice\": 1000", "\"computeUnitPrice\": 0"), RawBatched},
      {with(raw_batched, "\"computeUnitPrice\": 1000", "\"computeUnitPrice\": 18446744073709551615"), RawBatched},
      {with(raw_batched, "\"computeUnitPrice\": 1000", "\"computeUnitPrice\": -1"), NoForm},
      {with(raw_batched, "\"computeUnitPrice\": 1000", "\"computeUnitPrice\": 1.0"), NoForm},
      {with(raw_batched, "\"computeUnitPrice\": 1000", "\"computeUnitPrice\": 1e3"), NoForm},
      {with(raw_batched, "\"computeUnitLimit\": 4294967295", "\"computeUnitLimit\": 4294967296"), NoForm},
      {with(raw_batched, "[0, 65535]", "[0, 65536]"), NoForm},
      {with(raw_batched, "[1, 65535]", "[1, 65536]"), NoForm},
      {with(raw_batched, "[0, 255]", "[0, 256]"), NoForm},
      {with(raw_batched, "\"batchSignerIndexes\": [0, 65535],", ""), NoForm},
      {with(parsed_batched, "\"batchSigners\"", "\"batchSigner\""), NoForm},
      {with(parsed_batched, "\"computeUnitLimit\": 200000", "\"computeUnitLimit\": 4294967296"), NoForm},
      {with(parsed_batched, "\"stepSigners\"", "\"stepSigner\""), NoForm},
      {with(parsed_batched, "\"source\": \"lookupTable\"", "\"source\": \"LookupTable\""), NoForm},
      {with(parsed_batched, "\"source\": \"lookupTable\"", "\"source\": {\"lookupTable\": null}"), ParsedBatched},
      {with(parsed_batched, "\"writable\": true, \"signer\": true, \"source\": \"lookupTable\"",
            "\"writable\": \"true\", \"signer\": true"),
       NoForm},
      {R"({"recentBlockhash":"B","computeUnitPrice":1,"batchSigners":[],"accountKeys":[],"steps":[]})", ParsedBatched},
      {"[]", NoForm},
      {"\"message\"", NoForm},
  };
  for (const auto& c : cases) EXPECT_EQ(message_form(c.message), c.form) << c.message;
  // An object with no members gives no form a start, and the error is the union's and not that of
  // a member.
  EXPECT_EQ(read_outcome<UiMessage>("{}"), "data did not match any variant of untagged enum UiMessage");
}

// Read directly, each record names itself in its errors.
TEST(TransactionRecords, OwnErrorTexts) {
  // By position all four elements are needed, although an object may leave out the source. The
  // next read shows the accepted way, with null in its place.
  EXPECT_EQ(read_outcome<ParsedAccount>(R"(["K",true,false])"),
            "invalid length 3, expected struct ParsedAccount with 4 elements");
  ParsedAccount p;
  ASSERT_EQ(read_outcome(R"(["K",true,false,null])", &p), "ok");
  EXPECT_EQ(p.source, std::nullopt);
  EXPECT_EQ(read_outcome<ParsedAccount>(R"(["K",true,false,null,1])"),
            "invalid length 5, expected 4 elements in sequence");
  // The names are matched by case, and "Transaction" is the C++ name, not the JSON one. Read
  // alone, the record gives this detail, which a surrounding union would swallow.
  EXPECT_EQ(read_outcome<ParsedAccount>(R"({"pubkey":"K","writable":true,"signer":false,"source":"Transaction"})"),
            "unknown variant `Transaction`, expected `transaction` or `lookupTable`");
  EXPECT_EQ(read_outcome<ParsedAccount>(R"({"pubkey":"K","writable":"yes","signer":false})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_outcome<TransactionBinaryEncoding>(R"("base32")"),
            "unknown variant `base32`, expected `base58` or `base64`");

  // The table makes one check run over many types. The type is fixed inside each small function,
  // and the name and field count supply the parts of the error text that differ.
  struct Case {
    // A plain function pointer is enough, as the lambdas capture nothing and convert to it.
    std::string (*read)(std::string_view);
    std::string name;
    // The number of elements in the array form. It has to be raised here when a record gains a
    // field.
    size_t fields;
  } records[] = {
      {[](std::string_view t) { return read_outcome<UiTransaction>(t); }, "UiTransaction", 2},
      {[](std::string_view t) { return read_outcome<UiAccountsList>(t); }, "UiAccountsList", 2},
      {[](std::string_view t) { return read_outcome<ParsedAccount>(t); }, "ParsedAccount", 4},
      {[](std::string_view t) { return read_outcome<UiParsedLegacyMessage>(t); }, "UiParsedLegacyMessage", 3},
      {[](std::string_view t) { return read_outcome<UiRawLegacyMessage>(t); }, "UiRawLegacyMessage", 4},
      {[](std::string_view t) { return read_outcome<UiParsedBatchedTransactionMessages>(t); },
       "UiParsedBatchedTransactionMessages", 5},
      {[](std::string_view t) { return read_outcome<UiRawBatchedTransactionMessages>(t); },
       "UiRawBatchedTransactionMessages", 6},
      {[](std::string_view t) { return read_outcome<UiParsedBatchStep>(t); }, "UiParsedBatchStep", 6},
      {[](std::string_view t) { return read_outcome<UiCompiledBatchStep>(t); }, "UiCompiledBatchStep", 7},
  };
  for (const auto& r : records) {
    EXPECT_EQ(r.read("7"), "invalid type: integer `7`, expected struct " + r.name);
    // The empty array stops at position 0, so the first field of these records cannot be left out.
    EXPECT_EQ(r.read("[]"),
              "invalid length 0, expected struct " + r.name + " with " + std::to_string(r.fields) + " elements");
  }
  // The other six of the seven members are there, with the header in its array form, so the error
  // can be about the instructions alone.
  EXPECT_EQ(
      read_outcome<UiCompiledBatchStep>(
          R"({"source":"S","header":[1,0,0],"computeUnitLimit":1,"recentBlockhash":"B","accountIndexes":[],"innerSignerIndexes":[]})"),
      "missing field `instructions`");
  // An empty signature list is accepted, which leaves the absent message as the error.
  EXPECT_EQ(read_outcome<UiTransaction>(R"({"signatures":[]})"), "missing field `message`");
}

}  // namespace
