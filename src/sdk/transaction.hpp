#pragma once
// Transaction: a legacy message plus one typed signature per required
// signer (slot i belongs to account key i). Wire form: compact-u16 count,
// each typed signature as compact-u16 length and bytes, then the message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "sdk/message.hpp"
#include "sdk/signer.hpp"

namespace sdk {

struct Transaction {
  std::vector<TypedSignature> signatures;
  Message message;

  // num_required_signatures default (unsigned) slots.
  static Transaction new_unsigned(Message message);

  // The signed bytes: the message encoding.
  platform::Result<std::vector<uint8_t>> message_data() const;

  // Each key's position among the signer keys, or nullopt. Fails with a
  // TransactionError payload (InvalidAccountIndex) when the message has fewer
  // keys than required signatures.
  platform::Result<std::vector<std::optional<size_t>>> get_signing_keypair_positions(
      std::span<const Pubkey> pubkeys) const;

  // Signs the message with every signer at its position. A blockhash other
  // than the message's replaces it and voids existing signatures first.
  // Failures carry a SignerError payload: KeypairPubkeyMismatch (nothing
  // changed), a signer's own error, NotEnoughSigners (slots left unsigned).
  platform::Status sign(const Signers& signers, const Hash& recent_blockhash);

  // No slot holds the default typed signature.
  bool is_signed() const;

  // The wire bytes; fails with "length larger than u16".
  platform::Result<std::vector<uint8_t>> serialize() const;
};

}  // namespace sdk
