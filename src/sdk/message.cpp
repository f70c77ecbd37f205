/*
 * Compiles instructions into a legacy message and encodes it as bytes. The flags of each distinct
 * key are merged in a map, the keys are laid out in four sorted blocks, and the instructions are
 * rewritten to use one-byte indexes into that list. Counts are held in 16 bits first and narrowed
 * only after range checks. Encoding first computes the exact size, which also rejects over-long
 * lists, and then appends the fields in wire order.
 */
#include "sdk/message.hpp"

#include <algorithm>

#include "platform/core/debug.hpp"
#include "sdk/short_vec.hpp"

namespace sdk {

namespace d = platform::debug;

// std::to_string promotes the byte to int, so a count of 1 prints as "1" and not as a control
// character.
std::string MessageHeader::debug() const {
  return d::Struct("MessageHeader")
      .field("num_required_signatures", std::to_string(num_required_signatures))
      .field("num_readonly_signed_accounts", std::to_string(num_readonly_signed_accounts))
      .field("num_readonly_unsigned_accounts", std::to_string(num_readonly_unsigned_accounts))
      .finish();
}

std::string MessageHeaderLarge::debug() const {
  return d::Struct("MessageHeaderLarge")
      .field("num_signed_accounts", std::to_string(num_signed_accounts))
      .field("num_readonly_signed_accounts", std::to_string(num_readonly_signed_accounts))
      .field("num_readonly_unsigned_accounts", std::to_string(num_readonly_unsigned_accounts))
      .finish();
}

std::string CompileError::debug() const {
  switch (kind) {
    case Kind::AccountIndexOverflow: return "AccountIndexOverflow";
    case Kind::AddressTableLookupIndexOverflow: return "AddressTableLookupIndexOverflow";
    case Kind::UnknownInstructionKey: return d::tuple("UnknownInstructionKey", {key.display()});
  }
  // Reached only if kind holds none of the three enumerators.
  return {};
}

namespace {

// The CompileError travels as payload, so callers can inspect the kind and key without parsing the
// text.
platform::Error compile_error(CompileError e, std::string text) {
  return platform::Error::with_payload(std::move(text), e);
}

// Gives the key-limit failures of new_with_blockhash one text and payload, so the error does not
// tell which limit was exceeded.
platform::Error overflow() {
  CompileError e{CompileError::Kind::AccountIndexOverflow, {}};
  return compile_error(e, "overflow when compiling message keys: " + e.debug());
}

}  // namespace

CompiledKeys CompiledKeys::compile(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer) {
  CompiledKeys keys;
  for (const auto& ix : instructions) {
    // operator[] creates a missing entry with all flags false, so a program that is not also
    // listed as an account ends up a read-only non-signer.
    keys.map_[ix.program_id].is_invoked = true;
    for (const auto& meta : ix.accounts) {
      Flags& f = keys.map_[meta.pubkey];
      // Flags are only ever added. A key that is read-only in one instruction and a writable
      // signer in another becomes a writable signer for the whole message, because it has a single
      // place in the key list.
      f.is_signer |= meta.is_signer;
      f.is_writable |= meta.is_writable;
    }
  }
  // The payer is forced to be a writable signer, even if no instruction mentions it or one lists
  // it as read-only.
  if (payer) {
    Flags& f = keys.map_[*payer];
    f.is_signer = true;
    f.is_writable = true;
  }
  keys.payer_ = payer;
  return keys;
}

platform::Result<std::pair<MessageHeaderLarge, std::vector<Pubkey>>>
CompiledKeys::try_into_message_components_large() && {
  // The payer is taken out so that it is not listed twice; it is put back after sorting. This
  // changes the map, which is why the method consumes the object.
  if (payer_) map_.erase(*payer_);
  std::vector<Pubkey> writable_signers, readonly_signers, writable_unsigned, readonly_unsigned;
  for (const auto& [key, f] : map_) {
    if (f.is_signer) {
      (f.is_writable ? writable_signers : readonly_signers).push_back(key);
    } else {
      (f.is_writable ? writable_unsigned : readonly_unsigned).push_back(key);
    }
  }
  // The map's iteration order is unspecified. Sorting makes the same instructions and payer give
  // the same key list, and so the same bytes to sign.
  for (auto* list : {&writable_signers, &readonly_signers, &writable_unsigned, &readonly_unsigned}) {
    std::sort(list->begin(), list->end());
  }
  // Inserted after the sort, so the payer has index 0 whatever its bytes are.
  if (payer_) writable_signers.insert(writable_signers.begin(), *payer_);

  const size_t signers = writable_signers.size() + readonly_signers.size();
  // Read-only signers need no test of their own, being part of the signer count. Writable
  // non-signers have no header field; their number is what remains of the key list.
  if (signers > 0xFFFF || readonly_unsigned.size() > 0xFFFF) {
    return compile_error({CompileError::Kind::AccountIndexOverflow, {}}, "AccountIndexOverflow");
  }
  // With a payer, one writable non-signer and one program, the keys are payer, account, program
  // and the counts are 1, 0 and 1.
  MessageHeaderLarge header{static_cast<uint16_t>(signers), static_cast<uint16_t>(readonly_signers.size()),
                            static_cast<uint16_t>(readonly_unsigned.size())};
  std::vector<Pubkey> ordered;
  ordered.reserve(signers + writable_unsigned.size() + readonly_unsigned.size());
  // Must follow the order the header implies: signers first, and read-only keys last within the
  // signers and within the non-signers. Otherwise the counts would give keys the wrong rights.
  for (auto* list : {&writable_signers, &readonly_signers, &writable_unsigned, &readonly_unsigned}) {
    ordered.insert(ordered.end(), list->begin(), list->end());
  }
  return std::pair{header, std::move(ordered)};
}

platform::Result<CompiledInstruction> compile_instruction(const Instruction& ix, std::span<const Pubkey> keys) {
  auto position = [&](const Pubkey& key) -> platform::Result<uint8_t> {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      CompileError e{CompileError::Kind::UnknownInstructionKey, key};
      return compile_error(e, e.debug());
    }
    const auto pos = static_cast<size_t>(it - keys.begin());
    // Tested before narrowing: position 256 would wrap to 0 and silently name the first key.
    if (pos > 0xFF) return compile_error({CompileError::Kind::AccountIndexOverflow, {}}, "AccountIndexOverflow");
    return static_cast<uint8_t>(pos);
  };
  CompiledInstruction out;
  auto program = position(ix.program_id);
  if (!program) return std::move(program).error();
  out.program_id_index = *program;
  out.accounts.reserve(ix.accounts.size());
  // Order and duplicates are kept, so an account listed twice yields the same index twice.
  for (const auto& meta : ix.accounts) {
    auto p = position(meta.pubkey);
    if (!p) return std::move(p).error();
    out.accounts.push_back(*p);
  }
  out.data = ix.data;
  return out;
}

