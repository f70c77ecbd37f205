#pragma once
// UpdateDepositRequest: the argument record of the bridge program's
// update-deposit-request instruction, and that instruction's data (a tag byte
// followed by the record's Borsh form).
//
// Borsh form: `status` (1 byte), then `transaction_hash` as a u32
// little-endian byte length and its UTF-8 bytes; 5 + length bytes in all.
// A text over 2^32 - 1 bytes cannot be encoded: serialize() then fails with an
// invalid-input error after writing the status byte and nothing more.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/codecs.hpp"
#include "platform/core/result.hpp"

namespace cross_chain_primitives {

// The instruction tag of update-deposit-request in the bridge program.
inline constexpr uint8_t kUpdateDepositRequestTag = 4;
// The deposit status the sweep sets: the value at which a deposit request
// counts as completed.
inline constexpr uint8_t kDepositStatusCompleted = 1;

struct UpdateDepositRequest {
  uint8_t status = 0;
  std::string transaction_hash;

  // Appends the Borsh form to `out`.
  platform::Status serialize(platform::codecs::BorshWriter& out) const;
  // The Borsh form as a new buffer.
  platform::Result<platform::codecs::Bytes> to_borsh() const;
};

// The same encoding over a borrowed text, for callers that hold no record.
platform::Status serialize_update_deposit_request(uint8_t status, std::string_view transaction_hash,
                                                  platform::codecs::BorshWriter& out);

// Instruction data of update-deposit-request: the tag 4, then the Borsh form
// of `request`. For the sweep: {kDepositStatusCompleted, hash}, so an 88-char
// hash gives 94 bytes.
platform::Result<platform::codecs::Bytes> update_deposit_request_instruction_data(const UpdateDepositRequest& request);

}  // namespace cross_chain_primitives
