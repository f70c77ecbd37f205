#pragma once
// TransactionError: why the network refused or failed a transaction. 38 kinds
// in a fixed order (the last four are the Quorix network's own). Kinds with
// data: InstructionError (instruction index + InstructionError),
// DuplicateInstruction (instruction index), InsufficientFundsForRent and
// ProgramExecutionTemporarilyRestricted (`account_index`).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/instruction_error.hpp"

namespace sdk {

class TransactionError {
 public:
  enum class Kind : uint8_t {
    AccountInUse = 0,
    AccountLoadedTwice = 1,
    AccountNotFound = 2,
    ProgramAccountNotFound = 3,
    InsufficientFundsForFee = 4,
    InvalidAccountForFee = 5,
    AlreadyProcessed = 6,
    BlockhashNotFound = 7,
    InstructionError = 8,
    CallChainTooDeep = 9,
    MissingSignatureForFee = 10,
    InvalidAccountIndex = 11,
    SignatureFailure = 12,
    InvalidProgramForExecution = 13,
    SanitizeFailure = 14,
    ClusterMaintenance = 15,
    AccountBorrowOutstanding = 16,
    WouldExceedMaxBlockCostLimit = 17,
    UnsupportedVersion = 18,
    InvalidWritableAccount = 19,
    WouldExceedMaxAccountCostLimit = 20,
    WouldExceedAccountDataBlockLimit = 21,
    TooManyAccountLocks = 22,
    InvalidRentPayingAccount = 23,
    WouldExceedMaxVoteCostLimit = 24,
    WouldExceedAccountDataTotalLimit = 25,
    DuplicateInstruction = 26,
    InsufficientFundsForRent = 27,
    MaxLoadedAccountsDataSizeExceeded = 28,
    InvalidLoadedAccountsDataSizeLimit = 29,
    ResanitizationNeeded = 30,
    ProgramExecutionTemporarilyRestricted = 31,
    UnbalancedTransaction = 32,
    ProgramCacheHitMaxLimit = 33,
    InvalidOpenIdSignature = 34,
    InvalidOpenIdZKSignature = 35,
    SessionKeyExpired = 36,
    UnsupportedProgramUpdateInBatchedTransaction = 37,
  };
  static constexpr size_t kCount = 38;

  constexpr TransactionError() = default;
  constexpr explicit TransactionError(Kind kind) : kind_(kind) {}
  static TransactionError instruction_error(uint8_t index, InstructionError error);
  static TransactionError duplicate_instruction(uint8_t index);
  static TransactionError insufficient_funds_for_rent(uint8_t account_index);
  static TransactionError program_execution_temporarily_restricted(uint8_t account_index);

  Kind kind() const { return kind_; }
  // The instruction index or account_index of the kinds that carry one.
  uint8_t index() const { return index_; }
  const InstructionError& inner() const { return inner_; }

  std::string display() const;
  std::string debug() const;

  static std::span<const std::string_view> names();
  static std::string_view name(Kind kind);

  friend bool operator==(const TransactionError&, const TransactionError&) = default;

 private:
  Kind kind_ = Kind::AccountInUse;
  uint8_t index_ = 0;
  InstructionError inner_;
};

// Externally tagged like InstructionError. InstructionError content is
// [index, instruction error]; DuplicateInstruction an index;
// InsufficientFundsForRent and ProgramExecutionTemporarilyRestricted
// {"account_index": n} (other keys skipped), in the buffered setting also [n].
platform::Status read_json(const platform::json::Value& v, TransactionError& out, JsonSetting setting);
inline platform::Status read_json(const platform::json::Value& v, TransactionError& out) {
  return read_json(v, out, JsonSetting::generic);
}

}  // namespace sdk
