/*
 * Turns an instruction error into its user-facing text, its debug form and its kind name. One
 * table, indexed by the numeric value of the kind, supplies these strings, and a second array of
 * names alone is derived from it at compile time. Two kinds carry data, a code or a text, which is
 * added to the table's prefix for display and wrapped in parentheses for debugging; the others
 * print straight from the tables.
 */
#include "sdk/instruction_error.hpp"

#include <array>
#include <cstdio>

#include "platform/core/debug.hpp"

namespace sdk {
namespace {

// One row per kind. Both views point at string literals, so they stay valid for the whole run. A
// row's position is its only link to the enumeration: inserting or swapping rows without the same
// change to Kind would give errors the wrong text, and a missing row would leave an empty entry at
// the end without a compile error.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// In ordinal order; the texts of Custom and BorshIoError are their prefixes.
constexpr std::array<Entry, InstructionError::kCount> kEntries = {{
    {"GenericError", "generic instruction error"},
    {"InvalidArgument", "invalid program argument"},
    {"InvalidInstructionData", "invalid instruction data"},
    {"InvalidAccountData", "invalid account data for instruction"},
    {"AccountDataTooSmall", "account data too small for instruction"},
    {"InsufficientFunds", "insufficient funds for instruction"},
    {"IncorrectProgramId", "incorrect program id for instruction"},
    {"MissingRequiredSignature", "missing required signature for instruction"},
    {"AccountAlreadyInitialized", "instruction requires an uninitialized account"},
    {"UninitializedAccount", "instruction requires an initialized account"},
    {"UnbalancedInstruction", "sum of account balances before and after instruction do not match"},
    {"ModifiedProgramId", "instruction illegally modified the program id of an account"},
    {"ExternalAccountLamportSpend", "instruction spent from the balance of an account it does not own"},
    {"ExternalAccountDataModified", "instruction modified data of an account it does not own"},
    {"ReadonlyLamportChange", "instruction changed the balance of a read-only account"},
    {"ReadonlyDataModified", "instruction modified data of a read-only account"},
    {"DuplicateAccountIndex", "instruction contains duplicate accounts"},
    {"ExecutableModified", "instruction changed executable bit of an account"},
    {"RentEpochModified", "instruction modified rent epoch of an account"},
    {"NotEnoughAccountKeys", "insufficient account keys for instruction"},
    {"AccountDataSizeChanged", "program other than the account's owner changed the size of the account data"},
    {"AccountNotExecutable", "instruction expected an executable account"},
    {"AccountBorrowFailed", "instruction tries to borrow reference for an account which is already borrowed"},
    {"AccountBorrowOutstanding", "instruction left account with an outstanding borrowed reference"},
    {"DuplicateAccountOutOfSync", "instruction modifications of multiply-passed account differ"},
    {"Custom", "custom program error: "},
    {"InvalidError", "program returned invalid error code"},
    {"ExecutableDataModified", "instruction changed executable accounts data"},
    {"ExecutableLamportChange", "instruction changed the balance of an executable account"},
    {"ExecutableAccountNotRentExempt", "executable accounts must be rent exempt"},
    {"UnsupportedProgramId", "Unsupported program id"},
    {"CallDepth", "Cross-program invocation call depth too deep"},
    {"MissingAccount", "An account required by the instruction is missing"},
    {"ReentrancyNotAllowed", "Cross-program invocation reentrancy not allowed for this instruction"},
    {"MaxSeedLengthExceeded", "Length of the seed is too long for address generation"},
    {"InvalidSeeds", "Provided seeds do not result in a valid address"},
    {"InvalidRealloc", "Failed to reallocate account data"},
    {"ComputationalBudgetExceeded", "Computational budget exceeded"},
    {"PrivilegeEscalation", "Cross-program invocation with unauthorized signer or writable account"},
    {"ProgramEnvironmentSetupFailure", "Failed to create program execution environment"},
    {"ProgramFailedToComplete", "Program failed to complete"},
    {"ProgramFailedToCompile", "Program failed to compile"},
    {"Immutable", "Account is immutable"},
    {"IncorrectAuthority", "Incorrect authority provided"},
    {"BorshIoError", "Failed to serialize or deserialize account data: "},
    {"AccountNotRentExempt", "An account does not have enough lamports to be rent-exempt"},
    {"InvalidAccountOwner", "Invalid account owner"},
    {"ArithmeticOverflow", "Program arithmetic overflowed"},
    {"UnsupportedSysvar", "Unsupported sysvar"},
    {"IllegalOwner", "Provided owner is not allowed"},
    {"MaxAccountsDataAllocationsExceeded", "Accounts data allocations exceeded the maximum allowed per transaction"},
    {"MaxAccountsExceeded", "Max accounts exceeded"},
    {"MaxInstructionTraceLengthExceeded", "Max instruction trace length exceeded"},
    {"BuiltinProgramsMustConsumeComputeUnits", "Builtin programs must consume compute units"},
}};

// names() hands out a contiguous span of string views, which the table cannot provide because its
// names alternate with texts. Copying them from the table keeps the two in the same order.
constexpr std::array<std::string_view, InstructionError::kCount> kNames = [] {
  std::array<std::string_view, InstructionError::kCount> n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = kEntries[i].name;
  return n;
}();

}  // namespace

// Equality compares kind, code and text together, so custom(0) equals
// InstructionError(Kind::Custom), while custom(1) does not.
InstructionError InstructionError::custom(uint32_t code) {
  InstructionError e(Kind::Custom);
  e.code_ = code;
  return e;
}

InstructionError InstructionError::borsh_io_error(std::string text) {
  InstructionError e(Kind::BorshIoError);
  // The string is taken by value and moved in, so a caller that passes a temporary pays for no
  // extra copy.
  e.text_ = std::move(text);
  return e;
}

std::string InstructionError::display() const {
  // The kind indexes the table without a range check, so it must be one of the declared
  // enumerators.
  const Entry& e = kEntries[static_cast<size_t>(kind_)];
  switch (kind_) {
    case Kind::Custom: {
      // The longest output is "0xffffffff", ten characters plus the terminator, so 16 bytes cannot
      // truncate a 32-bit code.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code_));
      // The code is shown in lowercase hex without padding: 6001 gives "custom program error:
      // 0x1771", and 0 gives "custom program error: 0x0".
      return std::string(e.text) + hex;
    }
    case Kind::BorshIoError: return std::string(e.text) + text_;
    default: return std::string(e.text);
  }
}

// Unlike display(), this form shows the code in decimal, so 6001 appears here as 6001 and not as
// 0x1771.
std::string InstructionError::debug() const {
  switch (kind_) {
    case Kind::Custom: return platform::debug::tuple("Custom", {std::to_string(code_)});
    // The text goes through quote() so that it stands apart from the surrounding debug syntax.
    case Kind::BorshIoError: return platform::debug::tuple("BorshIoError", {platform::debug::quote(text_)});
    default: return std::string(name(kind_));
  }
}

// The span refers to an array with static storage, so callers may keep it without owning anything.
std::span<const std::string_view> InstructionError::names() { return kNames; }
// As in display(), the kind is used directly as an index; a value cast from an unchecked number
// must be tested against kCount first.
std::string_view InstructionError::name(Kind kind) { return kNames[static_cast<size_t>(kind)]; }

}  // namespace sdk
