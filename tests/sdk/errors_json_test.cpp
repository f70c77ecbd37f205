/*
 * Pins down how the error and message header types are read from JSON, down to the exact error
 * text. A text is parsed, handed to read_json and reduced to one string, either "ok: " with the
 * value's rendering or the error message, so a table row can state success and failure alike. The
 * transaction and instruction error tables run each row under two settings, generic and buffered,
 * which differ in what they accept for some shapes and in how they word some failures. The header
 * table instead runs each row against two header types.
 */
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "sdk/instruction_error.hpp"
#include "sdk/message.hpp"
#include "sdk/transaction_error.hpp"

using namespace sdk;
namespace json = platform::json;

namespace {

// Parses like the transport does for the generic setting (one value per key,
// no positions) and like the status-meta reader for the buffered one.
json::Value value(std::string_view text, JsonSetting setting) {
  // The options start from the parser's defaults, which the buffered setting keeps; only the
  // generic setting overrides them.
  json::ParseOptions o;
  if (setting == JsonSetting::generic) {
    o.duplicate_keys = json::DuplicateKeys::last_wins;
    o.keep_positions = false;
  }
  auto v = json::parse(text, o);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure is recorded without ending the test. The reader then gets a default value, so
  // the row's comparison still runs and prints its own message.
  return v.ok() ? *v : json::Value();
}

template <class T>
std::string read_text(std::string_view text, JsonSetting setting) {
  T out;
  auto st = read_json(value(text, setting), out, setting);
  // The prefix separates a value from an error whose text might otherwise look alike. It also
  // means an expected string without "ok: " demands a failure.
  return st.ok() ? "ok: " + out.display() : st.error().display();
}

template <class T>
std::string read_plain(std::string_view text) {
  T out;
  // Calls the overload without a setting argument, although the text was parsed with the buffered
  // options. debug() is used because it shows the kind and the carried fields, which display() may
  // turn into prose.
  auto st = read_json(value(text, JsonSetting::buffered), out);
  return st.ok() ? "ok: " + out.debug() : st.error().display();
}

// One JSON text with its expected outcome in each setting. The third field is filled in only where
// the settings disagree, so a non-null entry marks a deliberate difference.
struct Case {
  const char* json;
  const char* generic;
  const char* buffered;  // nullptr: same as generic
};

// Takes the reader as a function pointer, so one loop serves any type read_text is instantiated
// for. The reader returns std::string, which makes the comparison with the table's char pointers
// one of content and not of address.
void run(const Case* begin, const Case* end, std::string (*reader)(std::string_view, JsonSetting)) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(reader(c->json, JsonSetting::generic), c->generic) << c->json << " (generic)";
    // The null test has to come first: a null entry falls back to the generic text instead of
    // being compared as a string.
    EXPECT_EQ(reader(c->json, JsonSetting::buffered), c->buffered ? c->buffered : c->generic)
        << c->json << " (buffered)";
  }
}

}  // namespace

