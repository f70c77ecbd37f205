/*
 * Renders the processing errors and completion records as text and reads the fields all four
 * records share. An Error value is the index into one table that holds both its name and its
 * display text. A record's debug() lists its fields in declaration order, and CompleteData passes
 * each call on to whichever record it holds.
 */
#include "common/shared_struct.hpp"

#include "platform/core/debug.hpp"

namespace common {

namespace shared_struct {
namespace {

struct Names {
  std::string_view name;
  std::string_view display;
};

// Rows must follow the order in which Error declares its members: TransactionFailed is ordinal 2
// and takes the third row. Two rows swapped would still compile and give wrong texts.
constexpr Names kErrors[] = {
    {"TransactionNotFound", "Transaction not found"},
    {"TransactionFailedToDecode", "Transaction failed to decode"},
    {"TransactionFailed", "Transaction failed"},
    {"NoInstructionsFound", "No instructions found"},
    {"NoTransactionFound", "No transaction found"},
    {"NoTargetTokenFound", "No target token found"},
    {"NoEventsFound", "No events found"},
    {"NoLastEventFound", "No last event found"},
    {"NoParsedData", "No parsed data"},
    {"NotASwapEvent", "Not a swap event"},
    {"NoReceiptFound", "No receipt found"},
    {"NoOutputAmountFound", "No output amount found"},
    {"NoSwapEventFound", "No swap event found"},
};
// Catches a row added or lost here, but neither a reordering nor a new enum member without a row,
// whose lookup would run past the table.
static_assert(std::size(kErrors) == 13);

}  // namespace

std::string_view display(Error e) { return kErrors[static_cast<size_t>(e)].display; }
std::string_view debug(Error e) { return kErrors[static_cast<size_t>(e)].name; }
platform::Error to_error(Error e) { return platform::Error::with_payload(std::string(display(e)), e); }

}  // namespace shared_struct

namespace {

using platform::debug::quote;

std::string chain_text(cross_chain_primitives::ChainId id) { return std::string(cross_chain_primitives::debug(id)); }

}  // namespace

// Strings are quoted before they go in, while values with a debug form of their own are passed as
// that form gives them.
std::string CompleteSwap::debug() const {
  return platform::debug::Struct("CompleteSwap")
      .field("chain_id", chain_text(chain_id))
      .field("transaction_hash", quote(transaction_hash))
      .field("swap_request_id", quote(swap_request_id))
      .field("user", user.debug())
      .field("input_mint", quote(input_mint))
      .field("output_mint", quote(output_mint))
      .field("output_amount", output_amount.debug())
      .finish();
}

std::string CompleteWithdrawal::debug() const {
  return platform::debug::Struct("CompleteWithdrawal")
      .field("chain_id", chain_text(chain_id))
      .field("transaction_hash", quote(transaction_hash))
      .field("user", user.debug())
      .field("withdrawal_request_id", quote(withdrawal_request_id))
      .field("origin_mint", quote(origin_mint))
      .finish();
}

std::string CompleteClaim::debug() const {
  return platform::debug::Struct("CompleteClaim")
      .field("chain_id", chain_text(chain_id))
      .field("transaction_hash", quote(transaction_hash))
      .field("request_account_address", request_account_address.debug())
      .finish();
}

std::string CompleteSweep::debug() const {
  return platform::debug::Struct("CompleteSweep")
      .field("chain_id", chain_text(chain_id))
      .field("transaction_hash", quote(transaction_hash))
      .field("deposit_request_pda", deposit_request_pda.debug())
      .finish();
}

// The spelled-out return type is needed: without it the lambda would return a copy, and the caller
// would get a reference to a dead temporary. The reference lasts only while the held record stays
// in place.
const std::string& CompleteData::transaction_hash() const {
  return std::visit([](const auto& r) -> const std::string& { return r.transaction_hash; }, value_);
}

cross_chain_primitives::ChainId CompleteData::chain_id() const {
  return std::visit([](const auto& r) { return r.chain_id; }, value_);
}

std::string CompleteData::debug() const {
  // Indexed by the variant's position, so the order must match Variant's alternatives: a claim has
  // index 2 and gives "CompleteClaim(CompleteClaim { ... })". A new alternative needs its name
  // added here.
  static constexpr std::string_view kMembers[] = {"CompleteSwap", "CompleteWithdrawal", "CompleteClaim",
                                                  "CompleteSweep"};
  const std::string inner = std::visit([](const auto& r) { return r.debug(); }, value_);
  return platform::debug::tuple(kMembers[value_.index()], {inner});
}

}  // namespace common
