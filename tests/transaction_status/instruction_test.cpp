// Instruction forms and the detail records of a status answer: token
// balances, rewards, inner instructions, return data.

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "transaction_status_client_types/instruction.hpp"
#include "transaction_status_client_types/status_details.hpp"

namespace {

using namespace transaction_status_client_types;
using status_test::read_outcome;
using status_test::transport_value;

// Flattens the nested variants of UiInstruction into one value a table row can name; None means
// that the text did not read at all.
enum class Shape { Compiled, Parsed, PartiallyDecoded, None };

// Reads the text as a UiInstruction, then walks the variants from the outside in: compiled or
// parsed first, and within parsed, fully parsed or partially decoded.
Shape shape_of(const std::string& text) {
  UiInstruction i;
  // This has to come before the variant is looked at, since after a failed read the alternative
  // held in i says nothing about the text. The error message is dropped here, so a None row does
  // not show why its text was refused.
  if (read_outcome(text, &i) != "ok") return Shape::None;
  if (std::holds_alternative<UiCompiledInstruction>(i.value)) return Shape::Compiled;
  // Relies on the compiled case having returned above; std::get throws if the variant holds
  // another alternative.
  const auto& parsed = std::get<UiParsedInstruction>(i.value);
  return std::holds_alternative<ParsedInstruction>(parsed.value) ? Shape::Parsed : Shape::PartiallyDecoded;
}

// The shapes are tried in the order compiled, parsed, partially decoded, and the rows with keys
// for two shapes pin that order. The second row has both programIdIndex and "parsed" and still
// comes out compiled. The type of the accounts matters too: programId with accounts [0,1] fits
// nothing, because the compiled shape lacks its index and the partially decoded one wants strings.
TEST(UiInstruction, FirstShapeThatReadsWins) {
  // Object rows may carry surplus keys, which are ignored, but array rows must have exactly four
  // elements, with null standing for an absent stack height. In ["P",["A"],"x",null] the compiled
  // attempt fails on "P", the parsed one on ["A"] as program id, and the third shape reads. A
  // "parsed" of null counts as present, and 1.0 is not accepted as an index.
  struct Case {
    std::string text;
    Shape shape;
  } cases[] = {
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs"})", Shape::Compiled},
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs","program":"p","programId":"P","parsed":{}})",
       Shape::Compiled},
      {R"({"program":"p","programId":"P","parsed":{},"accounts":["A"],"data":"x"})", Shape::Parsed},
      {R"({"program":"p","programId":"P","parsed":null})", Shape::Parsed},
      {R"({"programId":"P","accounts":["A","B"],"data":"x"})", Shape::PartiallyDecoded},
      // Without "parsed" it is no ParsedInstruction.
      {R"({"program":"p","programId":"P","accounts":["A"],"data":"x"})", Shape::PartiallyDecoded},
      {R"({"programId":"P","accounts":[0,1],"data":"x"})", Shape::None},
      // A bad index fails the compiled attempt; the other shapes decide.
      {R"({"programIdIndex":256,"programId":"P","accounts":[],"data":"x"})", Shape::PartiallyDecoded},
      {R"({"programIdIndex":256,"accounts":[0],"data":"x"})", Shape::None},
      {R"({"programIdIndex":1,"accounts":[-1],"data":"x"})", Shape::None},
      {R"({"programIdIndex":1,"accounts":[1.5],"data":"x"})", Shape::None},
      {R"({"programIdIndex":1.0,"accounts":[],"data":"x"})", Shape::None},
      {R"({"programIdIndex":1,"accounts":"AB","data":"x"})", Shape::None},
      {R"({"programIdIndex":1,"accounts":[],"data":"x","stackHeight":-1})", Shape::None},
      {R"([1,[0,2],"x",null])", Shape::Compiled},
      {R"(["p","P",{},2])", Shape::Parsed},
      {R"(["P",["A"],"x",null])", Shape::PartiallyDecoded},
      {R"([1,[0,2],"x"])", Shape::None},
      {R"([1,[0,2],"x",null,5])", Shape::None},
      {R"("x")", Shape::None},
      {"null", Shape::None},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.text), c.shape) << c.text;
  // Once all shapes have failed, the reader reports this one general message and not the error of
  // a single attempt, here the number where an account string was wanted.
  EXPECT_EQ(read_outcome<UiInstruction>(R"({"programId":"P","accounts":[0],"data":"x"})"),
            "data did not match any variant of untagged enum UiInstruction");
}