TEST(TransactionErrorJson, ShapesInBothSettings) {
  // Rows go through the shapes a variant can take: bare string, object with one key, and wrong
  // types. The settings part mainly on empty objects and arrays. {"AccountInUse":{}} fails as a
  // map in generic but counts as a unit in buffered, and ["...":[1]]-style struct payloads are
  // refused in generic but read by position in buffered. Indexes are u8, so 256 and -1 are invalid
  // values, while 1.0 is an invalid type even though it is a whole number.
  static const Case cases[] = {
      {R"("AccountInUse")", "ok: Account in use", nullptr},
      {R"({"AccountInUse":null})", "ok: Account in use", nullptr},
      {R"({"AccountInUse":{}})", "invalid type: map, expected unit", "ok: Account in use"},
      {R"({"AccountInUse":5})", "invalid type: integer `5`, expected unit", nullptr},
      {R"("SessionKeyExpired")", "ok: Signature session expired", nullptr},
      {R"({"InstructionError":[2,{"Custom":6001}]})",
       "ok: Error processing Instruction 2: custom program error: 0x1771", nullptr},
      {R"({"InstructionError":[2,"InvalidSeeds"]})",
       "ok: Error processing Instruction 2: Provided seeds do not result in a valid address", nullptr},
      {R"({"InstructionError":[0,{"GenericError":{}}]})", "invalid type: map, expected unit",
       "ok: Error processing Instruction 0: generic instruction error"},
      {R"({"InstructionError":[256,"GenericError"]})", "invalid value: integer `256`, expected u8", nullptr},
      {R"({"InstructionError":[-1,"GenericError"]})", "invalid value: integer `-1`, expected u8", nullptr},
      {R"({"InstructionError":[1.0,"GenericError"]})", "invalid type: floating point `1.0`, expected u8", nullptr},
      {R"({"InstructionError":5})", "invalid type: integer `5`, expected tuple variant", nullptr},
      {R"({"InstructionError":[2]})",
       "invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements", nullptr},
      {R"({"InstructionError":[]})",
       "invalid type: unit value, expected tuple variant TransactionError::InstructionError",
       "invalid length 0, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[1,"GenericError",3]})", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"("InstructionError")", "invalid type: unit variant, expected tuple variant", nullptr},
      {R"({"DuplicateInstruction":4})", "ok: Transaction contains a duplicate instruction (4) that is not allowed",
       nullptr},
      {R"("DuplicateInstruction")", "invalid type: unit variant, expected newtype variant", nullptr},
      {R"({"InsufficientFundsForRent":{"account_index":3}})",
       "ok: Transaction results in an account (3) with insufficient funds for rent", nullptr},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":1,"x":true}})",
       "ok: Execution of the program referenced by account at index 1 is temporarily restricted.", nullptr},
      {R"({"ProgramExecutionTemporarilyRestricted":[1]})", "invalid type: sequence, expected struct variant",
       "ok: Execution of the program referenced by account at index 1 is temporarily restricted."},
      {R"({"InsufficientFundsForRent":[]})", "invalid type: sequence, expected struct variant",
       "invalid length 0, expected struct variant TransactionError::InsufficientFundsForRent with 1 element"},
      {R"({"ProgramExecutionTemporarilyRestricted":[1,2]})", "invalid type: sequence, expected struct variant",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"InsufficientFundsForRent":{}})", "missing field `account_index`", nullptr},
      {R"({"InsufficientFundsForRent":{"account_index":256}})", "invalid value: integer `256`, expected u8", nullptr},
      {R"({"InsufficientFundsForRent":5})", "invalid type: integer `5`, expected struct variant", nullptr},
      {R"("InsufficientFundsForRent")", "invalid type: unit variant, expected struct variant", nullptr},
      {R"("ProgramExecutionTemporarilyRestricted")", "invalid type: unit variant, expected struct variant", nullptr},
      {R"(5)", "invalid type: integer `5`, expected string or map", nullptr},
      {R"(true)", "invalid type: boolean `true`, expected string or map", nullptr},
      {R"(null)", "invalid type: null, expected string or map", nullptr},
      {R"(["AccountInUse"])", "invalid type: sequence, expected string or map", nullptr},
      {R"({})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"AccountInUse":null,"BlockhashNotFound":null})", "invalid value: map, expected map with a single key",
       nullptr},
  };
  // Naming the instantiation here fixes the type under test; the rows themselves are plain text.
  run(std::begin(cases), std::end(cases), read_text<TransactionError>);
}

TEST(TransactionErrorJson, UnknownVariantListsAllNames) {
  // Three ways to miss: wrong letter case, a name close to a real one, and an unknown key in an
  // object. Matching is exact, so the lower-case first letter alone is enough to fail.
  for (std::string text : {R"("accountInUse")", R"("AddressLookupTableNotFound")", R"({"Nope":null})"}) {
    const std::string msg = read_text<TransactionError>(text, JsonSetting::generic);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // avoids scanning the whole message.
    EXPECT_EQ(msg.rfind("unknown variant `", 0), 0u) << msg;
    EXPECT_NE(msg.find("expected one of `AccountInUse`, `AccountLoadedTwice`, "), std::string::npos) << msg;
    // The neighbouring names are matched as one piece, which checks their order and separators as
    // well as their presence.
    EXPECT_NE(msg.find("`InvalidOpenIdZKSignature`, `SessionKeyExpired`, "
                       "`UnsupportedProgramUpdateInBatchedTransaction`"),
              std::string::npos)
        << msg;
    // The list closes with a quoted name, with no full stop or other text behind it.
    EXPECT_EQ(msg.substr(msg.size() - 1), "`");
  }
  // The ADL reader is the generic setting and keeps the carried data.
  EXPECT_EQ(read_plain<TransactionError>(R"({"InsufficientFundsForRent":{"account_index":3}})"),
            "ok: InsufficientFundsForRent { account_index: 3 }");
  // Goes through both levels: the outer index 7 and the inner string have to survive, and the
  // inner error is rendered in its own debug form inside the outer one.
  EXPECT_EQ(read_plain<TransactionError>(R"({"InstructionError":[7,{"BorshIoError":"x"}]})"),
            "ok: InstructionError(7, BorshIoError(\"x\"))");
}

