/*
 * Fixes the name tables of the two error types and the two texts each error can produce. display()
 * gives the sentence for people, and debug() gives the variant name with its carried data.
 * Selected errors are compared word for word, and loops over the ordinals then check properties of
 * the remaining texts. The loops cast plain numbers to Kind, so they depend on the kinds being
 * numbered from zero without gaps.
 */
#include <gtest/gtest.h>

#include "sdk/instruction_error.hpp"
#include "sdk/transaction_error.hpp"

using sdk::InstructionError;
using sdk::TransactionError;
using IK = InstructionError::Kind;
using TK = TransactionError::Kind;

TEST(InstructionError, TableShape) {
  const auto names = InstructionError::names();
  // Stops the test on a wrong count, since the fixed indexes below would otherwise reach past the
  // end of a shorter table.
  ASSERT_EQ(names.size(), 54u);
  EXPECT_EQ(names[0], "GenericError");
  // Names in the middle are tied to their positions too, so an entry inserted in one place and
  // removed in another is noticed even when the total stays at 54.
  EXPECT_EQ(names[25], "Custom");
  EXPECT_EQ(names[44], "BorshIoError");
  EXPECT_EQ(names[53], "BuiltinProgramsMustConsumeComputeUnits");
  EXPECT_EQ(InstructionError::name(IK::InvalidSeeds), "InvalidSeeds");
  for (size_t i = 0; i < names.size(); ++i) {
    // Ties the two lookups together: the name found through the kind has to equal the table entry
    // at the same number.
    EXPECT_EQ(InstructionError::name(static_cast<IK>(i)), names[i]);
    EXPECT_FALSE(names[i].empty());
  }
}

