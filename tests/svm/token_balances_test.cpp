// The vault's token-balance delta, the amount rule and the retry delays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/shared_struct.hpp"
#include "ostrel/ostrel_logic.hpp"
#include "platform/json/read.hpp"
#include "svm/svm_fixtures.hpp"

namespace {

using ostrel::OstrelLogic;
using ostrel::svm::Pubkey;
using ostrel::svm::UiTransactionStatusMeta;
using svm_test::balance_json;
using svm_test::json_list;
using ::testing::ElementsAre;

// Three fill bytes give three different, well-formed 32-byte keys.
const std::string kVault = svm_test::key_text(0x5A);
const std::string kMint = svm_test::key_text(0x6B);
const std::string kOther = svm_test::key_text(0x7C);
// Compared character for character with the captured lines, doubled word included, so a change to
// the logged text has to be made here too.
constexpr const char* kOwnerMissing = "ERROR ostrel::ostrel_logic: Post post token owner not found";
constexpr const char* kPostMissing = "ERROR ostrel::ostrel_logic: Post token balance not found";

// An empty argument leaves the member out, while the text "null" writes an explicit null, so tests
// can feed both forms.
UiTransactionStatusMeta meta(const std::string& pre, const std::string& post) {
  std::string text = "{\"err\":null";
  if (!pre.empty()) text += ",\"preTokenBalances\":" + pre;
  if (!post.empty()) text += ",\"postTokenBalances\":" + post;
  auto m = platform::json::parse_as<UiTransactionStatusMeta>(text + "}");
  // ASSERT_* needs a void function, so a parse failure is recorded here and an empty meta is
  // returned to let the caller go on.
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : UiTransactionStatusMeta{};
}

platform::Result<std::pair<uint64_t, uint64_t>> balances(const UiTransactionStatusMeta& m) {
  return OstrelLogic::get_token_balances(m, Pubkey::from_str(kVault).value(), Pubkey::from_str(kMint).value());
}

bool is_no_parsed_data(const platform::Error& e) {
  // The payload is null when the error carries another type, so it is tested before being read.
  auto* kind = e.payload<common::shared_struct::Error>();
  return kind && *kind == common::shared_struct::Error::NoParsedData && e.message() == "No parsed data";
}

TEST(TokenBalances, MatchesByOwnerAndMintInListOrder) {
  svm_test::LogCapture logs;
  auto m = meta(json_list({balance_json(0, kMint, "not a key", "1"),  // silent in the pre list
                           balance_json(9, kMint, kVault, "500"), balance_json(1, kMint, kVault, "7")}),
                json_list({
                    balance_json(0, kMint, "", "1"),         // no owner: logged
                    balance_json(1, kMint, "0OIl", "1"),     // owner not base58: logged
                    balance_json(2, "short", kVault, "1"),   // mint not a key: logged
                    balance_json(3, kMint, kOther, "2"),     // other owner: silent
                    balance_json(4, kOther, kVault, "3"),    // other mint: silent
                    balance_json(7, kMint, kVault, "1500"),  // the after-entry
                    balance_json(5, kMint, kVault, "9999"),  // later match: not read
                    balance_json(6, kMint, "", "1"),         // after the match: not examined
                }));
  auto r = balances(m);
  ASSERT_TRUE(r) << r.error().message();
  // The first matching pre entry wins, 500 and not 7. Its accountIndex is 9 and that of the post
  // match is 7, so the two sides are paired by owner and mint, not by index.
  EXPECT_EQ(r->first, 500u);
  EXPECT_EQ(r->second, 1500u);
  // One line each for post entries 0, 1 and 2. A scan that went on past the match would log a
  // fourth for entry 6, and one that logged the pre list would add its unreadable owner.
  EXPECT_THAT(logs.lines(), ElementsAre(kOwnerMissing, kOwnerMissing, kOwnerMissing));
}

TEST(TokenBalances, NoBeforeEntryIsZero) {
  svm_test::LogCapture logs;
  // Four ways to have no earlier balance: member missing, null, empty list, and an entry of
  // another owner. Each counts as 0 before and 80 after, without a log line.
  for (const std::string& pre :
       {std::string(), std::string("null"), std::string("[]"), json_list({balance_json(0, kMint, kOther, "5")})}) {
    auto r = balances(meta(pre, json_list({balance_json(0, kMint, kVault, "80")})));
    ASSERT_TRUE(r) << pre;
    EXPECT_EQ(*r, std::make_pair(uint64_t{0}, uint64_t{80})) << pre;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(TokenBalances, NoAfterEntryFails) {
  const std::string pre = json_list({balance_json(0, kMint, kVault, "5")});
  struct Case {
    std::string post;
    std::vector<std::string> lines;
  };
  // In the last row the other owner is passed over silently and the missing owner is logged during
  // the scan, so its line comes before the final "not found".
  const Case cases[] = {
      {"", {kPostMissing}},
      {"null", {kPostMissing}},
      {"[]", {kPostMissing}},
      {json_list({balance_json(0, kMint, kOther, "5"), balance_json(1, kMint, "", "5")}),
       {kOwnerMissing, kPostMissing}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that lines of one row cannot be counted in the next.
    svm_test::LogCapture logs;
    auto r = balances(meta(pre, c.post));
    ASSERT_FALSE(r) << c.post;
    EXPECT_TRUE(is_no_parsed_data(r.error())) << r.error().message();
    EXPECT_EQ(logs.lines(), c.lines) << c.post;
  }
}

TEST(TokenBalances, MalformedAmountFailsInsteadOfReadingZero) {
  // Read as 0, a bad "before" would make the vault's whole balance the output.
  struct Case {
    std::string pre_amount;
    std::string post_amount;
    std::string line;
  };
  // Each row has exactly one bad amount, so the line must name the right side. If "-1" were read
  // as 0, the first row would report a gain of 900. 18446744073709551616 is 2^64, one more than
  // uint64_t holds.
  const Case cases[] = {
      {"-1", "900", "ERROR ostrel::ostrel_logic: Invalid pre token amount \"-1\""},
      {"100", "4.2", "ERROR ostrel::ostrel_logic: Invalid post token amount \"4.2\""},
      {"100", "18446744073709551616", "ERROR ostrel::ostrel_logic: Invalid post token amount \"18446744073709551616\""},
      {"", "900", "ERROR ostrel::ostrel_logic: Invalid pre token amount \"\""},
  };
  for (const auto& c : cases) {
    svm_test::LogCapture logs;
    auto r = balances(meta(json_list({balance_json(0, kMint, kVault, c.pre_amount)}),
                           json_list({balance_json(0, kMint, kVault, c.post_amount)})));
    ASSERT_FALSE(r) << c.pre_amount << " " << c.post_amount;
    EXPECT_TRUE(is_no_parsed_data(r.error()));
    EXPECT_THAT(logs.lines(), ElementsAre(c.line));
  }
}

TEST(TokenAmount, Rule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // Accepted is one optional '+' followed by decimal digits alone, up to 2^64 - 1. Leading zeros
  // are fine, but "-0" fails although its value would fit. 99999999999999999999 has 20 digits like
  // the maximum, so counting digits cannot detect overflow.
  const Case cases[] = {
      {"+42", 42},
      {"42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::parse_token_amount(c.text), c.value) << '"' << c.text << '"';
}

TEST(RetryDelay, DoublesFromTheFirstFailure) {
  // The delay is the base times 2 to the number of failures: 1000 * 2^1 = 2000 and 1000 * 2^5 =
  // 32000.
  EXPECT_EQ(ostrel::retry_delay_ms(1000, 1), 2000u);
  EXPECT_EQ(ostrel::retry_delay_ms(1000, 5), 32000u);
  EXPECT_EQ(ostrel::retry_delay_ms(1000, 6), 64000u);
  EXPECT_EQ(ostrel::retry_delay_ms(1, 16), 65536u);
  EXPECT_EQ(ostrel::retry_delay_ms(30000, 1), 60000u);
  // 2^63 still fits in 64 bits; one more doubling does not and gives nullopt instead of wrapping
  // to 0.
  EXPECT_EQ(ostrel::retry_delay_ms(1, 63), uint64_t{1} << 63);
  EXPECT_EQ(ostrel::retry_delay_ms(1, 64), std::nullopt);
  // Here 2^63 fits by itself but three times that does not, so the product has to be checked as
  // well as the exponent.
  EXPECT_EQ(ostrel::retry_delay_ms(3, 63), std::nullopt);
  // A zero base stays 0 even where the factor, 2^200, could not be held in 64 bits.
  EXPECT_EQ(ostrel::retry_delay_ms(0, 200), 0u);
}

}  // namespace