platform::Result<Message> Message::new_with_payer(std::span<const Instruction> instructions,
                                                  const std::optional<Pubkey>& payer) {
  return new_with_blockhash(instructions, payer, Hash());
}

platform::Result<Message> Message::new_with_blockhash(std::span<const Instruction> instructions,
                                                      const std::optional<Pubkey>& payer, const Hash& blockhash) {
  auto components = CompiledKeys::compile(instructions, payer).try_into_message_components_large();
  if (!components) return overflow();
  auto& [large, keys] = *components;
  // Tested before the casts below, since a count of 300 would otherwise be stored as 44.
  if (large.num_signed_accounts > 0xFF || large.num_readonly_signed_accounts > 0xFF ||
      large.num_readonly_unsigned_accounts > 0xFF) {
    return overflow();
  }
  // Indexes are single bytes: a key past position 255 could not be named.
  if (keys.size() > 256) return overflow();

  Message m;
  m.header = {static_cast<uint8_t>(large.num_signed_accounts), static_cast<uint8_t>(large.num_readonly_signed_accounts),
              static_cast<uint8_t>(large.num_readonly_unsigned_accounts)};
  m.recent_blockhash = blockhash;
  m.instructions.reserve(instructions.size());
  // The key list was gathered from these same instructions and has at most 256 entries, so each
  // lookup finds its key at a position that fits a byte.
  for (const auto& ix : instructions) {
    auto compiled = compile_instruction(ix, keys);
    if (!compiled) return std::move(compiled).error();
    m.instructions.push_back(std::move(*compiled));
  }
  // Moved only now, because the loop above still looks keys up in this list.
  m.account_keys = std::move(keys);
  return m;
}