TEST(InstructionError, DisplayAndDebug) {
  // Custom codes appear in hexadecimal in the display text and in decimal in the debug text: 6001
  // is 0x1771 in one and Custom(6001) in the other. Zero keeps its digit as 0x0, and 0xFFFFFFFF
  // shows that the code is treated as unsigned. The string with a quote and a newline separates
  // the two forms further: display() inserts it unchanged, debug() quotes and escapes it.
  struct Case {
    InstructionError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {InstructionError(IK::GenericError), "generic instruction error", "GenericError"},
      {InstructionError(IK::AccountDataSizeChanged),
       "program other than the account's owner changed the size of the account data", "AccountDataSizeChanged"},
      {InstructionError(IK::ExecutableAccountNotRentExempt), "executable accounts must be rent exempt",
       "ExecutableAccountNotRentExempt"},
      {InstructionError(IK::UnsupportedProgramId), "Unsupported program id", "UnsupportedProgramId"},
      {InstructionError(IK::InvalidSeeds), "Provided seeds do not result in a valid address", "InvalidSeeds"},
      {InstructionError(IK::BuiltinProgramsMustConsumeComputeUnits), "Builtin programs must consume compute units",
       "BuiltinProgramsMustConsumeComputeUnits"},
      {InstructionError::custom(42), "custom program error: 0x2a", "Custom(42)"},
      {InstructionError::custom(0), "custom program error: 0x0", "Custom(0)"},
      {InstructionError::custom(6001), "custom program error: 0x1771", "Custom(6001)"},
      {InstructionError::custom(0xFFFFFFFF), "custom program error: 0xffffffff", "Custom(4294967295)"},
      {InstructionError::borsh_io_error("bad"), "Failed to serialize or deserialize account data: bad",
       "BorshIoError(\"bad\")"},
      {InstructionError::borsh_io_error("a\"b\n"), "Failed to serialize or deserialize account data: a\"b\n",
       "BorshIoError(\"a\\\"b\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // Lower case up to ordinal 29, a capital from 30 on; never a final full stop.
  for (size_t i = 0; i < InstructionError::kCount; ++i) {
    const std::string text = InstructionError(static_cast<IK>(i)).display();
    // Has to stop the test on an empty text, because the next lines read its first and last
    // characters.
    ASSERT_FALSE(text.empty());
    // isupper takes an unsigned char value and returns some nonzero number for true. The cast
    // keeps the argument in range, and the comparison with 0 gives a bool that can be matched
    // against i >= 30.
    EXPECT_EQ(std::isupper(static_cast<unsigned char>(text[0])) != 0, i >= 30) << i;
    EXPECT_NE(text.back(), '.') << i;
  }
}

TEST(TransactionError, TableShape) {
  const auto names = TransactionError::names();
  // As above, the count is settled before the table is indexed.
  ASSERT_EQ(names.size(), 38u);
  EXPECT_EQ(names.front(), "AccountInUse");
  // The variant that wraps an InstructionError is pinned by position, as is a name near the end of
  // the table, so a shift in between shows up.
  EXPECT_EQ(names[8], "InstructionError");
  EXPECT_EQ(names[34], "InvalidOpenIdSignature");
  EXPECT_EQ(names.back(), "UnsupportedProgramUpdateInBatchedTransaction");
}

TEST(TransactionError, DisplayAndDebug) {
  // A wrapped instruction error contributes its own text to both forms. Index 2 with custom code
  // 6001 reads "Error processing Instruction 2: " followed by the inner display text, and
  // InstructionError(2, Custom(6001)) in debug form. Variants with a named field print it in
  // braces, those with a plain index in parentheses. The row with 255 covers the largest index a
  // u8 can hold and shows it printed as a number, not as a character.
  struct Case {
    TransactionError e;
    const char* display;
    const char* debug;
  } cases[] = {
      {TransactionError(TK::AccountInUse), "Account in use", "AccountInUse"},
      {TransactionError(TK::AccountNotFound), "Attempt to debit an account but found no record of a prior credit.",
       "AccountNotFound"},
      {TransactionError(TK::InvalidLoadedAccountsDataSizeLimit),
       "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.", "InvalidLoadedAccountsDataSizeLimit"},
      {TransactionError(TK::ResanitizationNeeded), "ResanitizationNeeded", "ResanitizationNeeded"},
      {TransactionError(TK::SessionKeyExpired), "Signature session expired", "SessionKeyExpired"},
      {TransactionError(TK::UnsupportedProgramUpdateInBatchedTransaction),
       "Transaction either changed program or allocated more data which is not allowed in batched transaction",
       "UnsupportedProgramUpdateInBatchedTransaction"},
      {TransactionError::instruction_error(2, InstructionError::custom(6001)),
       "Error processing Instruction 2: custom program error: 0x1771", "InstructionError(2, Custom(6001))"},
      {TransactionError::instruction_error(2, InstructionError(IK::InvalidSeeds)),
       "Error processing Instruction 2: Provided seeds do not result in a valid address",
       "InstructionError(2, InvalidSeeds)"},
      {TransactionError::duplicate_instruction(4),
       "Transaction contains a duplicate instruction (4) that is not allowed", "DuplicateInstruction(4)"},
      {TransactionError::insufficient_funds_for_rent(3),
       "Transaction results in an account (3) with insufficient funds for rent",
       "InsufficientFundsForRent { account_index: 3 }"},
      {TransactionError::program_execution_temporarily_restricted(1),
       "Execution of the program referenced by account at index 1 is temporarily restricted.",
       "ProgramExecutionTemporarilyRestricted { account_index: 1 }"},
      {TransactionError::insufficient_funds_for_rent(255),
       "Transaction results in an account (255) with insufficient funds for rent",
       "InsufficientFundsForRent { account_index: 255 }"},
  };
  // The expected texts are char pointers but the results are strings, so contents are compared.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // A final full stop only on ordinals 2, 29 and 31.
  for (size_t i = 0; i < TransactionError::kCount; ++i) {
    const std::string text = TransactionError(static_cast<TK>(i)).display();
    // Comparing two truth values checks both directions: the three listed ordinals need the full
    // stop, and any other text ending in one fails.
    EXPECT_EQ(text.back() == '.', i == 2 || i == 29 || i == 31) << i;
  }
}