// An absent stackHeight and a null one both read as no value, while 0 is kept as a real height.
// The last row is the largest value a uint32_t holds.
TEST(UiInstruction, StackHeightAndFieldValues) {
  struct Case {
    std::string extra;
    std::optional<uint32_t> height;
  } cases[] = {{"", std::nullopt},
               {R"(,"stackHeight":null)", std::nullopt},
               {R"(,"stackHeight":0)", 0u},
               {R"(,"stackHeight":4294967295)", 4294967295u}};
  for (const auto& c : cases) {
    UiCompiledInstruction compiled;
    // The extra text goes in just before the closing brace, which is why the non-empty rows begin
    // with a comma.
    ASSERT_EQ(read_outcome(R"({"programIdIndex":3,"accounts":[],"data":"AQ")" + c.extra + "}", &compiled), "ok");
    EXPECT_EQ(compiled.stack_height, c.height) << c.extra;
  }
  // One object takes three reads in turn and ends up with a different shape after each, so a read
  // has to replace the old alternative completely.
  UiInstruction i;
  ASSERT_EQ(read_outcome(R"({"program":"spl-memo","programId":"Memo","parsed":"hi","stackHeight":2})", &i), "ok");
  // The doubled Parsed is correct: the outer one names the UiInstruction alternative, the inner
  // one the alternative inside UiParsedInstruction. A compiled instruction below has just one
  // wrapper.
  EXPECT_EQ(i.debug(),
            "Parsed(Parsed(ParsedInstruction { program: \"spl-memo\", program_id: \"Memo\", parsed: String(\"hi\"), "
            "stack_height: Some(2) }))");
  ASSERT_EQ(read_outcome(R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs"})", &i), "ok");
  EXPECT_EQ(i.debug(),
            "Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: \"3Bxs\", stack_height: "
            "None })");
  ASSERT_EQ(read_outcome(R"({"programId":"P","accounts":["A"],"data":"x"})", &i), "ok");
  EXPECT_EQ(i.debug(),
            "Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: \"P\", accounts: [\"A\"], data: "
            "\"x\", stack_height: None }))");
}

// Read directly (raw messages, compiled batch steps), the record's own
// error comes out.
TEST(UiCompiledInstruction, DirectReadErrors) {
  // Too few and too many elements give different messages. Three elements name the struct and its
  // 4 elements, while five are reported as a surplus after 4 elements in sequence.
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"({"accounts":[],"data":"x"})", "missing field `programIdIndex`"},
      {R"({"programIdIndex":0,"accounts":[]})", "missing field `data`"},
      {R"({"programIdIndex":256,"accounts":[],"data":"x"})", "invalid value: integer `256`, expected u8"},
      {R"({"programIdIndex":0,"accounts":"x","data":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"([0,[],"x"])", "invalid length 3, expected struct UiCompiledInstruction with 4 elements"},
      {R"([0,[],"x",null,1])", "invalid length 5, expected 4 elements in sequence"},
      {"7", "invalid type: integer `7`, expected struct UiCompiledInstruction"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<UiCompiledInstruction>(c.text), c.outcome) << c.text;
  // The null counts as the "parsed" value, so the length is 3 and the element that is lacking is
  // the stack height.
  EXPECT_EQ(read_outcome<ParsedInstruction>(R"(["p","P",null])"),
            "invalid length 3, expected struct ParsedInstruction with 4 elements");
  // Read through UiInstruction, an account of the wrong type yields only the untagged enum
  // message; read directly, the error of the element itself survives.
  EXPECT_EQ(read_outcome<UiPartiallyDecodedInstruction>(R"({"programId":"P","accounts":[1],"data":"x"})"),
            "invalid type: integer `1`, expected a string");
}