platform::Result<size_t> Message::serialized_size() const {
  using short_vec::prefix_size;
  const platform::Error too_long(short_vec::kTooLong);
  if (account_keys.size() > short_vec::kMaxLen || instructions.size() > short_vec::kMaxLen) return too_long;
  // The 3 is the header's three bytes. For 3 keys and one instruction with 2 accounts and 4 data
  // bytes, and one-byte prefixes, this gives 3 + 1 + 96 + 32 + 1 = 133, and the loop adds 1 + 1 +
  // 2 + 1 + 4 = 9, for 142 in all.
  size_t n =
      3 + prefix_size(account_keys.size()) + 32 * account_keys.size() + kHashBytes + prefix_size(instructions.size());
  for (const auto& ix : instructions) {
    if (ix.accounts.size() > short_vec::kMaxLen || ix.data.size() > short_vec::kMaxLen) return too_long;
    n += 1 + prefix_size(ix.accounts.size()) + ix.accounts.size() + prefix_size(ix.data.size()) + ix.data.size();
  }
  return n;
}

// A failure can leave part of the encoding in out, so the caller must then discard what was
// appended. The field order has to stay in step with serialized_size().
platform::Status Message::serialize_into(std::vector<uint8_t>& out) const {
  out.push_back(header.num_required_signatures);
  out.push_back(header.num_readonly_signed_accounts);
  out.push_back(header.num_readonly_unsigned_accounts);
  if (auto s = short_vec::write_len(account_keys.size(), out); !s) return s;
  for (const auto& k : account_keys) out.insert(out.end(), k.to_bytes().begin(), k.to_bytes().end());
  out.insert(out.end(), recent_blockhash.to_bytes().begin(), recent_blockhash.to_bytes().end());
  if (auto s = short_vec::write_len(instructions.size(), out); !s) return s;
  for (const auto& ix : instructions) {
    out.push_back(ix.program_id_index);
    if (auto s = short_vec::write_bytes(ix.accounts, out); !s) return s;
    if (auto s = short_vec::write_bytes(ix.data, out); !s) return s;
  }
  return {};
}

platform::Result<std::vector<uint8_t>> Message::serialize() const {
  // Over-long lists are refused here, before the output is allocated, and the exact size lets the
  // buffer be reserved once.
  auto size = serialized_size();
  if (!size) return std::move(size).error();
  std::vector<uint8_t> out;
  out.reserve(*size);
  if (auto s = serialize_into(out); !s) return std::move(s).error();
  return out;
}

std::string Message::debug() const {
  std::vector<std::string> keys, ixs;
  for (const auto& k : account_keys) keys.push_back(k.debug());
  for (const auto& ix : instructions) {
    ixs.push_back(d::Struct("CompiledInstruction")
                      .field("program_id_index", std::to_string(ix.program_id_index))
                      .field("accounts", d::bytes(ix.accounts.data(), ix.accounts.size()))
                      .field("data", d::bytes(ix.data.data(), ix.data.size()))
                      .finish());
  }
  return d::Struct("Message")
      .field("header", header.debug())
      .field("account_keys", d::list(keys))
      .field("recent_blockhash", recent_blockhash.debug())
      .field("instructions", d::list(ixs))
      .finish();
}

}  // namespace sdk
