#pragma once
// InstructionError: why one instruction of a transaction failed, as the node
// reports it. 54 kinds in a fixed order; `Custom` carries a program error code,
// `BorshIoError` a text. Display texts are the network's own; debug is the
// kind name, or `Custom(code)` / `BorshIoError("text")`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace platform::json {
class Value;
}

namespace sdk {

// Where a transaction or instruction error is read from. `generic`: a plain
// JSON value (the data of an RPC error object). `buffered`: a member of a
// record first held as a buffered value (a getTransaction status meta),
// which also takes {} as the content of a variant without data and the
// array forms noted with the TransactionError reader.
enum class JsonSetting : uint8_t { generic, buffered };

class InstructionError {
 public:
  enum class Kind : uint8_t {
    GenericError = 0,
    InvalidArgument = 1,
    InvalidInstructionData = 2,
    InvalidAccountData = 3,
    AccountDataTooSmall = 4,
    InsufficientFunds = 5,
    IncorrectProgramId = 6,
    MissingRequiredSignature = 7,
    AccountAlreadyInitialized = 8,
    UninitializedAccount = 9,
    UnbalancedInstruction = 10,
    ModifiedProgramId = 11,
    ExternalAccountLamportSpend = 12,
    ExternalAccountDataModified = 13,
    ReadonlyLamportChange = 14,
    ReadonlyDataModified = 15,
    DuplicateAccountIndex = 16,
    ExecutableModified = 17,
    RentEpochModified = 18,
    NotEnoughAccountKeys = 19,
    AccountDataSizeChanged = 20,
    AccountNotExecutable = 21,
    AccountBorrowFailed = 22,
    AccountBorrowOutstanding = 23,
    DuplicateAccountOutOfSync = 24,
    Custom = 25,
    InvalidError = 26,
    ExecutableDataModified = 27,
    ExecutableLamportChange = 28,
    ExecutableAccountNotRentExempt = 29,
    UnsupportedProgramId = 30,
    CallDepth = 31,
    MissingAccount = 32,
    ReentrancyNotAllowed = 33,
    MaxSeedLengthExceeded = 34,
    InvalidSeeds = 35,
    InvalidRealloc = 36,
    ComputationalBudgetExceeded = 37,
    PrivilegeEscalation = 38,
    ProgramEnvironmentSetupFailure = 39,
    ProgramFailedToComplete = 40,
    ProgramFailedToCompile = 41,
    Immutable = 42,
    IncorrectAuthority = 43,
    BorshIoError = 44,
    AccountNotRentExempt = 45,
    InvalidAccountOwner = 46,
    ArithmeticOverflow = 47,
    UnsupportedSysvar = 48,
    IllegalOwner = 49,
    MaxAccountsDataAllocationsExceeded = 50,
    MaxAccountsExceeded = 51,
    MaxInstructionTraceLengthExceeded = 52,
    BuiltinProgramsMustConsumeComputeUnits = 53,
  };
  static constexpr size_t kCount = 54;

  constexpr InstructionError() = default;
  // A kind without data; Custom and BorshIoError get code 0 / the empty text.
  constexpr explicit InstructionError(Kind kind) : kind_(kind) {}
  static InstructionError custom(uint32_t code);
  static InstructionError borsh_io_error(std::string text);

  Kind kind() const { return kind_; }
  uint32_t custom_code() const { return code_; }
  const std::string& borsh_text() const { return text_; }

  std::string display() const;
  std::string debug() const;

  // Kind names in ordinal order (also the JSON names).
  static std::span<const std::string_view> names();
  static std::string_view name(Kind kind);

  friend bool operator==(const InstructionError&, const InstructionError&) = default;

 private:
  Kind kind_ = Kind::GenericError;
  uint32_t code_ = 0;
  std::string text_;
};

// Externally tagged: "Name", or {"Name": content} with null content for the
// kinds without data, a u32 for Custom and a string for BorshIoError.
platform::Status read_json(const platform::json::Value& v, InstructionError& out, JsonSetting setting);
inline platform::Status read_json(const platform::json::Value& v, InstructionError& out) {
  return read_json(v, out, JsonSetting::generic);
}

}  // namespace sdk
