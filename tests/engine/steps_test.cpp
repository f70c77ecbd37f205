// The standalone poller steps: retry limit, request-state checks, completion
// filling and the text of a body that is not UTF-8.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/poller_steps.hpp"
#include "cross_chain_primitives/chain.hpp"
#include "engine_fixtures.hpp"
#include "platform/core/log.hpp"
#include "sdk/pubkey.hpp"

namespace {

using common::CompleteClaim;
using common::CompleteData;
using common::CompleteSwap;
using common::CompleteSweep;
using common::CompleteWithdrawal;
using common::RequestData;
using cross_chain_primitives::ChainId;
using engine_test::account;
using engine_test::decode;
using engine_test::LogCapture;
using engine_test::put_text;
using engine_test::put_u32;
using K = RequestData::Kind;
namespace layout = common::request_layout;

// The mint expected on the USDC side of a swap filled from chain 900.
constexpr const char* kSolanaUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
// Set in the partial records before filling; the checks expect it back unchanged.
constexpr const char* kHash =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

// The limit itself is still allowed: 3 of 3 passes and 4 of 3 is rejected. The pair of equal
// maximum values guards against a test written as count >= limit + 1, where the sum would wrap to
// 0 and reject a count that is within the limit.
TEST(RetryLimitTest, OnlyCountsAboveTheLimitAreRejected) {
  struct Case {
    uint32_t count, limit;
    bool rejected;
  };
  const Case cases[] = {{0, 3, false},
                        {3, 3, false},
                        {4, 3, true},
                        {1, 0, true},
                        {0, 0, false},
                        {4294967295u, 4294967295u, false},
                        {4294967295u, 4294967294u, true}};
  for (const auto& c : cases) {
    auto r = common::retry_limit_rejection(c.count, c.limit);
    EXPECT_EQ(r.has_value(), c.rejected) << c.count << " / " << c.limit;
    if (r) {
      EXPECT_EQ(*r, "Message retry count exceeded");
    }
  }
}

// Status 1 and 2 both stop a swap or a withdrawal, but a deposit is stopped by 1 alone. Status 0
// and 3 pass for all three kinds, so a check such as "status is not 0" would fail here.
TEST(RequestStateTest, RejectsHandledRequestsByAccountKind) {
  const char* swap_done = "Swap request has already been claimed or swapped for account address";
  const char* withdrawal_done = "Withdrawal request has already been claimed or withdrew for account address";
  const char* deposit_done = "Deposit request has already been completed";
  struct Case {
    K kind;
    uint8_t status;
    const char* rejection;  // null: passes
  };
  const Case cases[] = {
      {K::Swap, 0, nullptr},
      {K::Swap, 1, swap_done},
      {K::Swap, 2, swap_done},
      {K::Swap, 3, nullptr},
      {K::Withdrawal, 0, nullptr},
      {K::Withdrawal, 1, withdrawal_done},
      {K::Withdrawal, 2, withdrawal_done},
      {K::Withdrawal, 3, nullptr},
      {K::Deposit, 0, nullptr},
      {K::Deposit, 1, deposit_done},
      {K::Deposit, 2, nullptr},
      {K::Deposit, 3, nullptr},
  };
  for (const auto& c : cases) {
    auto r = common::request_state_rejection(decode(account(c.kind, c.status, 900)));
    if (c.rejection) {
      // Stops the test before the dereference on the next line if there is no rejection.
      ASSERT_TRUE(r.has_value()) << int(c.kind) << "/" << int(c.status);
      EXPECT_EQ(*r, c.rejection);
    } else {
      // Dereferencing r in the message is fine: gtest evaluates the streamed operands when the
      // check fails, which is when r holds a value.
      EXPECT_FALSE(r.has_value()) << int(c.kind) << "/" << int(c.status) << ": " << *r;
    }
  }
}

// A swap account: request id, user 0x01.., chain, token text, direction.
std::vector<uint8_t> swap_account(uint32_t chain, std::string_view request_id, std::string_view token,
                                  uint8_t token_is_output) {
  auto a = account(K::Swap, 0, chain);
  put_text(a, layout::kRequestId, request_id);
  // The user bytes run from 1 to 32, all different, so a key read from a shifted offset or in
  // another order would not compare equal.
  for (size_t i = 0; i < 32; ++i) a[layout::kUser + i] = static_cast<uint8_t>(i + 1);
  put_text(a, layout::kSwapTokenMint, token);
  // A nonzero value puts the token on the output side and USDC on the input side; 0 swaps the two.
  a[layout::kSwapTokenIsOutput] = token_is_output;
  return a;
}

// Same shape as the swap account, with the origin mint in place of the token and its direction.
// The user bytes run from 0xA0 to 0xBF, apart from the range used for swaps.
std::vector<uint8_t> withdrawal_account(uint32_t chain, std::string_view request_id, std::string_view origin) {
  auto a = account(K::Withdrawal, 0, chain);
  put_text(a, layout::kRequestId, request_id);
  for (size_t i = 0; i < 32; ++i) a[layout::kUser + i] = static_cast<uint8_t>(0xA0 + i);
  put_text(a, layout::kWithdrawalOriginMint, origin);
  return a;
}

// Holds what is known before filling: hash, user and output amount. The user is unrelated to the
// account's bytes, so the later check on it proves that filling replaces it. Request id, chain and
// mints are left for the fill to set.
CompleteData partial_swap() {
  CompleteSwap s;
  s.transaction_hash = kHash;
  s.user = sdk::Pubkey::new_unique();
  s.output_amount = cross_chain_primitives::U256(1234);
  return s;
}

// The withdrawal counterpart, again with a user that the fill has to overwrite.
CompleteData partial_withdrawal() {
  CompleteWithdrawal w;
  w.transaction_hash = kHash;
  w.user = sdk::Pubkey::new_unique();
  return w;
}

// Builds the expected user straight from the raw account bytes, not from the decoded request. Both
// account kinds keep the user at the same offset, so one helper serves both; the vector must reach
// at least 32 bytes past it.
sdk::Pubkey key_from(const std::vector<uint8_t>& a) {
  std::array<uint8_t, 32> k;
  std::copy_n(a.begin() + layout::kUser, 32, k.begin());
  return sdk::Pubkey(k);
}

TEST(FillCompleteDataTest, SwapTakesRequestFieldsAndMintsByDirection) {
  // 10 characters of text plus 22 NULs make up the full 32-byte field.
  const std::string id = "swap-req-1" + std::string(22, '\0');
  // 2 is there to show that the flag is tested for being nonzero, not for being equal to 1.
  for (uint8_t direction : {1, 2, 0}) {
    auto bytes = swap_account(900, "swap-req-1", "TokenMint1111", direction);
    // A new capture on each turn of the loop, so the two lines counted below belong to this
    // direction alone.
    LogCapture logs;
    auto filled = common::fill_complete_data(partial_swap(), decode(bytes));
    ASSERT_TRUE(filled.ok()) << filled.error().debug();
    // Points into filled, which has to outlive the uses of s below.
    const CompleteSwap& s = *filled->as_swap();
    EXPECT_EQ(s.swap_request_id, id);  // all 32 bytes, NULs included
    EXPECT_EQ(s.swap_request_id.size(), 32u);
    EXPECT_EQ(s.user, key_from(bytes));
    EXPECT_EQ(s.chain_id, ChainId::Solana);
    if (direction != 0) {
      EXPECT_EQ(s.input_mint, kSolanaUsdc);
      EXPECT_EQ(s.output_mint, "TokenMint1111");
    } else {
      EXPECT_EQ(s.input_mint, "TokenMint1111");
      EXPECT_EQ(s.output_mint, kSolanaUsdc);
    }
    EXPECT_EQ(s.transaction_hash, kHash);  // kept from the chain logic
    EXPECT_EQ(s.output_amount, cross_chain_primitives::U256(1234));
    auto lines = logs.lines();
    // An ASSERT, since both lines are then read by index.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " INFO common::poller: Filling complete data");
    // The second line prints the record after filling, so its text must match the debug text of
    // the returned value.
    EXPECT_EQ(lines[1], " INFO common::poller: Complete data filled: " + s.debug());
  }
}

// A withdrawal takes its id, user, chain and origin mint from the account and keeps the hash it
// came with.
TEST(FillCompleteDataTest, WithdrawalTakesRequestFieldsWithoutUsdc) {
  // Chain 902 has no USDC address, which a withdrawal does not need; inner
  // NULs of the origin mint are removed too.
  auto bytes = withdrawal_account(902, "wd-7", std::string("Ori\0gin", 7));
  LogCapture logs;
  auto filled = common::fill_complete_data(partial_withdrawal(), decode(bytes));
  ASSERT_TRUE(filled.ok()) << filled.error().debug();
  const CompleteWithdrawal& w = *filled->as_withdrawal();
  // The id keeps its padding, 4 characters and 28 NULs, whereas the mint below loses its NULs.
  EXPECT_EQ(w.withdrawal_request_id, "wd-7" + std::string(28, '\0'));
  EXPECT_EQ(w.user, key_from(bytes));
  EXPECT_EQ(w.chain_id, ChainId::SolanaTestnet);
  // The explicit length 7 in the input keeps the NUL inside the literal; without it the string
  // would stop at "Ori". The seven bytes come back as six characters.
  EXPECT_EQ(w.origin_mint, "Origin");
  EXPECT_EQ(w.transaction_hash, kHash);
  // A filled withdrawal logs the opening line alone, unlike a swap, which also logs the result.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{" INFO common::poller: Filling complete data"});
}

// A token field without text gives an empty string and not an error. Direction 1 places it in
// output_mint, and chain 8453 supplies the USDC address for the other side.
TEST(FillCompleteDataTest, EmptyMintIsNoError) {
  auto filled = common::fill_complete_data(partial_swap(), decode(swap_account(8453, "r", "", 1)));
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->as_swap()->output_mint, "");
  EXPECT_EQ(filled->as_swap()->input_mint, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(filled->as_swap()->chain_id, ChainId::Base);
}

// Some cases carry two faults at once, and the error that comes back shows which check runs first.
// There are two chain errors: 1 matches no known chain and gives "Invalid chain ID", while 902 is
// known, as the withdrawal test above shows, but lacks the USDC address a swap needs, so its error
// names the number.
TEST(FillCompleteDataTest, FailuresInTheirOrder) {
  auto bad_id = [](std::vector<uint8_t> a) {
    // 0xFF can't occur anywhere in UTF-8, so the error is reported at byte 0.
    a[layout::kRequestId] = 0xFF;
    return a;
  };
  auto bad_mint = [](std::vector<uint8_t> a, size_t off) {
    // The texts passed in are one character long, so byte 5 lies in the padding behind them. The
    // field is invalid whether NULs are stripped before or after the check: the lead byte lacks
    // its continuation byte either way.
    a[off + 5] = 0xC3;  // a lead byte followed by NUL
    return a;
  };
  struct Case {
    const char* name;
    CompleteData record;
    std::vector<uint8_t> account;
    std::string error;
  };
  const Case cases[] = {
      {"swap, unknown chain", partial_swap(), swap_account(1, "r", "m", 0), "Invalid chain ID"},
      // Request id is checked before the chain for a swap...
      {"swap, bad id and chain", partial_swap(), bad_id(swap_account(1, "r", "m", 0)),
       "invalid utf-8 sequence at byte 0"},
      {"swap on a test network", partial_swap(), swap_account(902, "r", "m", 0), "Invalid chain id supplied: 902"},
      {"swap on 84532", partial_swap(), swap_account(84532, "r", "m", 1), "Invalid chain id supplied: 84532"},
      {"swap, bad token", partial_swap(), bad_mint(swap_account(900, "r", "m", 0), layout::kSwapTokenMint),
       "Invalid String"},
      // ...and after it for a withdrawal.
      {"withdrawal, bad id and chain", partial_withdrawal(), bad_id(withdrawal_account(1, "r", "m")),
       "Invalid chain ID"},
      {"withdrawal, bad id", partial_withdrawal(), bad_id(withdrawal_account(900, "r", "m")),
       "invalid utf-8 sequence at byte 0"},
      {"withdrawal, bad origin", partial_withdrawal(),
       bad_mint(withdrawal_account(900, "r", "m"), layout::kWithdrawalOriginMint), "Invalid String"},
  };
  for (const auto& c : cases) {
    auto r = common::fill_complete_data(c.record, decode(c.account));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// The record type decides what happens: swaps and withdrawals insist on an account of their own
// kind, while claims and sweeps pass through whatever account comes with them. That is why the
// claim is paired with a swap account and the sweep with a deposit account.
TEST(FillCompleteDataTest, MismatchedAccountFailsAndClaimsAndSweepsComeBackUnchanged) {
  CompleteClaim claim{ChainId::Solana, kHash, sdk::Pubkey::new_unique()};
  CompleteSweep sweep{ChainId::Solana, kHash, sdk::Pubkey::new_unique()};
  auto swap_acc = decode(swap_account(900, "r", "m", 1));
  auto withdrawal_acc = decode(withdrawal_account(900, "r", "m"));
  auto deposit_acc = decode(account(K::Deposit, 0, 900));
  struct Case {
    const char* name;
    CompleteData record;
    // Points at one of the decoded accounts above, which must stay in scope while the table is
    // used.
    const RequestData* account;
    const char* error;  // null: comes back unchanged
  };
  const Case cases[] = {
      {"swap on withdrawal account", partial_swap(), &withdrawal_acc,
       "Cannot fill a swap completion from a withdrawal request account"},
      {"swap on deposit account", partial_swap(), &deposit_acc,
       "Cannot fill a swap completion from a deposit request account"},
      {"withdrawal on swap account", partial_withdrawal(), &swap_acc,
       "Cannot fill a withdrawal completion from a swap request account"},
      {"withdrawal on deposit account", partial_withdrawal(), &deposit_acc,
       "Cannot fill a withdrawal completion from a deposit request account"},
      {"claim", claim, &swap_acc, nullptr},
      {"sweep", sweep, &deposit_acc, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto r = common::fill_complete_data(c.record, *c.account);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      // Compares the whole record, so a change to any field covered by its equality would show.
      EXPECT_EQ(*r, c.record) << c.name;
    }
    // Only the opening line: nothing was filled.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{" INFO common::poller: Filling complete data"}) << c.name;
  }
}

// error_len tells a broken sequence from an unfinished one. E2 82 at the end of the body could
// still be completed, so it gives None; followed by x it is broken after two good bytes, so
// Some(2). ED A0 80 would encode a surrogate: A0 is not allowed after ED, so just the first byte
// counts and the result is Some(1). A valid body gives an empty text.
TEST(Utf8ErrorDebugTest, NamesBytesIndexAndSequenceLength) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"\xff", "FromUtf8Error { bytes: [255], error: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {"ab\xe2\x82",
       "FromUtf8Error { bytes: [97, 98, 226, 130], error: Utf8Error { valid_up_to: 2, error_len: None } }"},
      {"\xe2\x82x",
       "FromUtf8Error { bytes: [226, 130, 120], error: Utf8Error { valid_up_to: 0, error_len: Some(2) } }"},
      {"\xf0\x9f\x98x",
       "FromUtf8Error { bytes: [240, 159, 152, 120], error: Utf8Error { valid_up_to: 0, error_len: Some(3) } }"},
      {"\xed\xa0\x80",
       "FromUtf8Error { bytes: [237, 160, 128], error: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
      {"ok", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::utf8_error_debug(c.body), c.text);
}

// The line of a body that is not UTF-8 is the one the whole debug text gives,
// cut marker and all, though the text is built only as far as the line shows.
TEST(Utf8ErrorDebugTest, TheLineOfALongBodyIsTheLineOfItsWholeText) {
  // 300000 bytes with five ASCII characters at the front: the first invalid byte is at index 5,
  // and at five characters per "255, " the whole text would exceed a million characters.
  std::string long_body(300000, '\xff');
  long_body.replace(0, 5, "abcde");
  // The bodies differ in how wide a byte prints, with its comma and space: 0x07 takes 3
  // characters, 'a' (97) takes 4 and 0xFF (255) takes 5. That moves the point where a cut falls
  // within the list. The invalid byte also sits first in some bodies and last in others.
  const std::string bodies[] = {"\xff",
                                "ab\xe2\x82",
                                std::string(2000, '\x07') + "\xc3",
                                std::string(2720, '\xff'),
                                std::string(2724, 'a') + "\xff",
                                long_body};
  for (const auto& body : bodies) {
    LogCapture whole("error");
    // Builds the full text and logs it the plain way, which gives the reference line for the
    // shorter route below.
    platform::log::error("common::poller", "Error parsing message: Some(" + common::utf8_error_debug(body) + ")");
    // Copied before clear(), because the same capture is used again for the second line.
    const auto expected = whole.lines();
    whole.clear();
    // The return value tells the caller that the body was not UTF-8 and has been logged; valid
    // text gives false.
    EXPECT_TRUE(common::log_if_not_utf8(body));
    EXPECT_EQ(whole.lines(), expected) << body.size();
  }
  EXPECT_FALSE(common::log_if_not_utf8("{\"ok\":1}"));
}

}  // namespace