// Owner and program id keep three states apart: Skip for absent, None for null and Some for a
// string. In the array form these two trailing elements may be left out, so lengths 3, 4 and 5
// read, while 2 and 6 fail.
TEST(UiTransactionTokenBalance, OptionStatesAndForms) {
  // uiAmount is left out on purpose, and the debug text below expects None for it. An amount of 1
  // at 6 decimals gives 0.000001.
  const std::string amount = R"({"decimals":6,"amount":"1","uiAmountString":"0.000001"})";
  using State = OptionSerializer<std::string>::State;
  struct Case {
    std::string text;
    State owner, program;
  } cases[] = {
      {R"({"accountIndex":1,"mint":"M","uiTokenAmount":)" + amount + "}", State::Skip, State::Skip},
      {R"({"accountIndex":1,"mint":"M","uiTokenAmount":)" + amount + R"(,"owner":null,"programId":"T"})", State::None,
       State::Some},
      {"[1,\"M\"," + amount + "]", State::Skip, State::Skip},
      {"[1,\"M\"," + amount + ",\"O\"]", State::Some, State::Skip},
      {"[1,\"M\"," + amount + ",null,null]", State::None, State::None},
  };
  for (const auto& c : cases) {
    // A new record for each row, so that no state is left over from the row before.
    UiTransactionTokenBalance b;
    ASSERT_EQ(read_outcome(c.text, &b), "ok") << c.text;
    EXPECT_EQ(b.owner.state(), c.owner) << c.text;
    EXPECT_EQ(b.program_id.state(), c.program) << c.text;
  }
  UiTransactionTokenBalance b;
  // The owner stands before the amount here, so the order of keys must not matter. 255 is the
  // largest index that fits; 256 is refused further down.
  ASSERT_EQ(read_outcome(R"({"accountIndex":255,"mint":"M","owner":"O","uiTokenAmount":)" + amount + "}", &b), "ok");
  EXPECT_EQ(b.account_index, 255);
  EXPECT_EQ(b.owner.value(), "O");
  EXPECT_EQ(b.debug(),
            "UiTransactionTokenBalance { account_index: 255, mint: \"M\", ui_token_amount: UiTokenAmount { "
            "ui_amount: None, decimals: 6, amount: \"1\", ui_amount_string: \"0.000001\" }, owner: Some(\"O\"), "
            "program_id: Skip }");

  // The message for a short array names all 5 elements although 3 are enough. An error inside
  // uiTokenAmount comes out as it is, without the outer field's name, and that nested array has no
  // optional tail: 3 of 4 elements fail. An owner of the wrong type is an error and does not fall
  // back to Skip.
  struct Bad {
    std::string text, outcome;
  } bad[] = {
      {R"([1,"M"])", "invalid length 2, expected struct UiTransactionTokenBalance with 5 elements"},
      {"[1,\"M\"," + amount + ",null,null,1]", "invalid length 6, expected 5 elements in sequence"},
      {R"({"accountIndex":256,"mint":"M","uiTokenAmount":)" + amount + "}",
       "invalid value: integer `256`, expected u8"},
      {R"({"accountIndex":1,"mint":"M"})", "missing field `uiTokenAmount`"},
      {R"({"accountIndex":1,"mint":"M","uiTokenAmount":[null,6,"1"]})",
       "invalid length 3, expected struct UiTokenAmount with 4 elements"},
      {R"({"accountIndex":1,"mint":"M","uiTokenAmount":)" + amount + R"(,"owner":5})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : bad) EXPECT_EQ(read_outcome<UiTransactionTokenBalance>(c.text), c.outcome) << c.text;
}

// lamports is signed and postBalance is not, so -5 reads in the first and -10 fails in the second.
// 9223372036854775808 is one more than an i64 can hold. The reward type matches by exact case, as
// a bare name or as an object with a null value. Unlike a token balance, the array form needs all
// five elements, with null for the optional ones.
TEST(Reward, Forms) {
  struct Case {
    std::string text, outcome;
  } cases[] = {
      {R"({"pubkey":"K","lamports":-5,"postBalance":10,"rewardType":"Voting","commission":7})", "ok"},
      {R"({"pubkey":"K","lamports":1,"postBalance":10})", "ok"},
      {R"({"pubkey":"K","lamports":1,"postBalance":10,"rewardType":{"Fee":null}})", "ok"},
      {R"({"pubkey":"K","lamports":1,"postBalance":10,"rewardType":"voting"})",
       "unknown variant `voting`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
      {R"({"pubkey":"K","lamports":1,"postBalance":-10})", "invalid value: integer `-10`, expected u64"},
      {R"({"pubkey":"K","lamports":9223372036854775808,"postBalance":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pubkey":"K","lamports":1})", "missing field `postBalance`"},
      {R"(["K",1,10,null,null])", "ok"},
      {R"(["K",1,10,null])", "invalid length 4, expected struct Reward with 5 elements"},
      {R"(["K",1,10,null,null,0])", "invalid length 6, expected 5 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Reward>(c.text), c.outcome) << c.text;

  Reward r;
  ASSERT_EQ(read_outcome(R"({"pubkey":"K","lamports":-5,"postBalance":10,"rewardType":"Voting"})", &r), "ok");
  EXPECT_EQ(r.lamports, -5);
  EXPECT_EQ(r.reward_type, RewardType::Voting);
  EXPECT_EQ(r.commission, std::nullopt);
  // r still holds Voting from the read above, so this also checks that a null clears an earlier
  // value.
  ASSERT_EQ(read_outcome(R"({"pubkey":"K","lamports":1,"postBalance":10,"rewardType":null})", &r), "ok");
  EXPECT_EQ(r.reward_type, std::nullopt);
}

// Inner instructions and return data are also read from a simulation result
// (generic setting), where a surplus element is reported differently.
TEST(InnerInstructionsAndReturnData, BothSettings) {
  // Returns "ok" or the error message, with the setting chosen by the caller, so that one text can
  // be run under both.
  auto inner = [](const std::string& text, ReadSetting s) {
    UiInnerInstructions out;
    auto st = read_json(transport_value(text), out, s);
    return st ? std::string("ok") : st.error().message();
  };
  auto ret = [](const std::string& text, ReadSetting s) {
    UiTransactionReturnData out;
    auto st = read_json(transport_value(text), out, s);
    return st ? std::string("ok") : st.error().message();
  };
  const auto G = ReadSetting::generic;
  const auto B = ReadSetting::buffered;
  EXPECT_EQ(inner(R"({"index":0,"instructions":[]})", G), "ok");
  EXPECT_EQ(inner(R"({"index":256,"instructions":[]})", B), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(inner(R"({"index":1})", G), "missing field `instructions`");
  EXPECT_EQ(inner(R"([1])", G), "invalid length 1, expected struct UiInnerInstructions with 2 elements");
  // The same array is read under both settings here and in the next check: generic asks for fewer
  // elements, buffered names the 2 it expected. An array that is too short, as in the check above,
  // names the struct instead.
  EXPECT_EQ(inner(R"([1,[],3])", G), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(inner(R"([1,[],3])", B), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(inner(R"({"index":1,"instructions":[{"programId":"P","accounts":[0],"data":""}]})", G),
            "data did not match any variant of untagged enum UiInstruction");

  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID","base64"]})", G), "ok");
  // The encoding may be a bare name or an object with a null value, as with the reward type.
  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID",{"base64":null}]})", B), "ok");
  // "data" is read as a pair of text and encoding, so a wrong length is reported against a tuple
  // of size 2 and not against the struct.
  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID"]})", G), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(ret(R"({"programId":"P","data":[]})", G), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(ret(R"({"programId":"P","data":"AQID"})", G), "invalid type: string \"AQID\", expected a tuple of size 2");
  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID","base58"]})", G), "unknown variant `base58`, expected `base64`");
  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID","base64",1]})", G),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(ret(R"({"programId":"P","data":["AQID","base64",1]})", B),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(ret(R"({"data":["AQID","base64"]})", G), "missing field `programId`");

  UiTransactionReturnData r;
  // Reading does not decode the payload: text with a space and an exclamation mark, which base64
  // does not use, is kept unchanged. Code that needs the bytes has to decode them and deal with
  // failure itself.
  ASSERT_TRUE(read_json(transport_value(R"({"programId":"P","data":["not base64!","base64"]})"), r));
  EXPECT_EQ(r.data, "not base64!");
  EXPECT_EQ(r.debug(), "UiTransactionReturnData { program_id: \"P\", data: (\"not base64!\", Base64) }");
  UiInnerInstructions ii;
  // An object may hold instructions in the array form, and the four-element rule applies to them
  // as well, hence the closing null.
  ASSERT_TRUE(read_json(transport_value(R"({"index":3,"instructions":[[1,[],"x",null]]})"), ii));
  EXPECT_EQ(ii.debug(),
            "UiInnerInstructions { index: 3, instructions: [Compiled(UiCompiledInstruction { program_id_index: 1, "
            "accounts: [], data: \"x\", stack_height: None })] }");
}

}  // namespace
