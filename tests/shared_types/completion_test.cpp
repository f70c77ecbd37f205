// Completion records and the request-processing error: the exact debug and
// display texts that log lines and error texts quote.

#include <gtest/gtest.h>

#include "common/shared_struct.hpp"

using namespace common;
using cross_chain_primitives::ChainId;
using cross_chain_primitives::U256;

namespace {

const char* kUserText = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
sdk::Pubkey user_key() { return sdk::Pubkey::from_str(kUserText).value(); }

TEST(CompletionRecordTest, GoldenDebugTexts) {
  const sdk::Pubkey zero;  // 32 zero bytes
  const std::string zero_text = "11111111111111111111111111111111";
  ASSERT_EQ(zero.display(), zero_text);

  const CompleteSwap swap{ChainId::Base, "5xHash", "req-1", user_key(), "in", "out", U256(1500000)};
  EXPECT_EQ(swap.debug(),
            "CompleteSwap { chain_id: Base, transaction_hash: \"5xHash\", swap_request_id: \"req-1\", "
            "user: EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v, input_mint: \"in\", output_mint: \"out\", "
            "output_amount: U256([1500000, 0]) }");

  // Partial swap values, an escaped hash and the largest amount.
  const CompleteSwap partial{ChainId::Solana, std::string("a\"b\\c\n\t\r\x01\0z", 11), "", zero, "", "", U256::max()};
  EXPECT_EQ(partial.debug(),
            "CompleteSwap { chain_id: Solana, transaction_hash: \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\0z\", "
            "swap_request_id: \"\", user: 11111111111111111111111111111111, input_mint: \"\", output_mint: \"\", "
            "output_amount: U256([340282366920938463463374607431768211455, "
            "340282366920938463463374607431768211455]) }");
  EXPECT_EQ(partial.transaction_hash, std::string("a\"b\\c\n\t\r\x01\0z", 11));  // stored unescaped

  const CompleteWithdrawal wd{ChainId::SolanaTestnet, "h'1", user_key(), "wid", "mint"};
  EXPECT_EQ(wd.debug(),
            "CompleteWithdrawal { chain_id: SolanaTestnet, transaction_hash: \"h'1\", "
            "user: EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v, withdrawal_request_id: \"wid\", "
            "origin_mint: \"mint\" }");

  const CompleteClaim claim{ChainId::Solana, "sig", zero};
  EXPECT_EQ(claim.debug(),
            "CompleteClaim { chain_id: Solana, transaction_hash: \"sig\", "
            "request_account_address: 11111111111111111111111111111111 }");

  const CompleteSweep sweep{ChainId::Arbitrum, "sig2", user_key()};
  EXPECT_EQ(sweep.debug(),
            "CompleteSweep { chain_id: Arbitrum, transaction_hash: \"sig2\", "
            "deposit_request_pda: EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v }");

  // The CompleteData wrapper adds the member name around the record.
  EXPECT_EQ(CompleteData(swap).debug(), "CompleteSwap(" + swap.debug() + ")");
  EXPECT_EQ(CompleteData(wd).debug(), "CompleteWithdrawal(" + wd.debug() + ")");
  EXPECT_EQ(CompleteData(claim).debug(), "CompleteClaim(" + claim.debug() + ")");
  EXPECT_EQ(CompleteData(sweep).debug(), "CompleteSweep(" + sweep.debug() + ")");
  EXPECT_EQ(CompleteData(claim).debug().rfind("CompleteClaim(CompleteClaim { chain_id: Solana,", 0), 0u);
}

TEST(CompletionRecordTest, KindsAccessorsAndDeepCopies) {
  CompleteData data(CompleteSwap{ChainId::Solana, "tx", "", sdk::Pubkey::new_unique(), "", "", U256(1)});
  EXPECT_EQ(data.kind(), TransactionExecutionRequestType::Swap);
  EXPECT_EQ(CompleteData(CompleteWithdrawal{}).kind(), TransactionExecutionRequestType::Withdrawal);
  EXPECT_EQ(CompleteData(CompleteClaim{}).kind(), TransactionExecutionRequestType::Claim);
  EXPECT_EQ(CompleteData(CompleteSweep{ChainId::Base, "sw", {}}).kind(), TransactionExecutionRequestType::Sweep);
  EXPECT_EQ(CompleteData(CompleteSweep{ChainId::Base, "sw", {}}).transaction_hash(), "sw");
  EXPECT_EQ(CompleteData(CompleteSweep{ChainId::Base, "sw", {}}).chain_id(), ChainId::Base);
  ASSERT_NE(data.as_swap(), nullptr);
  EXPECT_EQ(data.as_claim(), nullptr);

  CompleteData copy = data;
  copy.as_swap()->transaction_hash = "changed";
  EXPECT_EQ(data.transaction_hash(), "tx");
  EXPECT_NE(copy, data);

  // Placeholder users made one after the other differ.
  EXPECT_NE(sdk::Pubkey::new_unique(), sdk::Pubkey::new_unique());
}

TEST(SharedStructErrorTest, DisplayDebugAndPayload) {
  using E = shared_struct::Error;
  struct Case {
    E e;
    const char* name;
    const char* display;
  };
  const Case cases[] = {
      {E::TransactionNotFound, "TransactionNotFound", "Transaction not found"},
      {E::TransactionFailedToDecode, "TransactionFailedToDecode", "Transaction failed to decode"},
      {E::TransactionFailed, "TransactionFailed", "Transaction failed"},
      {E::NoInstructionsFound, "NoInstructionsFound", "No instructions found"},
      {E::NoTransactionFound, "NoTransactionFound", "No transaction found"},
      {E::NoTargetTokenFound, "NoTargetTokenFound", "No target token found"},
      {E::NoEventsFound, "NoEventsFound", "No events found"},
      {E::NoLastEventFound, "NoLastEventFound", "No last event found"},
      {E::NoParsedData, "NoParsedData", "No parsed data"},
      {E::NotASwapEvent, "NotASwapEvent", "Not a swap event"},
      {E::NoReceiptFound, "NoReceiptFound", "No receipt found"},
      {E::NoOutputAmountFound, "NoOutputAmountFound", "No output amount found"},
      {E::NoSwapEventFound, "NoSwapEventFound", "No swap event found"},
  };
  ASSERT_EQ(std::size(cases), 13u);
  for (const auto& c : cases) {
    EXPECT_EQ(shared_struct::debug(c.e), c.name);
    EXPECT_EQ(shared_struct::display(c.e), c.display);
    const platform::Error err = shared_struct::to_error(c.e);
    EXPECT_EQ(err.display(), c.display);
    EXPECT_EQ(err.debug(), c.display);  // no cause chain
    ASSERT_NE(err.payload<E>(), nullptr);
    EXPECT_EQ(*err.payload<E>(), c.e);
  }
}

TEST(RequestTypeTest, TextForms) {
  using T = TransactionExecutionRequestType;
  const std::pair<T, const char*> words[] = {
      {T::Swap, "swap"}, {T::Withdrawal, "withdrawal"}, {T::Claim, "claim"}, {T::Sweep, "sweep"}};
  for (const auto& [t, w] : words) EXPECT_EQ(to_string(t), w);
  EXPECT_EQ(request_type_from_name("Withdrawal"), T::Withdrawal);
  EXPECT_EQ(request_type_from_name("withdrawal"), std::nullopt);
  EXPECT_EQ(variant_name(T::Sweep), "Sweep");
}

}  // namespace
