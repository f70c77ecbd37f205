/*
 * Gives transaction errors their display text, debug text and variant name. One constant table,
 * indexed by the numeric value of the kind, supplies both name and text, and a second table of
 * names alone is derived from it at compile time. Kinds with data are built by factories that fill
 * the shared index_ field, plus inner_ for instruction errors. The display and debug switches then
 * add that data, while the other kinds use their table entry as it stands.
 */
#include "sdk/transaction_error.hpp"

#include <array>

#include "platform/core/debug.hpp"

namespace sdk {
namespace {

// One table row. The row's place is its key, so a new kind needs its row at the matching position;
// a swapped row would give two kinds each other's name and text. Too few rows still compile and
// leave empty strings at the end.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// In ordinal order; kinds with data hold the text before their number.
constexpr std::array<Entry, TransactionError::kCount> kEntries = {{
    {"AccountInUse", "Account in use"},
    {"AccountLoadedTwice", "Account loaded twice"},
    {"AccountNotFound", "Attempt to debit an account but found no record of a prior credit."},
    {"ProgramAccountNotFound", "Attempt to load a program that does not exist"},
    {"InsufficientFundsForFee", "Insufficient funds for fee"},
    {"InvalidAccountForFee", "This account may not be used to pay transaction fees"},
    {"AlreadyProcessed", "This transaction has already been processed"},
    {"BlockhashNotFound", "Blockhash not found"},
    {"InstructionError", "Error processing Instruction "},
    {"CallChainTooDeep", "Loader call chain is too deep"},
    {"MissingSignatureForFee", "Transaction requires a fee but has no signature present"},
    {"InvalidAccountIndex", "Transaction contains an invalid account reference"},
    {"SignatureFailure", "Transaction did not pass signature verification"},
    {"InvalidProgramForExecution", "This program may not be used for executing instructions"},
    {"SanitizeFailure", "Transaction failed to sanitize accounts offsets correctly"},
    {"ClusterMaintenance", "Transactions are currently disabled due to cluster maintenance"},
    {"AccountBorrowOutstanding", "Transaction processing left an account with an outstanding borrowed reference"},
    {"WouldExceedMaxBlockCostLimit", "Transaction would exceed max Block Cost Limit"},
    {"UnsupportedVersion", "Transaction version is unsupported"},
    {"InvalidWritableAccount", "Transaction loads a writable account that cannot be written"},
    {"WouldExceedMaxAccountCostLimit", "Transaction would exceed max account limit within the block"},
    {"WouldExceedAccountDataBlockLimit", "Transaction would exceed account data limit within the block"},
    {"TooManyAccountLocks", "Transaction locked too many accounts"},
    {"InvalidRentPayingAccount", "Transaction leaves an account with a lower balance than rent-exempt minimum"},
    {"WouldExceedMaxVoteCostLimit", "Transaction would exceed max Vote Cost Limit"},
    {"WouldExceedAccountDataTotalLimit", "Transaction would exceed total account data limit"},
    {"DuplicateInstruction", "Transaction contains a duplicate instruction ("},
    {"InsufficientFundsForRent", "Transaction results in an account ("},
    {"MaxLoadedAccountsDataSizeExceeded", "Transaction exceeded max loaded accounts data size cap"},
    {"InvalidLoadedAccountsDataSizeLimit", "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
    {"ResanitizationNeeded", "ResanitizationNeeded"},
    {"ProgramExecutionTemporarilyRestricted", "Execution of the program referenced by account at index "},
    {"UnbalancedTransaction", "Sum of account balances before and after transaction do not match"},
    {"ProgramCacheHitMaxLimit", "Program cache hit max limit"},
    {"InvalidOpenIdSignature", "Invalid OpenID signature"},
    {"InvalidOpenIdZKSignature", "Invalid OpenID ZK signature"},
    {"SessionKeyExpired", "Signature session expired"},
    {"UnsupportedProgramUpdateInBatchedTransaction",
     "Transaction either changed program or allocated more data which is not allowed in batched transaction"},
}};

// Copies the name column into its own array, because names() returns a contiguous span of names
// and kEntries interleaves them with texts. The lambda runs at compile time, and deriving the list
// keeps it in step with the table.
constexpr std::array<std::string_view, TransactionError::kCount> kNames = [] {
  std::array<std::string_view, TransactionError::kCount> n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = kEntries[i].name;
  return n;
}();

}  // namespace

// index is the instruction's position and inner_ says what went wrong there. Both are needed,
// since display() and debug() print the two together.
TransactionError TransactionError::instruction_error(uint8_t index, InstructionError error) {
  TransactionError e(Kind::InstructionError);
  e.index_ = index;
  e.inner_ = std::move(error);
  return e;
}

// index_ holds an instruction position here, but an account position in the two factories below;
// the kind decides how to read it.
TransactionError TransactionError::duplicate_instruction(uint8_t index) {
  TransactionError e(Kind::DuplicateInstruction);
  e.index_ = index;
  return e;
}

TransactionError TransactionError::insufficient_funds_for_rent(uint8_t account_index) {
  TransactionError e(Kind::InsufficientFundsForRent);
  e.index_ = account_index;
  return e;
}

// Uses the same field as the rent error, and debug() prints both under account_index.
TransactionError TransactionError::program_execution_temporarily_restricted(uint8_t account_index) {
  TransactionError e(Kind::ProgramExecutionTemporarilyRestricted);
  e.index_ = account_index;
  return e;
}

std::string TransactionError::display() const {
  const Entry& e = kEntries[static_cast<size_t>(kind_)];
  // Made for every kind, though only the four cases with data use it. to_string takes the uint8_t
  // as an integer, so 7 becomes the digit 7 and not a control character.
  const std::string n = std::to_string(index_);
  switch (kind_) {
    // The table text ends in a space, so index 2 gives "Error processing Instruction 2: " followed
    // by the inner error's own text.
    case Kind::InstructionError: return std::string(e.text) + n + ": " + inner_.display();
    // The table text ends in an open parenthesis that is closed here: index 3 gives "Transaction
    // contains a duplicate instruction (3) that is not allowed". Changing either half means
    // changing the other.
    case Kind::DuplicateInstruction: return std::string(e.text) + n + ") that is not allowed";
    case Kind::InsufficientFundsForRent: return std::string(e.text) + n + ") with insufficient funds for rent";
    case Kind::ProgramExecutionTemporarilyRestricted: return std::string(e.text) + n + " is temporarily restricted.";
    default: return std::string(e.text);
  }
}

std::string TransactionError::debug() const {
  const std::string_view nm = name(kind_);
  switch (kind_) {
    // Kinds whose data has no field name go through tuple; the two account kinds below use Struct
    // with a named field.
    case Kind::InstructionError: return platform::debug::tuple(nm, {std::to_string(index_), inner_.debug()});
    case Kind::DuplicateInstruction: return platform::debug::tuple(nm, {std::to_string(index_)});
    case Kind::InsufficientFundsForRent:
    case Kind::ProgramExecutionTemporarilyRestricted:
      return platform::debug::Struct(nm).field("account_index", std::to_string(index_)).finish();
    default: return std::string(nm);
  }
}

// The span points at static constants, so it stays valid for the whole program, and position i is
// the name of the kind with value i.
std::span<const std::string_view> TransactionError::names() { return kNames; }
// The lookup is unchecked, so kind must be a declared value below kCount; a number read from
// outside has to be range-checked before it is cast to Kind.
std::string_view TransactionError::name(Kind kind) { return kNames[static_cast<size_t>(kind)]; }

}  // namespace sdk
