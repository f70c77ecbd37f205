#pragma once
// The external chain's transaction in its wire form, legacy and version 0:
//
//   transaction = compact-u16 n, n x 64-byte signature, message
//   message     = [0x80 | version]  (version 0 only; absent for legacy)
//                 header (3 bytes), compact-u16 n, n x 32-byte key,
//                 32-byte recent blockhash,
//                 compact-u16 n, n x instruction,
//                 v0 only: compact-u16 n, n x address-table lookup
//   instruction = u8 program index, compact-u16 n + n account indexes,
//                 compact-u16 n + n data bytes
//   lookup      = 32-byte table key, compact-u16 n + n writable indexes,
//                 compact-u16 n + n read-only indexes
//
// Decoding checks the structure only, and that every byte is used.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/svm_types.hpp"
#include "platform/core/result.hpp"

namespace ostrel::svm {

struct MessageHeader {
  uint8_t num_required_signatures = 0;
  uint8_t num_readonly_signed_accounts = 0;
  uint8_t num_readonly_unsigned_accounts = 0;
};

struct CompiledInstruction {
  uint8_t program_id_index = 0;
  std::vector<uint8_t> accounts;
  std::vector<uint8_t> data;
};

struct MessageAddressTableLookup {
  Pubkey account_key;
  std::vector<uint8_t> writable_indexes;
  std::vector<uint8_t> readonly_indexes;
};

struct VersionedMessage {
  enum class Version : uint8_t { Legacy, V0 };
  Version version = Version::Legacy;
  MessageHeader header;
  std::vector<Pubkey> account_keys;
  std::array<uint8_t, 32> recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<MessageAddressTableLookup> address_table_lookups;  // V0 only
};

struct VersionedTransaction {
  std::vector<Signature> signatures;
  VersionedMessage message;

  // Fails with "invalid transaction: {reason} at byte {offset}" on a
  // truncated input, a bad length prefix, a message version other than 0, or
  // bytes left over after the message.
  static platform::Result<VersionedTransaction> deserialize(std::span<const uint8_t> bytes);
};

// The encoded transaction of a getTransaction result in its wire form: base58
// or base64 text decoded, then deserialized in full. nullopt for the JSON form
// and for anything that does not decode.
std::optional<VersionedTransaction> decode(const EncodedTransaction& encoded);

}  // namespace ostrel::svm