TEST(InstructionErrorJson, ShapesInBothSettings) {
  // Custom carries a u32, tested at both ends: 0 and 4294967295 are accepted, 4294967296 and -1
  // are not. Nothing is converted on the way, so 42.0 and "42" fail although both spell a fitting
  // number. A payload variant given as a bare string fails too, because there is nowhere for its
  // data to come from. An object with two keys is refused even when both keys are valid names.
  static const Case cases[] = {
      {R"("InvalidSeeds")", "ok: Provided seeds do not result in a valid address", nullptr},
      {R"({"GenericError":null})", "ok: generic instruction error", nullptr},
      {R"({"GenericError":{}})", "invalid type: map, expected unit", "ok: generic instruction error"},
      {R"({"GenericError":false})", "invalid type: boolean `false`, expected unit", nullptr},
      {R"({"Custom":42})", "ok: custom program error: 0x2a", nullptr},
      {R"({"Custom":0})", "ok: custom program error: 0x0", nullptr},
      {R"({"Custom":4294967295})", "ok: custom program error: 0xffffffff", nullptr},
      {R"({"Custom":4294967296})", "invalid value: integer `4294967296`, expected u32", nullptr},
      {R"({"Custom":-1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"({"Custom":42.0})", "invalid type: floating point `42.0`, expected u32", nullptr},
      {R"({"Custom":"42"})", "invalid type: string \"42\", expected u32", nullptr},
      {R"("Custom")", "invalid type: unit variant, expected newtype variant", nullptr},
      {R"({"BorshIoError":"bad"})", "ok: Failed to serialize or deserialize account data: bad", nullptr},
      {R"({"BorshIoError":5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"("BorshIoError")", "invalid type: unit variant, expected newtype variant", nullptr},
      {R"(7)", "invalid type: integer `7`, expected string or map", nullptr},
      {R"({})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"GenericError":null,"Immutable":null})", "invalid value: map, expected map with a single key", nullptr},
  };
  run(std::begin(cases), std::end(cases), read_text<InstructionError>);

  // Unlike the transaction test, this includes the rejected name, so the message must quote the
  // input unchanged.
  const std::string msg = read_text<InstructionError>(R"("invalidSeeds")", JsonSetting::generic);
  EXPECT_EQ(msg.rfind("unknown variant `invalidSeeds`, expected one of `GenericError`, `InvalidArgument`, ", 0), 0u)
      << msg;
  // Checks the far end of the list, so a message cut off after the first names would fail.
  EXPECT_NE(msg.find("`MaxInstructionTraceLengthExceeded`, `BuiltinProgramsMustConsumeComputeUnits`"),
            std::string::npos);
}

TEST(MessageHeaderJson, ObjectAndArrayForms) {
  // Each JSON text is read as both header types, which differ in the name and width of their first
  // count. An object therefore suits one type at most and reports a missing field for the other.
  // 256 is too large for the u8 field but fits the u16 one, where 65536 is the first value to
  // fail. An array has no names, so [1,0,1] fits both and fills the fields by position. The extra
  // key "x" in the first row is ignored.
  struct HeaderCase {
    const char* json;
    const char* small;  // MessageHeader
    const char* large;  // MessageHeaderLarge
  } cases[] = {
      {R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":2,"x":1})",
       "ok: MessageHeader { num_required_signatures: 1, num_readonly_signed_accounts: 0, "
       "num_readonly_unsigned_accounts: 2 }",
       "missing field `numSignedAccounts`"},
      {R"({"numSignedAccounts":256,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "missing field `numRequiredSignatures`",
       "ok: MessageHeaderLarge { num_signed_accounts: 256, num_readonly_signed_accounts: 0, "
       "num_readonly_unsigned_accounts: 1 }"},
      {R"({"numSignedAccounts":65536,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "missing field `numRequiredSignatures`", "invalid value: integer `65536`, expected u16"},
      {R"({"numRequiredSignatures":256,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "invalid value: integer `256`, expected u8", "missing field `numSignedAccounts`"},
      {R"({"numRequiredSignatures":-1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "invalid value: integer `-1`, expected u8", "missing field `numSignedAccounts`"},
      {R"({"numRequiredSignatures":"1","numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "invalid type: string \"1\", expected u8", "missing field `numSignedAccounts`"},
      {R"([1,0,1])",
       "ok: MessageHeader { num_required_signatures: 1, num_readonly_signed_accounts: 0, "
       "num_readonly_unsigned_accounts: 1 }",
       "ok: MessageHeaderLarge { num_signed_accounts: 1, num_readonly_signed_accounts: 0, "
       "num_readonly_unsigned_accounts: 1 }"},
      {R"([1,0])", "invalid length 2, expected struct MessageHeader with 3 elements",
       "invalid length 2, expected struct MessageHeaderLarge with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct MessageHeader",
       "invalid type: string \"x\", expected struct MessageHeaderLarge"},
  };
  for (const auto& c : cases) {
    // A row that is valid for one type doubles as a failure case for the other, so both columns
    // are always compared.
    EXPECT_EQ(read_plain<MessageHeader>(c.json), c.small) << c.json;
    EXPECT_EQ(read_plain<MessageHeaderLarge>(c.json), c.large) << c.json;
  }
  MessageHeader h;
  // A fourth element has to be refused in both settings. Only the failure is checked here, leaving
  // the wording open, whereas the too-short array above has its message pinned.
  EXPECT_FALSE(read_json(value("[1,0,1,0]", JsonSetting::generic), h).ok());
  EXPECT_FALSE(read_json(value("[1,0,1,0]", JsonSetting::buffered), h).ok());
}
