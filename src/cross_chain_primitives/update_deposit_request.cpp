/*
 * Encodes the deposit update in Borsh form, either bare or behind the instruction tag. Both
 * buffer-returning functions go through the one free encoder, so the field order is set in a
 * single place.
 */
#include "cross_chain_primitives/update_deposit_request.hpp"

namespace cross_chain_primitives {

platform::Status serialize_update_deposit_request(uint8_t status, std::string_view transaction_hash,
                                                  platform::codecs::BorshWriter& out) {
  out.u8(status);
  // A refused string becomes an error here, with the status byte already in `out`.
  if (!out.string(transaction_hash)) {
    return platform::Error("invalid input: string length " + std::to_string(transaction_hash.size()) +
                           " does not fit in a u32 length prefix");
  }
  return {};
}

platform::Status UpdateDepositRequest::serialize(platform::codecs::BorshWriter& out) const {
  return serialize_update_deposit_request(status, transaction_hash, out);
}

platform::Result<platform::codecs::Bytes> UpdateDepositRequest::to_borsh() const {
  platform::codecs::BorshWriter w;
  // One status byte plus a four-byte length prefix make the 5; an 88-byte hash reserves 93.
  w.bytes().reserve(5 + transaction_hash.size());
  if (auto st = serialize(w); !st) return std::move(st).error();
  return w.take();
}

platform::Result<platform::codecs::Bytes> update_deposit_request_instruction_data(const UpdateDepositRequest& request) {
  platform::codecs::BorshWriter w;
  w.bytes().reserve(6 + request.transaction_hash.size());
  // The tag must precede the record, and accounts for the sixth reserved byte.
  w.u8(kUpdateDepositRequestTag);
  if (auto st = request.serialize(w); !st) return std::move(st).error();
  return w.take();
}

}  // namespace cross_chain_primitives
