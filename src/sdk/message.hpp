#pragma once
// The legacy message: the part of a transaction its signers sign. Building
// compiles the instructions' keys into one list of four blocks (writable
// signers with the payer first, read-only signers, writable non-signers,
// read-only non-signers; each block sorted by key bytes), a header that
// counts them, and instructions that name keys by index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "sdk/hash.hpp"
#include "sdk/pubkey.hpp"

namespace platform::json {
class Value;
}

namespace sdk {

struct AccountMeta {
  Pubkey pubkey;
  bool is_signer = false;
  bool is_writable = false;

  static AccountMeta writable(const Pubkey& key, bool is_signer) { return {key, is_signer, true}; }
  static AccountMeta readonly(const Pubkey& key, bool is_signer) { return {key, is_signer, false}; }
  friend bool operator==(const AccountMeta&, const AccountMeta&) = default;
};

struct Instruction {
  Pubkey program_id;
  std::vector<AccountMeta> accounts;
  std::vector<uint8_t> data;
};

struct CompiledInstruction {
  uint8_t program_id_index = 0;
  std::vector<uint8_t> accounts;  // indexes into the message's account keys
  std::vector<uint8_t> data;
  friend bool operator==(const CompiledInstruction&, const CompiledInstruction&) = default;
};

struct MessageHeader {
  uint8_t num_required_signatures = 0;
  uint8_t num_readonly_signed_accounts = 0;
  uint8_t num_readonly_unsigned_accounts = 0;
  std::string debug() const;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// The same counts in 16 bits, as compiled before narrowing.
struct MessageHeaderLarge {
  uint16_t num_signed_accounts = 0;
  uint16_t num_readonly_signed_accounts = 0;
  uint16_t num_readonly_unsigned_accounts = 0;
  std::string debug() const;
  friend bool operator==(const MessageHeaderLarge&, const MessageHeaderLarge&) = default;
};

// JSON: {"numRequiredSignatures", "numReadonlySignedAccounts",
// "numReadonlyUnsignedAccounts"} (u8 each), or an array of the three.
platform::Status read_json(const platform::json::Value& v, MessageHeader& out);
// JSON: {"numSignedAccounts", "numReadonlySignedAccounts",
// "numReadonlyUnsignedAccounts"} (u16 each), or an array of the three.
platform::Status read_json(const platform::json::Value& v, MessageHeaderLarge& out);

struct CompileError {
  enum class Kind : uint8_t { AccountIndexOverflow, AddressTableLookupIndexOverflow, UnknownInstructionKey };
  Kind kind = Kind::AccountIndexOverflow;
  Pubkey key;  // UnknownInstructionKey only
  std::string debug() const;
};

// Per-key flags gathered from the instructions; the map's order never shows.
class CompiledKeys {
 public:
  struct Flags {
    bool is_signer = false;
    bool is_writable = false;
    bool is_invoked = false;
  };

  static CompiledKeys compile(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer);
  // Header and ordered keys; AccountIndexOverflow when the signer or the
  // read-only non-signer count exceeds 65535. Payload: CompileError.
  platform::Result<std::pair<MessageHeaderLarge, std::vector<Pubkey>>> try_into_message_components_large() &&;

  const std::optional<Pubkey>& payer() const { return payer_; }
  const std::unordered_map<Pubkey, Flags>& key_meta_map() const { return map_; }

 private:
  std::optional<Pubkey> payer_;
  std::unordered_map<Pubkey, Flags> map_;
};

// Indexes of the instruction's keys in `keys` (first match); fails with
// UnknownInstructionKey for a key not in the list, or AccountIndexOverflow
// for a position past 255.
platform::Result<CompiledInstruction> compile_instruction(const Instruction& ix, std::span<const Pubkey> keys);

struct Message {
  MessageHeader header;
  std::vector<Pubkey> account_keys;
  Hash recent_blockhash;
  std::vector<CompiledInstruction> instructions;

  // With the default (all-zero) blockhash.
  static platform::Result<Message> new_with_payer(std::span<const Instruction> instructions,
                                                  const std::optional<Pubkey>& payer);
  // Fails with "overflow when compiling message keys: AccountIndexOverflow"
  // (payload CompileError) when a header count exceeds 255 or the key list
  // exceeds 256 keys, which one-byte indexes cannot address.
  static platform::Result<Message> new_with_blockhash(std::span<const Instruction> instructions,
                                                      const std::optional<Pubkey>& payer, const Hash& blockhash);

  // Exact size of serialize()'s output; fails like serialize().
  platform::Result<size_t> serialized_size() const;
  // Header, keys, blockhash, instructions; fails with "length larger than u16".
  platform::Result<std::vector<uint8_t>> serialize() const;
  // Appends the encoding to `out`.
  platform::Status serialize_into(std::vector<uint8_t>& out) const;

  std::string debug() const;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace sdk
